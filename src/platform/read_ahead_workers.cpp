// The worker threads of a ReadAhead and the descriptor limits they keep to.
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <new>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/cpu_quota.h"
#include "platform/read_ahead.h"
#include "platform/read_ahead_state.h"
#include "platform/stack_limit.h"

using read_ahead::Lock;
using State = ReadAhead::State;

namespace {

struct Worker {
    State* state;
    alignas(8) char buffer[listing::CHUNK_BYTES];
};

void* run_worker(void* argument);

// Starts the thread of the slot; false when it can't be had. Without the lock: the slot is
// the caller's alone until it takes the lock again.
bool launch(State* s, unsigned slot) {
    auto* worker = static_cast<Worker*>(std::malloc(sizeof(Worker)));
    if (!worker)
        return false;
    worker->state = s;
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
            read_ahead::run_work(s, work, worker->buffer, lock);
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

// Given at least LEAST_STACK: a thread's default stack is as large as RLIMIT_STACK was when
// the program started, which may be a few KiB.
int start_with_pthread(pthread_t* thread, void* (*run)(void*), void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return pthread_create(thread, nullptr, run, argument);
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attributes, &size) == 0 && size < LEAST_STACK)
        pthread_attr_setstacksize(&attributes, LEAST_STACK);
    int result = pthread_create(thread, &attributes, run, argument);
    pthread_attr_destroy(&attributes);
    return result;
}

constexpr unsigned MOST_WORKERS = 16;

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

// Descriptors that can still be opened, counted up to this: fewer, and what the process holds
// already (a small limit, or many descriptors handed down to it) bounds the read-ahead's.
constexpr unsigned FEW_LEFT = 64;
// Descriptors the program opens beside the read-ahead's while a walk goes on (the search of a
// spec's directory among them).
constexpr unsigned OTHER_DESCRIPTORS = 3;

// Of the descriptors the workers may hold, at least this many for each worker.
constexpr unsigned DESCRIPTORS_A_WORKER = 4;

// Descriptors the rest of the program may hold beside the read-ahead's.
unsigned descriptor_reserve(unsigned soft) {
    return soft / 2 < 16 ? soft / 2 : 16;
}

} // namespace

ReadAhead::ReadAhead(unsigned workers, Enters enters, StartThread start) {
    // The C library gives each thread that allocates an arena of its own, which keeps what is
    // freed in it: the chunks that the workers allocate and the walker frees would hold memory
    // in as many arenas as workers ran. One arena beside the main one keeps memory flat.
    mallopt(M_ARENA_MAX, 2);
    state = new State();
    state->enters = enters;
    rlimit limit{};
    rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 32;
    unsigned capped = soft > (1u << 20) ? (1u << 20) : static_cast<unsigned>(soft);
    state->fd_limit = capped - descriptor_reserve(capped);
    unsigned openable = openable_descriptors(FEW_LEFT);
    if (openable < FEW_LEFT) {
        unsigned room = openable > OTHER_DESCRIPTORS ? openable - OTHER_DESCRIPTORS : 0;
        if (room < state->fd_limit)
            state->fd_limit = room;
    }
    state->worker_fd_limit = state->fd_limit - state->fd_limit / 4;
    state->start = start ? start : start_with_pthread;
    if (workers > read_ahead::MAX_WORKERS)
        workers = read_ahead::MAX_WORKERS;
    // A worker holds a directory's descriptor and its parent's while it opens and lists, and
    // keeps them until the walker has passed them. With fewer than a few each they hold what
    // the walker needs, and it waits for them: under ulimit -n 32 a walk of 45 workers took
    // longer than one on the walker's thread alone.
    if (workers > state->worker_fd_limit / DESCRIPTORS_A_WORKER)
        workers = state->worker_fd_limit / DESCRIPTORS_A_WORKER;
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
        if (!state->workers[i])
            continue;
        pthread_join(state->threads[i], nullptr);
        std::free(state->workers[i]);
    }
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
    int copies[FEW_LEFT];
    unsigned count = 0;
    while (count < most && count < FEW_LEFT) {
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
    // Measured on 15 processors, 200,000 files: warm, one worker a processor was within 10%
    // of the fastest and twice as many took half as long again; cold, three times as many
    // were fastest (about 7% faster than twice, while nearly four times was slower again).
    // So there are three times as many, and those beyond the processors but one wait until
    // the walk is seen to wait on the disk.
    return 3 * (processors < MOST_WORKERS ? processors : MOST_WORKERS);
}
