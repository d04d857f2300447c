// The walker's side of a ReadAhead: it takes what is read without the lock when it is ready,
// and reads itself what it needs and no worker has started.
#include "platform/read_ahead/read_ahead.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/read_ahead/path_reading.h"
#include "platform/read_ahead/reading.h"
#include "platform/read_ahead/scheduler.h"
#include "platform/read_ahead/state.h"

using read_ahead::Chunk;
using read_ahead::Lock;
using Directory = ReadAhead::Directory;
using State = ReadAhead::State;

namespace {

// Lets the lock go, then gives back the memory of the chunks freed under it.
void unlock_and_give_back(State* s, Lock& lock) {
    read_ahead::FreedChunk* freed = read_ahead::take_freed_chunks(s);
    lock.unlock();
    read_ahead::give_back(freed);
}

// Frees the directories the walker closed while another thread held the lock.
void free_closed(State* s) {
    while (Directory* d = s->closed) {
        s->closed = d->closed_next;
        read_ahead::drop_directory(s, d);
    }
    s->closed_tail = nullptr;
}

// Lets the lock go meanwhile and returns with it held, once woken by whatever may have made
// `needed()` hold.
template <class Needed> void wait_for_wake(State* s, Lock& lock, const Needed& needed) {
    read_ahead::check_state(s);
    assert(!needed());
    s->walker_wait.wait(lock, needed);
}

// Runs a piece of the offered work on the walker's thread, as a worker would, instead of waiting
// for what a worker is reading for it.
bool help_while_waiting(State* s, Lock& lock) {
    if (s->pool.disk_bound())
        return false;
    read_ahead::Work* work = read_ahead::pick_work(s);
    if (!work)
        return false;
    read_ahead::run_work(s, work, &s->walker_spare, lock);
    return true;
}

Chunk* chunk_after(const Directory* d, const Chunk* chunk, std::memory_order order) {
    return chunk ? chunk->next.load(order) : d->first_chunk.load(order);
}

// Whether the walker need wait no longer for what follows `chunk` in the directory: the next
// chunk is ready or has statuses to take, or the listing has ended or is left to be read on.
bool next_chunk_or_end(const Directory* d, const Chunk* chunk) {
    const Chunk* next = chunk_after(d, chunk, std::memory_order_relaxed);
    if (next)
        return next->ready.load(std::memory_order_relaxed) || read_ahead::statuses_left(next);
    return d->ended.load(std::memory_order_relaxed) || !d->listing;
}

// Whether the walker need wait no longer for the directory's open: it is opened, failed, or
// left to be opened.
bool open_or_left(const Directory* d) {
    read_ahead::OpenState state = d->open_state.load(std::memory_order_relaxed);
    return state == read_ahead::OPENED || state == read_ahead::FAILED ||
           (state == read_ahead::PENDING && !d->listing);
}

// The chunk after `chunk` once ready, or null when the listing has ended.
Chunk* wait_for_chunk(State* s, Directory* d, Chunk* chunk) {
    Lock lock(s->lock);
    free_closed(s);
    for (;;) {
        Chunk* next = chunk_after(d, chunk, std::memory_order_relaxed);
        if (next) {
            if (next->ready.load(std::memory_order_relaxed))
                return next;
            if (read_ahead::join_statuses(next)) {
                int fd = d->fd;
                lock.unlock();
                read_ahead::read_status_ranges(s, next, fd);
                lock.lock();
                continue;
            }
        } else if (d->ended.load(std::memory_order_relaxed)) {
            return nullptr;
        } else if (!d->listing) {
            read_ahead::list_directory(s, d, &s->walker_spare, lock, true);
            continue;
        }
        if (!help_while_waiting(s, lock))
            wait_for_wake(s, lock, [d, chunk] { return next_chunk_or_end(d, chunk); });
    }
}

// The listing has ended, seen with acquire, and so its listing_error, set before.
bool ended(Directory* d) {
    if (!d->failure)
        d->failure = d->listing_error;
    return false;
}

void release_chunk(State* s, Directory* d, Chunk* chunk) {
    if (!chunk->entered && !chunk->walker_children) {
        read_ahead::free_plain_chunk(s, chunk);
        return;
    }
    Lock lock(s->lock);
    free_closed(s);
    read_ahead::consume_chunk(s, d, chunk);
    unlock_and_give_back(s, lock);
}

} // namespace

Directory* ReadAhead::open_root(const char* path, std::size_t path_length) {
    State* s = state;
    assert(s->source);
    Lock lock(s->lock);
    free_closed(s);
    return read_ahead::make_path_root(s, path, path_length);
}

Directory* ReadAhead::open_root(int fd, std::size_t path_length) {
    State* s = state;
    Lock lock(s->lock);
    free_closed(s);
    Directory* d = read_ahead::make_root(s, fd, path_length);
    if (!d)
        ::close(fd);
    return d;
}

