// The memory of directories that were freed, kept for the next ones. Under the lock.
#pragma once

#include <cstddef>

namespace read_ahead {

// A directory is made and freed under the read-ahead's lock for every directory walked, and the
// C library's allocator, which the threads share in few arenas (see memory_limit.h), takes a
// lock of its own for each: kept memory spares every other thread that wait.
class DirectoryMemory {
  public:
    // Keeps at most `most` blocks of `size` bytes: as many as may exist at once, so that a walk
    // holds no more than its busiest moment did.
    DirectoryMemory(std::size_t size, unsigned most) : size_(size), most_(most) {}
    ~DirectoryMemory();
    DirectoryMemory(const DirectoryMemory&) = delete;
    DirectoryMemory& operator=(const DirectoryMemory&) = delete;

    // A block for a directory; null when none is kept and none can be had.
    void* take();
    // The block of a directory that was freed.
    void give(void* block);

  private:
    struct Kept {
        Kept* next;
    };
    const std::size_t size_;
    const unsigned most_;
    Kept* kept_ = nullptr;
    unsigned count_ = 0;
};

} // namespace read_ahead
