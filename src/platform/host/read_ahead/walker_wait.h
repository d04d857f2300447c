// How the walker waits for what workers do for it, and how they wake it (see "Wake-ups" in
// state.h). Under the lock unless it says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "platform/host/read_ahead/spinning_mutex.h"

namespace read_ahead {

class WalkerWait {
  public:
    // For anyone that may have made what the walker waits for hold.
    void wake();
    // For the walker: waits for wake(). It spins a while first, with the lock let go: what it
    // waits for is mostly a worker's read of a small directory, which takes microseconds, and
    // sleeping costs it and the worker that wakes it about as much again.
    void wait(Lock& lock);
    // For the walker: waits for wake(), or at most that long.
    void wait_a_moment(Lock& lock, std::chrono::milliseconds most);

  private:
    bool woken_while_spinning(unsigned seen) const;

    std::condition_variable_any wake_;
    bool waiting_ = false;
    // While the walker spins for a wake-up with the lock let go, its wake-ups are counted here.
    bool spinning_ = false;
    std::atomic<unsigned> wakes_{0};
};

} // namespace read_ahead
