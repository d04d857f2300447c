// How the walker waits for what workers do for it, and how they wake it (see "Wake-ups" in
// state.h). Under the lock unless it says otherwise.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>

#include "platform/host/read_ahead/spinning_mutex.h"
#include "platform/host/read_ahead/tuning.h"

namespace read_ahead {

class WalkerWait {
  public:
    // For whatever may have made what the walker waits for hold.
    void wake() {
        if (!spinning_ && !waiting_)
            return;
        wakes_.fetch_add(1, std::memory_order_release);
        if (waiting_)
            wake_.notify_one();
    }

    // For the walker, once `needed()` (read under the lock) does not hold: waits for the wake-up
    // that whatever makes it hold makes. It spins a while first, with the lock let go: what it
    // waits for is mostly a worker's read of a small directory, which takes microseconds, and
    // sleeping costs it and the worker that wakes it about as much again. Any wake-up ends the
    // wait, so that the walker may run work on offer meanwhile; in debug builds, a sleep that no
    // wake-up ends is checked every WAKE_CHECK_PERIOD: `needed()` must not hold then.
    template <class Needed> void wait(Lock& lock, const Needed& needed) {
        unsigned seen = wakes_.load(std::memory_order_relaxed);
        spinning_ = true;
        lock.unlock();
        spin_for_wake(seen);
        lock.lock();
        spinning_ = false;
        auto woken = [this, seen] { return wakes_.load(std::memory_order_relaxed) != seen; };
        waiting_ = true;
#ifdef NDEBUG
        (void)needed;
        wake_.wait(lock, woken);
#else
        while (!wake_.wait_for(lock, WAKE_CHECK_PERIOD, woken))
            assert(!needed() && "what the walker waits for came without waking it");
#endif
        waiting_ = false;
    }

    // For the walker: waits for a wake-up, or at most that long.
    void wait_a_moment(Lock& lock, std::chrono::milliseconds most);

  private:
    // Without the lock, for WALKER_SPIN at most: until a wake-up comes after `seen`.
    void spin_for_wake(unsigned seen) const;

    std::condition_variable_any wake_;
    bool waiting_ = false;
    bool spinning_ = false; // with the lock let go
    // Wake-ups while the walker spins or waits.
    std::atomic<unsigned> wakes_{0};
};

} // namespace read_ahead
