// Whether the core's sources compile the Linux-only calls (renameat2, sched_getaffinity, pipe2,
// accept4, sendfile; /proc/locks for who holds a folder's lock) or the portable POSIX paths that
// macOS and other systems take.
#pragma once

// VYR_PORTABLE_POSIX (a build option, defined for vyr_core's sources) builds the portable paths
// on Linux too, so that they are compiled and tested there.
#if defined(__linux__) && !defined(VYR_PORTABLE_POSIX)
#define VYR_LINUX_CALLS 1
#else
#define VYR_LINUX_CALLS 0
#endif
