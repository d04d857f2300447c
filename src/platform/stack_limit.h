// The stack that the lister's recursion and the platform's calls need, whatever limit the
// program was started under.
#pragma once

#include <cstddef>

// The least stack each thread is given: the deepest walk takes a few tens of KiB, and a
// memory checker's frames several times that.
inline constexpr std::size_t LEAST_STACK = 512 * 1024;

// Raises the soft RLIMIT_STACK to LEAST_STACK when it is lower and the hard limit allows, so
// that the main thread's stack may grow that far (the system checks the limit as it grows).
void reserve_stack();
