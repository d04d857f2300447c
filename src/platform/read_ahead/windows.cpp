/*
 * Counts directories and weighs buffered bytes against their windows, noting in a flag when
 * workers are held back. Room freed later clears that flag and lets them go on, once a fraction of
 * the window is free.
 */
#include "platform/read_ahead/windows.h"

#include <cassert>

#include "platform/read_ahead/memory_limit.h"
#include "platform/read_ahead/tuning.h"

namespace read_ahead {

Windows::Windows(unsigned directory_window, std::size_t byte_window, bool memory_limited)
    : directory_window_(directory_window), byte_window_(byte_window),
      memory_limited_(memory_limited) {}

void Windows::directory_freed(bool dropped) {
    assert(directories_ && (!dropped || dropped_));
    --directories_;
    dropped_ -= dropped;
}

unsigned Windows::directory_room_for(unsigned entered) {
    // Compared first, since the unsigned subtraction would wrap if more directories were held than
    // the window.
    unsigned room = directories_ < directory_window_ ? directory_window_ - directories_ : 0;
    if (!room)
        held_by_window_ = true;
    return entered < room ? entered : room;
}

unsigned Windows::directory_room_made() {
    unsigned batch =
        directory_window_ >= WINDOW_BATCH_DIVISOR ? directory_window_ / WINDOW_BATCH_DIVISOR : 1;
    // With a window of 512 the batch is 64, so held-back workers go on at 448 directories or
    // fewer.
    if (!held_by_window_ || directories_ + batch > directory_window_)
        return 0;
    held_by_window_ = false;
    return batch;
}

bool Windows::byte_room_made() {
    if (!byte_room_may_be_made())
        return false;
    byte_blocked_.store(false);
    return true;
}

void Windows::short_of_memory() {
    // With 600 KiB held, a 1 MiB window drops to 300 KiB; with nothing held it drops to 0, and
    // byte_room() then refuses every chunk.
    std::size_t half = buffered_bytes_.load() / 2;
    if (half < byte_window_.load(std::memory_order_relaxed))
        byte_window_.store(half);
}

bool Windows::may_take(std::size_t bytes) const {
    return !memory_limited_ || memory_left() / MEMORY_SHARE >= bytes;
}

#ifndef NDEBUG
void Windows::check() const {
    assert(dropped_ <= directories_);
    assert(directory_window_ <= DIRECTORY_WINDOW);
    assert(byte_window_.load() <= BYTE_WINDOW);
}
#endif

} // namespace read_ahead
