// What a ReadAhead keeps to: its descriptors, its windows and its workers, from the process's
// limits, processors and memory when it starts.
#pragma once

#include <cstddef>

namespace read_ahead {

struct Limits {
    unsigned fd_limit;        // descriptors the walker may hold (see "Descriptors" in state.h)
    unsigned worker_fd_limit; // of those, what the workers may hold
    unsigned directory_window;
    std::size_t byte_window;
    bool memory_limited;     // by RLIMIT_AS or RLIMIT_DATA
    unsigned workers;        // threads at most
    unsigned active_workers; // of those, before the walk is seen to wait on the disk
};

// The limits of a ReadAhead of up to `workers` threads started now.
Limits limits_for(unsigned workers);

} // namespace read_ahead
