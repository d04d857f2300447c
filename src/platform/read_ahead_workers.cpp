// The worker threads of a ReadAhead and the descriptor limits they keep to.
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <new>
#include <sched.h>
#include <sys/resource.h>

#include "platform/read_ahead.h"
#include "platform/read_ahead_state.h"

using read_ahead::Lock;
using State = ReadAhead::State;

namespace {

struct Worker {
    State* state;
    bool for_disk; // beyond the processors but one: runs only once the walk waits on the disk
    alignas(8) char buffer[listing::CHUNK_BYTES];
};

void* run_worker(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    State* s = worker->state;
    Lock lock(s->lock);
    // More threads than processors only contend for them while the tree is in the cache; they
    // pay while the others wait on the disk.
    if (worker->for_disk)
        s->disk_bound_ready.wait(lock, [s] { return s->disk_bound || s->stopping; });
    while (!s->stopping) {
        if (read_ahead::Work* work = read_ahead::pick_work(s)) {
            read_ahead::run_work(s, work, worker->buffer, lock);
            if (s->closing_count >= read_ahead::CLOSING_BATCH)
                read_ahead::close_queued(s, lock);
            continue;
        }
        if (s->closing_count) {
            read_ahead::close_queued(s, lock);
            continue;
        }
        ++s->idle_workers;
        s->work_ready.wait(lock, [s] { return s->wake_tokens || s->stopping; });
        if (s->wake_tokens)
            --s->wake_tokens;
        else
            --s->idle_workers;
    }
    return nullptr;
}

int start_with_pthread(pthread_t* thread, void* (*run)(void*), void* argument) {
    return pthread_create(thread, nullptr, run, argument);
}

constexpr unsigned MOST_WORKERS = 16;

unsigned usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// Descriptors open among the first `below`.
unsigned held_descriptors(unsigned below) {
    unsigned held = 0;
    for (unsigned fd = 0; fd < below; ++fd)
        held += fcntl(static_cast<int>(fd), F_GETFD) != -1;
    return held;
}

// Descriptors the rest of the program may hold beside the read-ahead's: half of a small limit
// and 16 of a large one, and under a very small limit at least those it holds now and a few
// for the searches it makes while a walk goes on.
unsigned descriptor_reserve(unsigned soft) {
    unsigned reserve = soft / 2 < 16 ? soft / 2 : 16;
    if (soft >= 64)
        return reserve;
    unsigned needed = held_descriptors(soft) + 3;
    return needed > reserve ? needed : reserve;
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
    unsigned reserve = descriptor_reserve(capped);
    state->fd_limit = capped > reserve ? capped - reserve : 0;
    state->worker_fd_limit = state->fd_limit - state->fd_limit / 4;
    if (!start)
        start = start_with_pthread;
    if (workers > read_ahead::MAX_WORKERS)
        workers = read_ahead::MAX_WORKERS;
    // One processor is left to the walker, which everything waits for.
    unsigned processors = usable_processors();
    unsigned active = processors > 1 ? processors - 1 : 1;
    for (unsigned i = 0; i < workers; ++i) {
        auto* worker = static_cast<Worker*>(std::malloc(sizeof(Worker)));
        if (!worker)
            break;
        worker->state = state;
        worker->for_disk = i >= active;
        if (start(&state->threads[state->started], run_worker, worker) != 0) {
            std::free(worker);
            continue;
        }
        state->workers[state->started++] = worker;
    }
}

ReadAhead::~ReadAhead() {
    {
        Lock lock(state->lock);
        state->stopping = true;
        state->work_ready.notify_all();
        state->disk_bound_ready.notify_all();
    }
    for (unsigned i = 0; i < state->started; ++i) {
        pthread_join(state->threads[i], nullptr);
        std::free(state->workers[i]);
    }
    read_ahead::close_queued_now(state);
    delete state;
}

unsigned ReadAhead::workers() const {
    return state->started;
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
