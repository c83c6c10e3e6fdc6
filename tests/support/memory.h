#pragma once
// Measuring a child's memory: its resident size from /proc, and an
// environment that keeps AddressSanitizer's hold on freed memory from
// passing for the child's own growth.

#include <sys/types.h>

#include "support/child_process.h"

namespace korvane::test {

// Whether this build, and so the server binary it spawns, carries
// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

// Whether this build carries ThreadSanitizer, whose shadow memory would
// be measured with the process's own.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool thread_sanitizer = true;
#else
inline constexpr bool thread_sanitizer = false;
#endif

// `env` with AddressSanitizer's hold on freed memory (256 MiB by default,
// to catch late uses) made small, in a sanitizer build: a small hold levels
// off within seconds and still catches uses soon after a release.
ChildProcess::Environment with_small_sanitizer_hold(ChildProcess::Environment env);

// Resident memory of a process in KiB, now (VmRSS) and at its peak
// (VmHWM), from /proc/<pid>/status. Throw std::runtime_error when the
// process has no such entry.
long rss_kib(pid_t pid);
long peak_rss_kib(pid_t pid);

}  // namespace korvane::test
