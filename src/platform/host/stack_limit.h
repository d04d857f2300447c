// The stack that the lister's recursion and the platform's calls need, whatever limit the
// program was started under.
#pragma once

#include <cstddef>

// The least stack the lister's thread is given: the deepest walk takes a few tens of KiB, and a
// memory checker's frames several times that.
inline constexpr std::size_t LEAST_STACK = 512 * 1024;

// A read-ahead worker's stack. Its deepest calls (the system calls of a listing and of a status,
// a lock's wait, a thread's start) reach under 7 KiB of it, its TLS and thread descriptor
// included, in release and debug builds, and 11 KiB under AddressSanitizer (measured on a stack
// filled with a pattern, walking /usr and the read-ahead tests); 64 KiB leaves room for more.
inline constexpr std::size_t WORKER_STACK = 64 * 1024;
// The most a worker's stack is raised to where WORKER_STACK is refused as too small for the
// thread's TLS.
inline constexpr std::size_t MOST_WORKER_STACK = 16 * 1024 * 1024;

// Raises the soft RLIMIT_STACK to LEAST_STACK when it is lower and the hard limit allows, so
// that the main thread's stack may grow that far (the system checks the limit as it grows).
void reserve_stack();
