#pragma once
// Marks what the shared library exports. Everything else in it is hidden,
// so an application can only reach the API declared in these headers.

#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_EXPORT __attribute__((visibility("default")))
#else
#define KORVANE_EXPORT
#endif
