/*
 * Recycles fixed-size blocks through a last-in, first-out list whose links live inside the free
 * blocks themselves.
 */
#include "platform/read_ahead/directory_memory.h"

#include <new>

namespace read_ahead {

DirectoryMemory::~DirectoryMemory() {
    while (Kept* block = kept_) {
        kept_ = block->next;
        ::operator delete(block);
    }
}

void* DirectoryMemory::take() {
    if (Kept* block = kept_) {
        kept_ = block->next;
        --count_;
        return block;
    }
    return ::operator new(size_, std::nothrow);
}

void DirectoryMemory::give(void* block) {
    if (count_ == most_) {
        ::operator delete(block);
        return;
    }
    // The link overwrites the block's first bytes, so the directory in it must be destroyed
    // already.
    kept_ = new (block) Kept{kept_};
    ++count_;
}

} // namespace read_ahead
