// The address-space and data limits that the read-ahead keeps to, and the C library's heap under
// them.
#pragma once

#include <cstddef>

namespace read_ahead {

// Bytes that the address-space and data limits leave now; SIZE_MAX under neither. It reads
// /proc/self/statm.
std::size_t memory_left();

} // namespace read_ahead

// For the program's start, before any thread: the C library gives each thread that allocates an
// arena of its own, which keeps what is freed in it, so the chunks that the read-ahead's workers
// allocate and the walker frees would hold memory in as many arenas as workers ran. One arena
// beside the main one keeps memory flat. Under a memory limit there is none beside it: the C
// library reserves 64 MiB of addresses for each.
void limit_malloc_arenas();
