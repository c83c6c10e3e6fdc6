#pragma once
// Marks what the shared library exports. Everything else in it is hidden,
// so an application can only reach the API declared in these headers;
// KORVANE_NO_EXPORT keeps a private member of an exported class hidden too.

#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_EXPORT __attribute__((visibility("default")))
#define KORVANE_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define KORVANE_EXPORT
#define KORVANE_NO_EXPORT
#endif
