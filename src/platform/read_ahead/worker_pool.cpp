#include "platform/read_ahead/worker_pool.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <sched.h>

#include "platform/host/stack_limit.h"
#include "platform/read_ahead/descriptors.h"
#include "platform/read_ahead/path_reading.h"
#include "platform/read_ahead/scheduler.h"
#include "platform/read_ahead/state.h"

namespace read_ahead {

using State = ReadAhead::State;

namespace {

struct Worker {
    State* state;
    Spare spare;
    PathReader* reader; // for a path source
};

thread_local bool on_worker = false;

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

// Workers run as batch threads, which the scheduler does not let preempt a running thread when
// they wake. On a cold walk, where three times as many workers as processors wake from the
// disk all the time, a worker woken that preempted one holding the lock kept every other
// waiting for it: as batch threads, the workers waited 20% less for the lock and the walk took
// 2 to 4% less time. Where the policy can't be had, the worker runs as it is.
void run_as_batch() {
    sched_param parameters{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
}

} // namespace

// A worker that starts on the processor the walker ran on when the ReadAhead was made moves off
// it once. The scheduler places a new thread by the processors' recent load, and on two
// processors it put the first worker beside the walker in about one run in three: the two then
// shared one processor, the other standing idle, for the first 60 ms of a 330 ms walk, until
// the scheduler moved one. The worker may run anywhere it could before once it has moved.
void leave_processor(int processor) {
    if (processor < 0 || sched_getcpu() != processor)
        return;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t others = allowed;
    CPU_CLR(processor, &others);
    if (CPU_COUNT(&others) != 0 && sched_setaffinity(0, sizeof others, &others) == 0)
        sched_setaffinity(0, sizeof allowed, &allowed);
}

std::size_t worker_memory() {
    return WORKER_STACK + 4096 + sizeof(Chunk) + CHUNK_BYTES + sizeof(Worker);
}

WorkerPool::WorkerPool(unsigned workers, unsigned active, ReadAhead::StartThread start)
    : start_(start ? start : start_with_pthread), wanted_workers_(workers),
      active_workers_(active) {}

bool WorkerPool::launch(State* s, unsigned slot) {
    if (!s->windows.may_take(worker_memory()))
        return false;
    auto* worker = static_cast<Worker*>(std::malloc(sizeof(Worker)));
    if (!worker)
        return false;
    worker->state = s;
    worker->spare = {};
    worker->reader = nullptr;
    if (s->source && !(worker->reader = new (std::nothrow) PathReader())) {
        std::free(worker);
        return false;
    }
    worker->spare.reader = worker->reader;
    if (start_(&threads_[slot], run, worker) != 0) {
        delete worker->reader;
        std::free(worker);
        return false;
    }
    workers_[slot] = worker;
    return true;
}

void WorkerPool::start_first(State* s) {
    if (!wanted_workers_)
        return;
    walker_processor_ = sched_getcpu();
    // Counted before the thread exists, which then sees the count under the lock.
    slots_ = 1;
    started_ = 1;
    if (!launch(s, 0)) {
        started_ = 0;
        starts_failed_ = true;
    }
}

void WorkerPool::start_asked(State* s, Lock& lock) {
    --to_start_;
    ++starting_;
    unsigned slot = slots_++;
    lock.unlock();
    bool started = launch(s, slot);
    lock.lock();
    --starting_;
    if (started) {
        ++started_;
    } else {
        starts_failed_ = true;
        to_start_ = 0;
    }
}

void WorkerPool::wait_for_work(Lock& lock) {
    ++idle_workers_;
    --running_;
    work_ready_.wait(lock, [this] { return wake_tokens_ || stopping_; });
    ++running_;
    if (wake_tokens_)
        --wake_tokens_;
    else
        --idle_workers_;
}

namespace {

// For a path source: whether the worker has a connection, made on its own thread when it starts;
// without one, it ends, and no more are started (see "Paths" in state.h).
bool connect_worker(Worker* worker) {
    PathReader* reader = worker->reader;
    if (!reader)
        return true;
    reader->connection = worker->state->source->connect();
    return reader->connection != nullptr;
}

} // namespace

void* WorkerPool::run(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    State* s = worker->state;
    WorkerPool& pool = s->pool;
    on_worker = true;
    run_as_batch();
    leave_processor(pool.walker_processor_);
    bool usable = connect_worker(worker);
    Lock lock(s->lock);
    ++pool.running_;
    while (!pool.stopping_) {
        if (!usable) {
            pool.retire();
            break;
        }
        // One at a time, so that the threads asked for start as a tree, each worker starting
        // one and going on with its work.
        if (pool.to_start_)
            pool.start_asked(s, lock);
        if (pool.deferred_wakes_)
            pool.pass_wakes_on();
        if (Work* work = pick_work(s)) {
            ++pool.working_;
            run_work(s, work, &worker->spare, lock);
            --pool.working_;
            usable = worker->reader ? worker->reader->connection != nullptr : true;
            if (s->descriptors.queued() >= CLOSING_BATCH)
                close_queued(s, lock);
            continue;
        }
        if (s->descriptors.queued()) {
            close_queued(s, lock);
            continue;
        }
        check_state(s);
        pool.wait_for_work(lock);
    }
    --pool.running_;
    lock.unlock();
    if (worker->reader)
        worker->reader->connection.reset(); // on the thread that alone used it
    return nullptr;
}

void WorkerPool::stop(State* s) {
    {
        Lock lock(s->lock);
        stopping_ = true;
        work_ready_.notify_all();
        while (starting_) { // a worker starting another: its slot is not yet filled in
            lock.unlock();
            sched_yield();
            lock.lock();
        }
    }
    for (unsigned i = 0; i < slots_; ++i) {
        auto* worker = static_cast<Worker*>(workers_[i]);
        if (!worker)
            continue;
        pthread_join(threads_[i], nullptr);
        std::free(worker->spare.block);
        delete worker->reader;
        std::free(worker);
    }
}

void WorkerPool::pass_wakes_on() {
    unsigned count = deferred_wakes_ < WAKES_PASSED_ON ? deferred_wakes_ : WAKES_PASSED_ON;
    deferred_wakes_ -= count;
    wake(count);
    if (deferred_wakes_ > idle_workers_)
        deferred_wakes_ = idle_workers_;
}

void WorkerPool::wake(unsigned count) {
    // Threads that are or will be free for it: all but those running work, which come back, and
    // those that ended without a connection.
    unsigned coming = started_ + starting_ + to_start_ - retired_;
    unsigned free = coming > working_ ? coming - working_ : 0;
    if (count > free)
        ask_for(count - free);
    unsigned woken = count < idle_workers_ ? count : idle_workers_;
    if (!on_worker && woken) {
        unsigned left = woken - (running_ ? 0 : 1);
        deferred_wakes_ += left;
        if (deferred_wakes_ > idle_workers_)
            deferred_wakes_ = idle_workers_;
        woken -= left;
    }
    idle_workers_ -= woken;
    wake_tokens_ += woken;
    for (unsigned i = 0; i < woken; ++i)
        work_ready_.notify_one();
}

void WorkerPool::ask_for(unsigned count) {
    if (starts_failed_ || stopping_)
        return;
    unsigned target = disk_bound_ ? wanted_workers_ : active_workers_;
    unsigned have = started_ + starting_ + to_start_;
    if (have < target)
        to_start_ += count < target - have ? count : target - have;
}

void WorkerPool::retire() {
    ++retired_;
    stop_starting();
}

void WorkerPool::stop_starting() {
    starts_failed_ = true;
    to_start_ = 0;
}

void WorkerPool::note_open(bool slow) {
    if (disk_bound_)
        return;
    slow_opens_ += slow;
    if (++watched_opens_ == OPENS_WATCHED) {
        watched_opens_ /= 2;
        slow_opens_ /= 2;
    }
    if (slow_opens_ < SLOW_OPENS_FOR_DISK || SLOW_OPENS_SHARE * slow_opens_ < watched_opens_)
        return;
    disk_bound_ = true;
    ask_for(MAX_WORKERS);
}

#ifndef NDEBUG
void WorkerPool::check() const {
    assert(started_ + starting_ <= slots_ && slots_ <= MAX_WORKERS && retired_ <= started_);
    assert(slots_ + to_start_ <= wanted_workers_);
    // A thread being started may run before it is counted as started.
    assert(working_ <= running_ && running_ + idle_workers_ <= started_ + starting_);
}
#endif

} // namespace read_ahead
