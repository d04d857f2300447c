#include "platform/read_ahead/scheduler.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/read_ahead/reading.h"
#include "platform/read_ahead/state.h"

namespace read_ahead {

using Directory = ReadAhead::Directory;
using State = ReadAhead::State;

void end_listing(State* s, Directory* d) {
    d->listing = false;
    if (d->list_work.linked())
        s->work.offer(&d->list_work);
    s->walker_wait.wake();
}

namespace {

void free_chunk(State* s, Chunk* chunk) {
    if (!chunk->ready.load(std::memory_order_relaxed))
        s->descriptors.chunk_ready(); // dropped before its statuses were read
    s->work.unlink(&chunk->status_work);
    s->work.unlink(&chunk->children_work);
    s->windows.chunk_freed(chunk->bytes);
    chunk->~Chunk();
    // Under a memory limit at once, for the walker's own next read; else once the lock is let
    // go (see "Lifetime" in state.h).
    if (s->windows.memory_limited()) {
        std::free(chunk);
        return;
    }
    auto* freed = reinterpret_cast<FreedChunk*>(chunk);
    freed->next = s->freed_chunks;
    s->freed_chunks = freed;
}

// The walker has passed or dropped all of it, or it is its own: the chunks from the one the
// walker reads, or from the first.
Chunk* first_unconsumed(const Directory* d) {
    return d->reading_started ? d->reading : d->first_chunk.load(std::memory_order_relaxed);
}

void drop_children(State* s, Chunk* chunk, std::uint32_t to) {
    char* records = chunk->records();
    for (std::uint32_t at = 0; at < to; at += listing::record_length(records + at))
        if (void* child = listing::record_child(records + at).load(std::memory_order_relaxed))
            drop_directory(s, static_cast<Directory*>(child));
}

void free_directory(State* s, Directory* d) {
    assert(d->dropped && !d->busy);
    Chunk* chunk = first_unconsumed(d);
    while (chunk) {
        Chunk* next = chunk->next.load(std::memory_order_relaxed);
        drop_children(s, chunk, chunk->used);
        free_chunk(s, chunk);
        chunk = next;
    }
    s->work.unlink(&d->list_work);
    keep_descriptor(s, d);
    if (d->fd >= 0)
        close_descriptor(s, d->fd);
    s->windows.directory_freed(true);
    s->walker_wait.wake(); // it may wait for what it dropped at the end of a walk
    d->~Directory();
    s->directory_memory.give(d);
    room_made(s);
}

// Starts the next subdirectory of the chunk that the walk enters, before the chunk's CHILDREN
// work, so that its own work comes before that of the next one.
void start_child(State* s, Chunk* chunk) {
    char* records = chunk->records();
    for (std::uint32_t at = chunk->child_scan; at < chunk->used;) {
        char* record = records + at;
        at += listing::record_length(record);
        if (!(listing::record_kind(record) & listing::KIND_ENTERED) ||
            listing::record_child(record).load(std::memory_order_relaxed))
            continue;
        Directory* d = make_directory(s, chunk->directory, record, true);
        if (!d)
            break; // the walker opens it when it gets there
        chunk->child_scan = at;
        s->work.link_before(&d->list_work, &chunk->children_work);
        return;
    }
    s->work.unlink(&chunk->children_work);
}

} // namespace

FreedChunk* take_freed_chunks(State* s) {
    FreedChunk* freed = s->freed_chunks;
    s->freed_chunks = nullptr;
    return freed;
}

void give_back(FreedChunk* freed) {
    while (freed) {
        FreedChunk* next = freed->next;
        std::free(freed);
        freed = next;
    }
}

void room_made(State* s) {
    if (unsigned batch = s->windows.directory_room_made())
        s->pool.wake(batch);
    if (s->windows.byte_room_made())
        s->pool.wake(MAX_WORKERS);
}

Directory* make_directory(State* s, Directory* parent, char* record, bool entered) {
    void* block = s->directory_memory.take();
    if (!block)
        return nullptr;
    auto* d = new (block) Directory();
    d->parent = parent;
    d->record = record;
    d->is_root = !parent;
    d->owes_open = entered;
    d->list_work.assign(Work::LIST, d, nullptr);
    if (s->source) {
        // Nothing to open: it is listed by its path (see "Paths" in state.h).
        d->serial = ++s->serials;
        d->resume = 0;
        d->open_state.store(OPENED, std::memory_order_relaxed);
    }
    if (record) {
        std::size_t length = std::strlen(listing::record_name(record));
        std::memcpy(d->name, listing::record_name(record), length + 1);
        d->path_length = parent->path_length + 1 + length;
        listing::record_child(record).store(d, std::memory_order_release);
    }
    s->windows.directory_made();
    return d;
}

Directory* make_root(State* s, int fd, std::size_t path_length) {
    Directory* d = make_directory(s, nullptr, nullptr, false);
    if (!d)
        return nullptr;
    d->path_length = path_length;
    d->fd = fd;
    s->descriptors.count_root();
    d->open_state.store(OPENED, std::memory_order_relaxed);
    // No worker is woken for it: the walker asks for its first chunk at once and reads it
    // itself, which a hand-over to a worker and back would only delay (a walk of many small
    // roots would pay that for each).
    s->work.link_front(&d->list_work);
    return d;
}

Directory* make_path_root(State* s, const char* path, std::size_t path_length) {
    std::size_t length = std::strlen(path);
    if (length >= sizeof(Directory::name))
        return nullptr;
    Directory* d = make_directory(s, nullptr, nullptr, false);
    if (!d)
        return nullptr;
    std::memcpy(d->name, path, length + 1);
    d->path_length = path_length;
    s->work.link_front(&d->list_work);
    return d;
}

void release_busy(State* s, Directory* d) {
    --d->busy;
    if (!d->busy && d->dropped)
        free_directory(s, d);
    else
        settle_descriptor(s, d);
}

void drop_directory(State* s, Directory* d) {
    if (d->owes_open && d->open_state.load(std::memory_order_relaxed) == PENDING) {
        d->owes_open = false;
        --d->parent->unopened;
        settle_descriptor(s, d->parent);
    }
    if (d->record)
        listing::record_child(d->record).store(nullptr, std::memory_order_relaxed);
    d->record = nullptr;
    d->parent = nullptr;
    d->dropped = true;
    s->windows.directory_dropped();
    s->work.unlink(&d->list_work);
    for (Chunk* chunk = first_unconsumed(d); chunk;
         chunk = chunk->next.load(std::memory_order_relaxed)) {
        drop_children(s, chunk, chunk->used);
        s->work.unlink(&chunk->status_work);
        s->work.unlink(&chunk->children_work);
    }
    if (!d->busy)
        free_directory(s, d);
}

void consume_chunk(State* s, Directory* d, Chunk* chunk) {
    char* records = chunk->records();
    for (std::uint32_t at = chunk->child_scan; at < chunk->used;
         at += listing::record_length(records + at))
        if (listing::record_kind(records + at) & listing::KIND_ENTERED)
            --d->unopened; // never started
    drop_children(s, chunk, chunk->child_scan);
    free_chunk(s, chunk);
    settle_descriptor(s, d);
    room_made(s);
}

void free_plain_chunk(State* s, Chunk* chunk) {
    s->windows.chunk_freed(chunk->bytes);
    chunk->~Chunk();
    std::free(chunk);
    if (s->windows.byte_room_may_be_made()) {
        Lock lock(s->lock);
        room_made(s);
    }
}

Directory* start_for_walker(State* s, Directory* parent, Chunk* chunk, char* record) {
    bool entered = listing::record_kind(record) & listing::KIND_ENTERED;
    Directory* d = make_directory(s, parent, record, entered);
    if (!d)
        return nullptr;
    auto offset = static_cast<std::uint32_t>(record - chunk->records());
    if (entered && offset >= chunk->child_scan) {
        char* records = chunk->records();
        for (std::uint32_t at = chunk->child_scan; at < offset;
             at += listing::record_length(records + at))
            if (listing::record_kind(records + at) & listing::KIND_ENTERED)
                --parent->unopened; // passed over by the walker
        chunk->child_scan = offset + listing::record_length(record);
    }
    if (!entered)
        chunk->walker_children = true;
    s->work.link_front(&d->list_work);
    return d;
}

Work* pick_work(State* s) {
    for (Work* work = s->work.first_offered(); work; work = work->next_offered()) {
        switch (work->kind()) {
        case Work::LIST: {
            Directory* d = work->directory();
            OpenState state = d->open_state.load(std::memory_order_relaxed);
            if (d->listing || state == OPENING) // OPENING: the walker is opening it
                continue;
            // Until a descriptor is released, after a worker found none to spare.
            if (state == PENDING && s->descriptors.none_for_workers())
                s->descriptors.hold_workers();
            // Opening it, or opening it again once its descriptor was given up, waits for a
            // descriptor as well: picked again at once, it would find none again, and the
            // worker would go round under the lock that a release of one needs.
            if ((state == PENDING || d->fd < 0) && s->descriptors.workers_held())
                continue;
            if (!s->windows.byte_room())
                continue;
            return work;
        }
        case Work::STATUS:
            if (join_statuses(work->chunk()))
                return work;
            continue;
        case Work::CHILDREN:
            if (!work->chunk()->ready.load(std::memory_order_relaxed))
                continue;
            if (s->windows.directory_room())
                return work;
            continue;
        }
    }
    return nullptr;
}

void list_directory(State* s, Directory* d, Spare* spare, Lock& lock, bool walker) {
    d->listing = true;
    keep_descriptor(s, d); // in use: not to be given up meanwhile
    s->work.withdraw(&d->list_work);
    ++d->busy;
    if (!walker && d->open_state.load(std::memory_order_relaxed) == PENDING)
        open_and_list(s, d, spare, lock);
    else
        list_chunk(s, d, spare, lock, walker);
    release_busy(s, d);
}

void run_work(State* s, Work* work, Spare* spare, Lock& lock) {
    switch (work->kind()) {
    case Work::CHILDREN:
        start_child(s, work->chunk());
        break;
    case Work::STATUS: {
        Chunk* chunk = work->chunk();
        Directory* d = chunk->directory;
        ++d->busy; // counted in by pick_work
        int fd = d->fd;
        lock.unlock();
        read_status_ranges(s, chunk, fd);
        lock.lock();
        release_busy(s, d);
        break;
    }
    case Work::LIST:
        list_directory(s, work->directory(), spare, lock, false);
        break;
    }
    check_state(s);
}

} // namespace read_ahead
