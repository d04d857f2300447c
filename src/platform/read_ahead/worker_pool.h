// The worker threads: how many run, which are started and when, and how they wait for work and
// are woken (see "Threads" and "Wake-ups" in state.h). Under the lock unless it says otherwise.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <pthread.h>

#include "platform/read_ahead/read_ahead.h"
#include "platform/read_ahead/spinning_mutex.h"
#include "platform/read_ahead/tuning.h"

namespace read_ahead {

// For a thread running on the processor, when it may run on others: moves it off that one, and
// lets it run again on all it could before.
void leave_processor(int processor);

class WorkerPool {
  public:
    // Up to `workers` threads, up to `active` of them before the walk is seen to wait on the disk;
    // started by `start`.
    WorkerPool(unsigned workers, unsigned active, ReadAhead::StartThread start);

    // Without the lock, before anything else: starts the first worker; the others start as the
    // walk offers work for them.
    void start_first(ReadAhead::State* s);
    // Without the lock, at the end: stops every worker, waits for them and frees what they held.
    void stop(ReadAhead::State* s);

    // Wakes up to `count` idle workers, asking for more threads when too few are coming. On the
    // walker's thread, while a worker runs, they are left to the workers to wake: a wake-up
    // costs its caller microseconds, and the walker is what every thread waits for.
    void wake(unsigned count);
    // No more threads are asked for (memory ran short).
    void stop_starting();
    // A worker ends, without a connection to its path source; no more threads are asked for.
    void retire();
    // An open that a worker watched was slow, or not: once enough are, the walk is taken to wait
    // on the disk, and all the workers may start.
    void note_open(bool slow);
    bool disk_bound() const { return disk_bound_; }
    // Whether a worker is to watch the open it is about to make: until the walk is taken to wait
    // on the disk, every one once one watched lately was slow, else one in OPENS_SAMPLED.
    bool watches_open() {
        return !disk_bound_ && (slow_opens_ || unwatched_opens_++ % OPENS_SAMPLED == 0);
    }

    bool has_workers() const { return started_ != 0; }
    // Whether more threads may still be asked for.
    bool may_start_more() const { return !starts_failed_; }
    unsigned started() const { return started_; }
    // Workers running work, which may keep a directory busy.
    unsigned working() const { return working_; }

    // In debug builds: asserts its invariants (see state.h).
    void check() const;

  private:
    static void* run(void* argument);
    // Asks for up to `count` more worker threads, as many as the walk may use now.
    void ask_for(unsigned count);
    // Starts the thread of the slot; false when it can't be had. Without the lock: the slot is
    // the caller's alone until it takes the lock again.
    bool launch(ReadAhead::State* s, unsigned slot);
    // Starts one of the workers asked for, with the lock let go meanwhile.
    void start_asked(ReadAhead::State* s, Lock& lock);
    // For a worker: makes a few of the wake-ups that the walker left.
    void pass_wakes_on();
    // For a worker: waits until it is woken for work, or the pool stops.
    void wait_for_work(Lock& lock);

    std::condition_variable_any work_ready_;
    unsigned idle_workers_ = 0;
    unsigned wake_tokens_ = 0;
    unsigned running_ = 0;        // workers not waiting for work or for the disk
    unsigned working_ = 0;        // workers running work
    int walker_processor_ = -1;   // where the walker ran as the first worker started
    unsigned deferred_wakes_ = 0; // asked for by the walker, for the running workers to make
    bool stopping_ = false;
    // Set once enough directories were slow to open to show that the walk waits on the disk;
    // the workers beyond the processors but one are started only then.
    bool disk_bound_ = false;
    unsigned watched_opens_ = 0; // lately, halved as it goes
    unsigned slow_opens_ = 0;
    unsigned unwatched_opens_ = 0; // counted while none watched lately was slow
    // Slots taken, threads started, being started, and asked for.
    const ReadAhead::StartThread start_;
    const unsigned wanted_workers_;
    const unsigned active_workers_; // before the walk is seen to wait on the disk
    unsigned slots_ = 0;
    unsigned started_ = 0;
    unsigned starting_ = 0;
    unsigned to_start_ = 0;
    bool starts_failed_ = false; // no more are asked for then
    unsigned retired_ = 0;       // ended without a connection
    pthread_t threads_[MAX_WORKERS];
    void* workers_[MAX_WORKERS] = {};
};

// The memory a worker takes: its stack with the guard page below it, and its spare.
std::size_t worker_memory();

} // namespace read_ahead
