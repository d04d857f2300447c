#include "platform/host/read_ahead/walker_wait.h"

#include "platform/host/read_ahead/tuning.h"

namespace read_ahead {

void WalkerWait::wake() {
    if (spinning_)
        wakes_.fetch_add(1, std::memory_order_release);
    if (waiting_)
        wake_.notify_one();
}

bool WalkerWait::woken_while_spinning(unsigned seen) const {
    auto until = std::chrono::steady_clock::now() + WALKER_SPIN;
    do {
        for (unsigned i = 0; i < PAUSES_PER_CLOCK_READ; ++i) {
            if (wakes_.load(std::memory_order_acquire) != seen)
                return true;
            pause_processor();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void WalkerWait::wait(Lock& lock) {
    unsigned seen = wakes_.load(std::memory_order_relaxed);
    spinning_ = true;
    lock.unlock();
    bool woken = woken_while_spinning(seen);
    lock.lock();
    spinning_ = false;
    if (woken || wakes_.load(std::memory_order_relaxed) != seen)
        return;
    waiting_ = true;
    wake_.wait(lock);
    waiting_ = false;
}

void WalkerWait::wait_a_moment(Lock& lock, std::chrono::milliseconds most) {
    waiting_ = true;
    wake_.wait_for(lock, most);
    waiting_ = false;
}

} // namespace read_ahead
