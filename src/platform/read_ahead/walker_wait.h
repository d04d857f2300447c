// How the walker waits for what workers do for it, and how they wake it (see "Wake-ups" in
// state.h). Under the lock.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>

#include "platform/read_ahead/spinning_mutex.h"
#include "platform/read_ahead/tuning.h"

namespace read_ahead {

class WalkerWait {
  public:
    // For whatever may have made what the walker waits for hold.
    void wake() {
        // Once a wait is ended, it is not ended again: a notify is a system call, made under the
        // lock, and what made several things hold meanwhile is seen when the walker runs.
        if (!waiting_)
            return;
        waiting_ = false;
        ++wakes_;
        wake_.notify_one();
    }

    // For the walker, once `needed()` (read under the lock) does not hold: sleeps, with the lock
    // let go, until the wake-up that whatever makes it hold makes. Any wake-up ends the wait, so
    // that the walker may run work on offer meanwhile; in debug builds, a sleep that no wake-up
    // ends is checked every WAKE_CHECK_PERIOD: `needed()` must not hold then.
    template <class Needed> void wait(Lock& lock, const Needed& needed) {
        unsigned seen = wakes_;
        auto woken = [this, seen] { return wakes_ != seen; };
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

    // For the walker: sleeps until a wake-up, or at most that long.
    void wait_a_moment(Lock& lock, std::chrono::milliseconds most);

  private:
    std::condition_variable_any wake_;
    bool waiting_ = false; // and not yet woken
    unsigned wakes_ = 0;   // while the walker waits
};

} // namespace read_ahead
