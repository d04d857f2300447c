// The worker threads of a ReadAhead and the descriptor limits they keep to.
#include <cstdlib>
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
    alignas(8) char buffer[listing::CHUNK_BYTES];
};

void* run_worker(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    State* s = worker->state;
    Lock lock(s->lock);
    while (!s->stopping) {
        if (read_ahead::Work* work = read_ahead::pick_work(s)) {
            read_ahead::run_work(s, work, worker->buffer, lock);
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

// Descriptors the rest of the program may hold beside the read-ahead's.
unsigned descriptor_reserve(unsigned soft) {
    return soft / 2 < 16 ? soft / 2 : 16;
}

} // namespace

ReadAhead::ReadAhead(unsigned workers, Enters enters, StartThread start) {
    state = new State();
    state->enters = enters;
    rlimit limit{};
    rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 32;
    unsigned capped = soft > (1u << 20) ? (1u << 20) : static_cast<unsigned>(soft);
    state->fd_limit = capped - descriptor_reserve(capped);
    state->worker_fd_limit = state->fd_limit - state->fd_limit / 4;
    if (!start)
        start = start_with_pthread;
    if (workers > read_ahead::MAX_WORKERS)
        workers = read_ahead::MAX_WORKERS;
    for (unsigned i = 0; i < workers; ++i) {
        auto* worker = static_cast<Worker*>(std::malloc(sizeof(Worker)));
        if (!worker)
            break;
        worker->state = state;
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
    }
    for (unsigned i = 0; i < state->started; ++i) {
        pthread_join(state->threads[i], nullptr);
        std::free(state->workers[i]);
    }
    delete state;
}

unsigned ReadAhead::workers() const {
    return state->started;
}

unsigned default_read_ahead_workers() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    unsigned processors = static_cast<unsigned>(CPU_COUNT(&set));
    if (processors <= 1)
        return 0;
    // Measured on 15 processors, 200,000 files: warm, 8 workers were fastest and 15 within
    // 10% of them (30 took half as long again); cold, 30 were fastest and 15 within 13% (8 took
    // 40% longer). One a processor serves both; beyond 16 the lock costs more than it gains.
    return processors < MOST_WORKERS ? processors : MOST_WORKERS;
}