bool ReadAhead::next(Directory* d, const ListedEntry** entry) {
    for (;;) {
        Chunk* chunk = d->reading;
        if (chunk && d->at < chunk->used) {
            char* record = chunk->records() + d->at;
            d->at += listing::record_length(record);
            unsigned char kind = listing::record_kind(record) & ~listing::KIND_ENTERED;
            if (kind == listing::KIND_GONE) {
                if (!d->failure)
                    d->failure = listing::record_error(record);
                continue;
            }
            bool is_directory = kind == listing::KIND_DIRECTORY;
            const char* name = listing::record_name(record);
            d->last = record;
            d->current.size = is_directory ? 0 : listing::record_size(record);
            d->current.is_directory = is_directory;
            std::size_t length = std::strlen(name);
            d->current.length = static_cast<unsigned char>(length);
            d->current.attributes = state->source ? listing::record_attributes(record, length) : 0;
            d->current.name = name;
            *entry = &d->current;
            return true;
        }
        d->last = nullptr;
        Chunk* next = chunk_after(d, chunk, std::memory_order_acquire);
        if (!next && d->ended.load(std::memory_order_acquire)) {
            next = chunk_after(d, chunk, std::memory_order_acquire);
            if (!next)
                return ended(d);
        }
        if (!next || !next->ready.load(std::memory_order_acquire)) {
            next = wait_for_chunk(state, d, chunk);
            if (!next)
                return ended(d);
        }
        if (chunk)
            release_chunk(state, d, chunk);
        d->reading = next;
        d->reading_started = true;
        d->at = 0;
    }
}

Directory* ReadAhead::open_child(Directory* parent, int* error) {
    int ignored;
    if (!error)
        error = &ignored;
    *error = 0;
    char* record = parent->last;
    if (!record ||
        (listing::record_kind(record) & ~listing::KIND_ENTERED) != listing::KIND_DIRECTORY)
        return nullptr;
    auto* child =
        static_cast<Directory*>(listing::record_child(record).load(std::memory_order_acquire));
    if (child && child->open_state.load(std::memory_order_acquire) == read_ahead::OPENED)
        return child;
    State* s = state;
    Lock lock(s->lock);
    free_closed(s);
    child = static_cast<Directory*>(listing::record_child(record).load(std::memory_order_relaxed));
    if (!child && !(child = read_ahead::start_for_walker(s, parent, parent->reading, record))) {
        *error = ENOMEM;
        return nullptr;
    }
    for (;;) {
        switch (child->open_state.load(std::memory_order_relaxed)) {
        case read_ahead::OPENED:
            return child;
        case read_ahead::FAILED:
            *error = child->open_error;
            read_ahead::drop_directory(s, child);
            return nullptr;
        case read_ahead::PENDING:
            if (!child->listing) {
                read_ahead::open_directory(s, child, lock);
                continue;
            }
            [[fallthrough]];
        case read_ahead::OPENING:
            if (!help_while_waiting(s, lock))
                wait_for_wake(s, lock, [child] { return open_or_left(child); });
        }
    }
}

int ReadAhead::failure(const Directory* directory) const {
    return directory->failure;
}

void ReadAhead::close(Directory* d) {
    State* s = state;
    d->closed_next = nullptr;
    (s->closed_tail ? s->closed_tail->closed_next : s->closed) = d;
    s->closed_tail = d;
    bool root = d->is_root;
    Lock lock(s->lock, std::defer_lock);
    if (root)
        lock.lock();
    else if (!lock.try_lock())
        return;
    free_closed(s);
    if (!root) {
        unlock_and_give_back(s, lock);
        return;
    }
    // A walk ends with all that it held: wait for workers still busy with what was dropped,
    // or closing its descriptors.
    auto all_ended = [s] { return !s->windows.holds_dropped() && !s->descriptors.closing(); };
    while (!all_ended())
        wait_for_wake(s, lock, all_ended);
    read_ahead::close_queued_now(s);
    read_ahead::check_walk_ended(s);
    unlock_and_give_back(s, lock);
}

ReadAhead::ReadAhead(unsigned workers, Enters enters, StartThread start)
    : state(new State(read_ahead::limits_for(workers), enters, start)) {
    state->pool.start_first(state);
}

ReadAhead::ReadAhead(read_ahead::PathSource* source, unsigned workers, Enters enters,
                     StartThread start)
    : state(new State(read_ahead::limits_for(workers), enters, start, source)) {
    state->pool.start_first(state);
}

ReadAhead::~ReadAhead() {
    state->pool.stop(state);
    std::free(state->walker_spare.block);
    delete state->walker_reader;
    read_ahead::close_queued_now(state);
    delete state;
}
