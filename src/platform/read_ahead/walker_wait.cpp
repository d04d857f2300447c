/*
 * Ends the walker's sleep when the wake count changes or the time runs out, so a spurious wake-up
 * does not cut it short.
 */
#include "platform/read_ahead/walker_wait.h"

namespace read_ahead {

void WalkerWait::wait_a_moment(Lock& lock, std::chrono::milliseconds most) {
    unsigned seen = wakes_;
    waiting_ = true;
    wake_.wait_for(lock, most, [this, seen] { return wakes_ != seen; });
    waiting_ = false;
}

} // namespace read_ahead
