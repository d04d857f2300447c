// The read-ahead's lock.
#pragma once

#include <atomic>
#include <mutex>
#include <sched.h>

#include "platform/read_ahead/tuning.h"

namespace read_ahead {

// Tells the processor that the thread spins, so that it yields to its sibling and saves power.
inline void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// A lock whose waiters spin, then yield the processor, and sleep only after that: the sections
// it guards are short, and waking a sleeping waiter costs the thread that lets the lock go
// microseconds, which on the walker's thread every other thread waits out. Sleeping still
// comes, for when there are more threads than processors to spin on.
class SpinningMutex {
  public:
    void lock() {
        int free = FREE;
        if (state.compare_exchange_strong(free, HELD, std::memory_order_acquire))
            return;
        for (unsigned round = 0; round < LOCK_ROUNDS; ++round) {
            for (unsigned spin = 0; spin < LOCK_SPINS && state.load(std::memory_order_relaxed);
                 ++spin)
                pause_processor();
            free = FREE;
            if (state.compare_exchange_strong(free, HELD, std::memory_order_acquire))
                return;
            if (round >= LOCK_ROUNDS_BEFORE_YIELDING)
                sched_yield();
        }
        while (state.exchange(SLEPT_ON, std::memory_order_acquire) != FREE)
            state.wait(SLEPT_ON, std::memory_order_relaxed);
    }
    bool try_lock() {
        int free = FREE;
        return state.compare_exchange_strong(free, HELD, std::memory_order_acquire);
    }
    void unlock() {
        if (state.exchange(FREE, std::memory_order_release) == SLEPT_ON)
            state.notify_one();
    }

  private:
    static constexpr int FREE = 0, HELD = 1, SLEPT_ON = 2;
    std::atomic<int> state{FREE};
};

using Lock = std::unique_lock<SpinningMutex>;

} // namespace read_ahead
