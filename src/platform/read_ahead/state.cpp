#include "platform/read_ahead/state.h"

#include <cassert>

#include "platform/read_ahead/path_reading.h"
#include "platform/read_ahead/scheduler.h"

// A path source's workers wait on its server, not on this machine's processors: all of them may
// run from the start.
ReadAhead::State::State(const read_ahead::Limits& limits, Enters enters, StartThread start,
                        read_ahead::PathSource* source)
    : enters(enters), windows(limits.directory_window, limits.byte_window, limits.memory_limited),
      descriptors(limits.fd_limit, limits.worker_fd_limit),
      pool(limits.workers, source ? limits.workers : limits.active_workers, start),
      directory_memory(sizeof(Directory), limits.directory_window), source(source) {
    if (source) {
        walker_reader = new read_ahead::PathReader();
        walker_spare.reader = walker_reader;
    }
}

ReadAhead::State::~State() {
    read_ahead::give_back(read_ahead::take_freed_chunks(this));
}

#ifndef NDEBUG

namespace read_ahead {

namespace {

using Directory = ReadAhead::Directory;

// What the work list says of the directory whose next chunk is to be read.
void check_listed(const ReadAhead::State* s, const Directory* d) {
    assert(!d->dropped && !d->ended.load(std::memory_order_relaxed));
    assert(d->open_state.load(std::memory_order_relaxed) != FAILED);
    // Its chunks' work comes before it (only their own subdirectories' work lies between).
    const Chunk* last = d->last_chunk;
    if (last && last->children_work.linked())
        assert(d->list_work.prev() == &last->children_work);
    // A descriptor is given up only when it can be opened again where its listing left off.
    if (!s->source && d->fd < 0 && !d->listing &&
        d->open_state.load(std::memory_order_relaxed) == OPENED)
        assert(d->resume >= 0 && !d->is_root);
    // Listed by its path: opened from its making, with no descriptor.
    if (s->source)
        assert(d->open_state.load(std::memory_order_relaxed) == OPENED && d->fd < 0 &&
               d->resume >= 0);
}

void check_chunk_work(const ReadAhead::State* s, const Work* work) {
    const Chunk* chunk = work->chunk();
    const Directory* d = chunk->directory;
    assert(!d->dropped);
    // A path source's chunks have no statuses to read.
    assert(!s->source || work->kind() != Work::STATUS);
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
    assert(!s->source || !s->descriptors.held()); // a path source's directories hold none
    for (const Work* work = s->work.first(); work; work = work->next()) {
        // Offered: all but the LIST work of directories being listed.
        assert(work->offered() == (work->kind() != Work::LIST || !work->directory()->listing));
        if (work->kind() == Work::LIST)
            check_listed(s, work->directory());
        else
            check_chunk_work(s, work);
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
