#include "platform/read_ahead/state.h"

#include <cassert>

ReadAhead::State::State(const read_ahead::Limits& limits, Enters enters, StartThread start)
    : enters(enters), windows(limits.directory_window, limits.byte_window, limits.memory_limited),
      descriptors(limits.fd_limit, limits.worker_fd_limit),
      pool(limits.workers, limits.active_workers, start) {}

#ifndef NDEBUG

namespace read_ahead {

namespace {

using Directory = ReadAhead::Directory;

// What the work list says of the directory whose next chunk is to be read.
void check_listed(const Directory* d) {
    assert(!d->dropped && !d->ended.load(std::memory_order_relaxed));
    assert(d->open_state.load(std::memory_order_relaxed) != FAILED);
    // Its chunks' work comes before it (only their own subdirectories' work lies between).
    const Chunk* last = d->last_chunk;
    if (last && last->children_work.linked())
        assert(d->list_work.prev() == &last->children_work);
    // A descriptor is given up only when it can be opened again where its listing left off.
    if (d->fd < 0 && !d->listing && d->open_state.load(std::memory_order_relaxed) == OPENED)
        assert(d->resume >= 0 && !d->is_root);
}

void check_chunk_work(const Work* work) {
    const Chunk* chunk = work->chunk();
    const Directory* d = chunk->directory;
    assert(!d->dropped);
    if (work->kind() == Work::STATUS) {
        // Its statuses are still to be read, with the directory's descriptor held; nothing is
        // started from the chunk before that, so its CHILDREN work follows at once.
        assert(!chunk->ready.load(std::memory_order_relaxed) && d->unready_chunks && d->fd >= 0);
        assert(work->next() == &chunk->children_work);
    }
}

} // namespace

void check_state(const ReadAhead::State* s) {
    s->work.check();
    s->windows.check();
    s->descriptors.check();
    s->pool.check();
    for (const Work* work = s->work.first(); work; work = work->next()) {
        // Offered: all but the LIST work of directories being listed.
        assert(work->offered() == (work->kind() != Work::LIST || !work->directory()->listing));
        if (work->kind() == Work::LIST)
            check_listed(work->directory());
        else
            check_chunk_work(work);
    }
}

void check_walk_ended(const ReadAhead::State* s) {
    assert(!s->windows.holds_dropped() && !s->descriptors.queued() && !s->descriptors.closing());
    if (s->windows.directories())
        return; // another root is still walked
    assert(!s->work.first() && !s->windows.buffered_bytes() && !s->descriptors.held());
}

} // namespace read_ahead

#endif
