// The windows: the directories and the bytes of chunks that the read-ahead holds ahead of the
// walk, and what memory allows it (see "Window" and "Memory" in state.h). Under the lock unless
// it says otherwise.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>

#include "platform/read_ahead/tuning.h"

namespace read_ahead {

class Windows {
  public:
    Windows(unsigned directory_window, std::size_t byte_window, bool memory_limited);

    void directory_made() { ++directories_; }
    // A directory is dropped, and freed once no worker is busy with it.
    void directory_dropped() { ++dropped_; }
    void directory_freed(bool dropped);
    unsigned directories() const { return directories_; }
    // Whether directories dropped by the walker are still to be freed.
    bool holds_dropped() const { return dropped_ != 0; }

    // Whether a worker may start another directory; if not, it is held back until room is made.
    bool directory_room() {
        if (directories_ < directory_window_)
            return true;
        held_by_window_ = true;
        return false;
    }
    // How many of `entered` subdirectories just found workers may start now; when none, they
    // are held back until room is made.
    unsigned directory_room_for(unsigned entered);
    // Workers held back by the directory window that may go on now: a batch of them once a
    // batch of room is free, else none.
    unsigned directory_room_made();

    // Without the lock: a chunk's block is held, or freed.
    void chunk_held(std::size_t bytes) { buffered_bytes_.fetch_add(bytes); }
    void chunk_freed(std::size_t bytes) {
        assert(buffered_bytes_.load() >= bytes);
        buffered_bytes_.fetch_sub(bytes);
    }
    std::size_t buffered_bytes() const { return buffered_bytes_.load(); }
    std::size_t byte_window() const { return byte_window_.load(std::memory_order_relaxed); }
    // Whether a worker may list another chunk; if not, it is held back until room is made.
    bool byte_room() {
        std::size_t window = byte_window_.load(std::memory_order_relaxed);
        if (buffered_bytes_.load() < window)
            return true;
        // The walker frees chunks without the lock: it wakes a worker when it sees this flag,
        // and a flag set before the walker's load is seen there, else the room is seen here.
        byte_blocked_.store(true);
        return buffered_bytes_.load() < window;
    }
    // Without the lock: whether workers held back by the byte window may go on once the lock
    // is taken (for byte_room_made to say).
    bool byte_room_may_be_made() const { return byte_blocked_.load() && below_byte_low(); }
    // Whether workers held back by the byte window may all go on now.
    bool byte_room_made();

    // A worker could not get memory for a chunk: the byte window is lowered to half of what is
    // held.
    void short_of_memory();
    // Without the lock: whether a worker may take this much more memory, which is always
    // without a memory limit, else while it is at most a share of what the limit leaves.
    bool may_take(std::size_t bytes) const;

    // Whether the process had an address-space or data limit at the start.
    bool memory_limited() const { return memory_limited_; }

    // In debug builds: asserts its invariants (see state.h).
    void check() const;

  private:
    // Where workers held back by the byte window are woken again; never once memory ran so
    // short that none is left to them.
    bool below_byte_low() const {
        std::size_t window = byte_window_.load(std::memory_order_relaxed);
        return window && buffered_bytes_.load() <= window - window / WINDOW_BATCH_DIVISOR;
    }

    unsigned directories_ = 0;
    unsigned directory_window_;
    unsigned dropped_ = 0;        // directories dropped and not yet freed
    bool held_by_window_ = false; // a worker found CHILDREN work with the window full
    // Set by a worker held back by the byte window, which the walker shrinks without the lock:
    // these on a line of their own, away from what the lock guards.
    alignas(CACHE_LINE) std::atomic<bool> byte_blocked_{false};
    std::atomic<std::size_t> buffered_bytes_{0};
    // Lowered only, under the lock, when memory runs short.
    std::atomic<std::size_t> byte_window_;
    const bool memory_limited_; // by RLIMIT_AS or RLIMIT_DATA, at the start
};

} // namespace read_ahead
