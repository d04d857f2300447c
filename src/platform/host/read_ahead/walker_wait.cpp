/*
 * Bounds the walker's waits by time, spinning without the lock or sleeping on it, until wakes_
 * moves from the count seen.
 */
#include "platform/host/read_ahead/walker_wait.h"

namespace read_ahead {

void WalkerWait::spin_for_wake(unsigned seen) const {
    auto until = std::chrono::steady_clock::now() + WALKER_SPIN;
    do {
        for (unsigned i = 0; i < PAUSES_PER_CLOCK_READ; ++i) {
            if (wakes_.load(std::memory_order_acquire) != seen)
                return;
            pause_processor();
        }
    } while (std::chrono::steady_clock::now() < until);
}

void WalkerWait::wait_a_moment(Lock& lock, std::chrono::milliseconds most) {
    unsigned seen = wakes_.load(std::memory_order_relaxed);
    // Set before wait_for lets the lock go: wake() counts nothing while both flags are false.
    waiting_ = true;
    wake_.wait_for(lock, most,
                   [this, seen] { return wakes_.load(std::memory_order_relaxed) != seen; });
    waiting_ = false;
}

} // namespace read_ahead
