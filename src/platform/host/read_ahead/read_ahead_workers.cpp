// The worker threads of a ReadAhead and the descriptor limits they keep to.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/host/read_ahead/cpu_quota.h"
#include "platform/host/read_ahead/memory_limit.h"
#include "platform/host/read_ahead/read_ahead.h"
#include "platform/host/read_ahead/read_ahead_state.h"
#include "platform/host/stack_limit.h"

using read_ahead::Lock;
using State = ReadAhead::State;

namespace {

struct Worker {
    State* state;
    read_ahead::Spare spare;
};

void* run_worker(void* argument);

// What a worker takes: its stack with the guard page below it, and its spare.
constexpr std::size_t WORKER_MEMORY =
    WORKER_STACK + 4096 + sizeof(read_ahead::Chunk) + listing::CHUNK_BYTES + sizeof(Worker);

// Starts the thread of the slot; false when it can't be had. Without the lock: the slot is
// the caller's alone until it takes the lock again.
bool launch(State* s, unsigned slot) {
    if (!read_ahead::may_take(s, WORKER_MEMORY))
        return false;
    auto* worker = static_cast<Worker*>(std::malloc(sizeof(Worker)));
    if (!worker)
        return false;
    worker->state = s;
    worker->spare = {};
    if (s->start(&s->threads[slot], run_worker, worker) != 0) {
        std::free(worker);
        return false;
    }
    s->workers[slot] = worker;
    return true;
}

// Starts one of the workers asked for, with the lock let go meanwhile.
void start_asked_worker(State* s, Lock& lock) {
    --s->to_start;
    ++s->starting;
    unsigned slot = s->slots++;
    lock.unlock();
    bool started = launch(s, slot);
    lock.lock();
    --s->starting;
    if (started) {
        ++s->started;
    } else {
        s->starts_failed = true;
        s->to_start = 0;
    }
}

void* run_worker(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    State* s = worker->state;
    read_ahead::become_worker();
    Lock lock(s->lock);
    ++s->running;
    while (!s->stopping) {
        // One at a time, so that the threads asked for start as a tree, each worker starting
        // one and going on with its work.
        if (s->to_start)
            start_asked_worker(s, lock);
        if (s->deferred_wakes)
            read_ahead::pass_wakes_on(s);
        if (read_ahead::Work* work = read_ahead::pick_work(s)) {
            ++s->working;
            read_ahead::run_work(s, work, &worker->spare, lock);
            --s->working;
            if (s->closing_count >= read_ahead::CLOSING_BATCH)
                read_ahead::close_queued(s, lock);
            continue;
        }
        if (s->closing_count) {
            read_ahead::close_queued(s, lock);
            continue;
        }
        ++s->idle_workers;
        --s->running;
        s->work_ready.wait(lock, [s] { return s->wake_tokens || s->stopping; });
        ++s->running;
        if (s->wake_tokens)
            --s->wake_tokens;
        else
            --s->idle_workers;
    }
    --s->running;
    return nullptr;
}

// The stack that a worker starts with: WORKER_STACK, or more where the C library refused that
// as too small for the thread's static TLS, which it puts at the top of the stack.
std::atomic<std::size_t> worker_stack{WORKER_STACK};

// Given WORKER_STACK rather than the default, which is as large as RLIMIT_STACK was when the
// program started: mostly 8 MiB, of which a worker uses a few KiB, and a few such stacks used
// up an address-space limit of 50 MiB. Under ThreadSanitizer the TLS is most of a MiB, so a
// stack refused as too small (EINVAL) is doubled until it is taken.
int start_with_pthread(pthread_t* thread, void* (*run)(void*), void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return pthread_create(thread, nullptr, run, argument);
    std::size_t size = worker_stack.load(std::memory_order_relaxed);
    int result;
    for (;;) {
        result = pthread_attr_setstacksize(&attributes, size);
        if (result == 0)
            result = pthread_create(thread, &attributes, run, argument);
        if (result != EINVAL || size >= MOST_WORKER_STACK)
            break;
        size *= 2;
    }
    if (result == 0 && size > worker_stack.load(std::memory_order_relaxed))
        worker_stack.store(size, std::memory_order_relaxed);
    pthread_attr_destroy(&attributes);
    return result;
}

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

ReadAhead::ReadAhead(unsigned workers, Enters enters, StartThread start) {
    std::size_t left = read_ahead::memory_left();
    std::size_t allowance = left == SIZE_MAX ? SIZE_MAX : left / read_ahead::MEMORY_SHARE;
    state = new State();
    state->enters = enters;
    state->memory_limited = allowance != SIZE_MAX;
    rlimit limit{};
    rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 32;
    unsigned capped = soft > (1u << 20) ? (1u << 20) : static_cast<unsigned>(soft);
    state->fd_limit = capped - descriptor_reserve(capped);
    unsigned openable = openable_descriptors(read_ahead::FEW_LEFT);
    if (openable < read_ahead::FEW_LEFT) {
        unsigned room =
            openable > read_ahead::OTHER_DESCRIPTORS ? openable - read_ahead::OTHER_DESCRIPTORS : 0;
        if (room < state->fd_limit)
            state->fd_limit = room;
    }
    state->worker_fd_limit = state->fd_limit - state->fd_limit / read_ahead::WALKER_FD_SHARE;
    state->start = start ? start : start_with_pthread;
    if (workers > read_ahead::MAX_WORKERS)
        workers = read_ahead::MAX_WORKERS;
    // A worker holds a directory's descriptor and its parent's while it opens and lists, and
    // keeps them until the walker has passed them. With fewer than a few each they hold what
    // the walker needs, and it waits for them: under ulimit -n 32 a walk of 45 workers took
    // longer than one on the walker's thread alone.
    if (workers > state->worker_fd_limit / read_ahead::DESCRIPTORS_A_WORKER)
        workers = state->worker_fd_limit / read_ahead::DESCRIPTORS_A_WORKER;
    // Under a memory limit, half of the allowance goes to the workers and half to the windows.
    if (allowance != SIZE_MAX) {
        if (workers > allowance / 2 / WORKER_MEMORY)
            workers = static_cast<unsigned>(allowance / 2 / WORKER_MEMORY);
        if (state->byte_window.load() > allowance / 4)
            state->byte_window.store(allowance / 4);
        std::size_t directories = allowance / 4 / sizeof(ReadAhead::Directory);
        if (state->directory_window > directories)
            state->directory_window = static_cast<unsigned>(directories);
    }
    // One processor is left to the walker, which everything waits for.
    unsigned processors = usable_processors();
    unsigned active = processors > 1 ? processors - 1 : 1;
    state->wanted_workers = workers;
    state->active_workers = workers < active ? workers : active;
    // One worker now; the others when there is work for them (see "Threads").
    // Counted before the thread exists, which then sees the count under the lock.
    if (workers) {
        state->slots = 1;
        state->started = 1;
        if (!launch(state, 0)) {
            state->started = 0;
            state->starts_failed = true;
        }
    }
}

ReadAhead::~ReadAhead() {
    {
        Lock lock(state->lock);
        state->stopping = true;
        state->work_ready.notify_all();
        while (state->starting) { // a worker starting another: its slot is not yet filled in
            lock.unlock();
            sched_yield();
            lock.lock();
        }
    }
    for (unsigned i = 0; i < state->slots; ++i) {
        auto* worker = static_cast<Worker*>(state->workers[i]);
        if (!worker)
            continue;
        pthread_join(state->threads[i], nullptr);
        std::free(worker->spare.block);
        std::free(worker);
    }
    std::free(state->walker_spare.block);
    read_ahead::close_queued_now(state);
    delete state;
}

unsigned ReadAhead::workers() const {
    Lock lock(state->lock);
    return state->started;
}

void read_ahead::ask_for_workers(State* s, unsigned count) {
    if (s->starts_failed || s->stopping)
        return;
    unsigned target = s->disk_bound ? s->wanted_workers : s->active_workers;
    unsigned have = s->started + s->starting + s->to_start;
    if (have < target)
        s->to_start += count < target - have ? count : target - have;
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

unsigned default_read_ahead_workers() {
    unsigned processors = usable_processors();
    if (processors <= 1)
        return 0;
    // Those beyond the processors but one wait until the walk is seen to wait on the disk.
    unsigned counted =
        processors < read_ahead::MOST_PROCESSORS ? processors : read_ahead::MOST_PROCESSORS;
    return read_ahead::WORKERS_A_PROCESSOR * counted;
}
