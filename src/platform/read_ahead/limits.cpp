#include "platform/read_ahead/limits.h"

#include <cstdint>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/read_ahead/cpu_quota.h"
#include "platform/read_ahead/memory_limit.h"
#include "platform/read_ahead/state.h"
#include "platform/read_ahead/tuning.h"

namespace {

unsigned count_usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    auto processors = static_cast<unsigned>(CPU_COUNT(&set));
    unsigned allowed = quota_processors();
    return allowed && allowed < processors ? allowed : processors;
}

// Counted once a run: both the worker count and each ReadAhead ask, and the limit is read from
// a few files each time.
unsigned usable_processors() {
    static const unsigned processors = count_usable_processors();
    return processors;
}

// Descriptors the rest of the program may hold beside the read-ahead's.
unsigned descriptor_reserve(unsigned soft) {
    return soft / 2 < read_ahead::OTHERS_RESERVE ? soft / 2 : read_ahead::OTHERS_RESERVE;
}

} // namespace

read_ahead::Limits read_ahead::limits_for(unsigned workers) {
    Limits limits{};
    std::size_t left = memory_left();
    std::size_t allowance = left == SIZE_MAX ? SIZE_MAX : left / MEMORY_SHARE;
    limits.memory_limited = allowance != SIZE_MAX;
    rlimit limit{};
    rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 32;
    unsigned capped = soft > (1u << 20) ? (1u << 20) : static_cast<unsigned>(soft);
    limits.fd_limit = capped - descriptor_reserve(capped);
    unsigned openable = openable_descriptors(FEW_LEFT);
    if (openable < FEW_LEFT) {
        unsigned room = openable > OTHER_DESCRIPTORS ? openable - OTHER_DESCRIPTORS : 0;
        if (room < limits.fd_limit)
            limits.fd_limit = room;
    }
    limits.worker_fd_limit = limits.fd_limit - limits.fd_limit / WALKER_FD_SHARE;
    if (workers > MAX_WORKERS)
        workers = MAX_WORKERS;
    // A worker holds a directory's descriptor and its parent's while it opens and lists, and
    // keeps them until the walker has passed them.
    if (workers > limits.worker_fd_limit / DESCRIPTORS_A_WORKER)
        workers = limits.worker_fd_limit / DESCRIPTORS_A_WORKER;
    limits.directory_window = DIRECTORY_WINDOW;
    limits.byte_window = BYTE_WINDOW;
    // Under a memory limit, half of the allowance goes to the workers and half to the windows.
    if (allowance != SIZE_MAX) {
        if (workers > allowance / 2 / worker_memory())
            workers = static_cast<unsigned>(allowance / 2 / worker_memory());
        if (limits.byte_window > allowance / 4)
            limits.byte_window = allowance / 4;
        std::size_t directories = allowance / 4 / sizeof(ReadAhead::Directory);
        if (limits.directory_window > directories)
            limits.directory_window = static_cast<unsigned>(directories);
    }
    // One processor is left to the walker, which everything waits for.
    unsigned processors = usable_processors();
    unsigned active = processors > 1 ? processors - 1 : 1;
    limits.workers = workers;
    limits.active_workers = workers < active ? workers : active;
    return limits;
}

unsigned openable_descriptors(unsigned most) {
    // Copies of a descriptor that is open, as many as the limit allows: a tool that runs the
    // program may hold low descriptors that fcntl does not show, and they count all the same.
    int source = -1;
    for (unsigned fd = 0; fd < most && source < 0; ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            source = static_cast<int>(fd);
    if (source < 0)
        return most;
    int copies[read_ahead::FEW_LEFT];
    unsigned count = 0;
    while (count < most && count < read_ahead::FEW_LEFT) {
        int copy = fcntl(source, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            break;
        copies[count++] = copy;
    }
    for (unsigned i = 0; i < count; ++i)
        close(copies[i]);
    return count;
}

unsigned default_path_workers() {
    return read_ahead::MOST_CONNECTIONS - 1;
}

unsigned default_read_ahead_workers() {
    unsigned processors = usable_processors();
    if (processors <= 1)
        return 0;
    // Those beyond the processors but one wait until the walk is seen to wait on the disk.
    unsigned counted =
        processors < read_ahead::MOST_PROCESSORS ? processors : read_ahead::MOST_PROCESSORS;
    return read_ahead::WORKERS_A_PROCESSOR * counted;
}
