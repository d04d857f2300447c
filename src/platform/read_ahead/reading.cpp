#include "platform/read_ahead/reading.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/host/host_path.h"
#include "platform/read_ahead/path_reading.h"
#include "platform/read_ahead/scheduler.h"
#include "platform/read_ahead/state.h"

namespace read_ahead {

using Directory = ReadAhead::Directory;
using State = ReadAhead::State;

namespace {

// The chunk's statuses are all read and its entered subdirectories marked.
void chunk_ready(State* s, Chunk* chunk) {
    assert(!chunk->pending.load(std::memory_order_relaxed));
    Directory* d = chunk->directory;
    unsigned entered = chunk->entered;
    s->work.unlink(&chunk->status_work);
    if (!entered)
        s->work.unlink(&chunk->children_work);
    --d->unready_chunks;
    s->descriptors.chunk_ready();
    d->unopened += entered;
    // Once it is ready, the walker frees a chunk without subdirectories without the lock, so
    // the chunk is not touched after this.
    chunk->ready.store(true, std::memory_order_release);
    if (entered && !d->dropped)
        s->pool.wake(s->windows.directory_room_for(entered));
    s->walker_wait.wake();
    settle_descriptor(s, d);
}

void complete_chunk(State* s, Chunk* chunk) {
    unsigned entered = listing::mark_entered(chunk->records(), chunk->used, s->enters,
                                             chunk->directory->path_length);
    Lock lock(s->lock);
    chunk->entered = entered;
    chunk_ready(s, chunk);
}

} // namespace

int begin_open(State* s, Directory* d, bool walker) {
    Directory* parent = d->parent;
    int parent_fd = -1;
    // Workers open nothing while the walker makes room for its own open.
    if (parent && (walker || !s->descriptors.walker_needs_room()))
        parent_fd = directory_descriptor(s, parent, walker);
    if (parent_fd < 0) {
        // Not to be picked again at once: it is tried again once a descriptor is released.
        if (!walker)
            s->descriptors.hold_workers();
        return -1;
    }
    // Kept from here, so that making room does not give it up.
    ++parent->busy;
    keep_descriptor(s, parent);
    if (!reserve_for_open(s, walker)) {
        release_busy(s, parent);
        return -1;
    }
    d->opened_from = parent;
    d->open_state.store(OPENING, std::memory_order_relaxed);
    return parent_fd;
}

namespace {

// An open that failed so found no directory by that name: it has gone or been replaced meanwhile
// (by a link, which O_NOFOLLOW refuses, or by a file).
bool has_gone(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

} // namespace

bool finish_open(State* s, Directory* d, int fd, int error, bool walker) {
    Directory* parent = d->opened_from;
    if (!open_finished(s, fd, error, walker)) {
        d->open_state.store(PENDING, std::memory_order_relaxed);
        release_busy(s, parent);
        return false;
    }
    if (d->owes_open) {
        d->owes_open = false;
        --parent->unopened;
    }
    if (fd >= 0) {
        d->fd = fd;
        d->open_state.store(OPENED, std::memory_order_release);
    } else {
        d->open_error = has_gone(error) ? 0 : error;
        d->open_state.store(FAILED, std::memory_order_release);
        s->work.unlink(&d->list_work);
    }
    release_busy(s, parent);
    s->walker_wait.wake();
    return true;
}

bool open_directory(State* s, Directory* d, Lock& lock) {
    for (unsigned tries = 1;; ++tries) {
        errno = 0;
        int parent_fd = begin_open(s, d, true);
        int error = errno;
        if (parent_fd < 0) {
            if (out_of_room(error) && room_may_come(s, tries)) {
                make_room(s, lock, tries);
                continue;
            }
            room_made_for_walker(s);
            if (d->owes_open) {
                d->owes_open = false;
                --d->parent->unopened;
                settle_descriptor(s, d->parent);
            }
            // Its parent could not be opened again to reach it: whatever it holds is out of
            // reach, gone or not.
            d->open_error = error ? error : EIO;
            d->open_state.store(FAILED, std::memory_order_relaxed);
            s->work.unlink(&d->list_work);
            return false;
        }
        lock.unlock();
        int fd = openat(parent_fd, d->name, LIST_FLAGS);
        error = errno;
        lock.lock();
        if (fd < 0 && out_of_room(error) && room_may_come(s, tries)) {
            // Back to PENDING, as before begin_open, until there is room.
            release_descriptor(s);
            d->open_state.store(PENDING, std::memory_order_relaxed);
            release_busy(s, d->opened_from);
            make_room(s, lock, tries);
            continue;
        }
        room_made_for_walker(s);
        if (fd >= 0)
            walker_opened(s);
        finish_open(s, d, fd, error, true);
        return fd >= 0;
    }
}

bool take_spare(State* s, Spare* spare, bool walker) {
    if (!spare->block && !walker && !s->windows.may_take(sizeof(Chunk) + CHUNK_BYTES))
        return false;
    for (std::size_t capacity = CHUNK_BYTES; !spare->block; capacity /= 2) {
        if (capacity < listing::LEAST_CHUNK_BYTES)
            capacity = listing::LEAST_CHUNK_BYTES;
        spare->block = std::malloc(sizeof(Chunk) + capacity);
        spare->capacity = capacity;
        // A worker that can't have a whole one leaves the memory to the walker.
        if (!spare->block && (!walker || capacity == listing::LEAST_CHUNK_BYTES))
            return false;
    }
    return true;
}

void settle_spare(Spare* spare) {
    if (spare->block && spare->capacity < CHUNK_BYTES) {
        std::free(spare->block);
        spare->block = nullptr;
    }
}

Chunk* make_chunk(Directory* d, Spare* spare, std::size_t used) {
    assert(used && used <= spare->capacity);
    char* block = static_cast<char*>(spare->block);
    std::size_t bytes = sizeof(Chunk) + spare->capacity;
    // A chunk that fills most of the spare keeps it; a smaller one is copied into a block of
    // its size, so that a window of small directories holds no more than they listed (and
    // when that block can't be had, it keeps the spare all the same).
    if (spare->capacity - used > spare->capacity / SPARE_SLACK_DIVISOR) {
        if (void* exact = std::malloc(sizeof(Chunk) + used)) {
            std::memcpy(static_cast<char*>(exact) + sizeof(Chunk), block + sizeof(Chunk), used);
            block = static_cast<char*>(exact);
            bytes = sizeof(Chunk) + used;
        }
    }
    if (block == spare->block)
        spare->block = nullptr;
    settle_spare(spare);
    auto* chunk = new (block) Chunk();
    chunk->directory = d;
    chunk->used = static_cast<std::uint32_t>(used);
    chunk->bytes = static_cast<std::uint32_t>(bytes);
    chunk->status_work.assign(Work::STATUS, nullptr, chunk);
    chunk->children_work.assign(Work::CHILDREN, nullptr, chunk);
    return chunk;
}

ChunkRead read_chunk(State* s, Directory* d, int fd, Spare* spare, bool walker) {
    ChunkRead read;
    if (!take_spare(s, spare, walker)) {
        read.ended = walker; // for a worker, the listing is left where it is
        read.error = ENOMEM;
        read.resume = d->resume;
        return read;
    }
    char* block = static_cast<char*>(spare->block);
    std::size_t used =
        listing::read_records(fd, block + sizeof(Chunk), spare->capacity, &read.ended, &read.error);
    // Where to go on should the descriptor be given up before the next chunk is read.
    read.resume = read.ended ? -1 : lseek(fd, 0, SEEK_CUR);
    if (!used) {
        settle_spare(spare);
        return read;
    }
    Chunk* chunk = make_chunk(d, spare, used);
    char* records = chunk->records();
    listing::prepare_records(records, used, &chunk->ranges);
    if (chunk->ranges.count == 1) {
        // No other thread could share it: read its statuses before anyone sees it.
        listing::read_statuses(fd, records, 0, chunk->used);
        chunk->entered = listing::mark_entered(records, used, s->enters, d->path_length);
    } else {
        chunk->pending.store(chunk->ranges.count + 1, std::memory_order_relaxed);
    }
    read.chunk = chunk;
    return read;
}

void publish_chunk(State* s, Directory* d, const ChunkRead& read, Lock& lock) {
    Chunk* chunk = read.chunk;
    bool statuses_read = chunk && chunk->ranges.count == 1;
    d->resume = read.resume;
    if (chunk) {
        if (d->last_chunk)
            d->last_chunk->next.store(chunk, std::memory_order_release);
        else
            d->first_chunk.store(chunk, std::memory_order_release);
        d->last_chunk = chunk;
        ++d->unready_chunks;
        s->descriptors.chunk_unready();
        s->windows.chunk_held(chunk->bytes);
        // A chunk read whole with no subdirectory to enter has no work to offer. Linking its
        // CHILDREN work only to unlink it would cost a search of the offer list, which passes
        // over the directories being listed: on a cold walk, 18 works on average.
        if (!d->dropped) {
            if (!statuses_read)
                s->work.link_before(&chunk->status_work, &d->list_work);
            if (!statuses_read || chunk->entered)
                s->work.link_before(&chunk->children_work, &d->list_work);
        }
    }
    if (read.ended) {
        d->listing_error = read.error;
        d->ended.store(true, std::memory_order_release);
        s->work.unlink(&d->list_work);
    }
    end_listing(s, d);
    if (statuses_read)
        chunk_ready(s, chunk);
    if (!d->dropped)
        s->pool.wake((chunk && !statuses_read ? chunk->ranges.count - 1 : 0) + !read.ended);
    if (chunk && !statuses_read) {
        int fd = d->fd;
        lock.unlock();
        read_status_ranges(s, chunk, fd);
        lock.lock();
    }
}

void short_of_memory(State* s) {
    s->windows.short_of_memory();
    s->pool.stop_starting();
}

void list_chunk(State* s, Directory* d, Spare* spare, Lock& lock, bool walker) {
    if (s->source) {
        list_by_path(s, d, spare, lock, walker);
        return;
    }
    errno = 0;
    int fd = directory_descriptor(s, d, walker);
    int error = errno;
    for (unsigned tries = 1; walker && fd == -1 && out_of_room(error) && room_may_come(s, tries);
         ++tries) {
        make_room(s, lock, tries);
        errno = 0;
        fd = directory_descriptor(s, d, walker);
        error = errno;
    }
    if (walker)
        room_made_for_walker(s);
    if (fd == NO_ROOM) {
        s->descriptors.hold_workers();
        end_listing(s, d);
        return;
    }
    if (fd < 0) {
        // It can't be read on: its listing ends here, and what it still held is out of reach
        // whether it has gone or was only renamed.
        ChunkRead ends;
        ends.ended = true;
        ends.error = error ? error : EIO;
        publish_chunk(s, d, ends, lock);
        return;
    }
    lock.unlock();
    ChunkRead read = read_chunk(s, d, fd, spare, walker);
    lock.lock();
    if (!read.chunk && !read.ended) {
        // A worker without memory read nothing: the walker, which may have seen it listing, is
        // woken (by end_listing) to read it itself.
        short_of_memory(s);
        end_listing(s, d);
        return;
    }
    publish_chunk(s, d, read, lock);
}

namespace {

// A thread that others kept from a processor is as slow as one that waits on the disk, so an open
// counts as waiting on the disk only when the thread slept in it.
long times_slept() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

} // namespace

void open_and_list(State* s, Directory* d, Spare* spare, Lock& lock) {
    int parent_fd = begin_open(s, d, false);
    if (parent_fd < 0) {
        end_listing(s, d);
        return;
    }
    bool watch = s->pool.watches_open();
    lock.unlock();
    long slept = watch ? times_slept() : 0;
    auto started = std::chrono::steady_clock::now();
    int fd = openat(parent_fd, d->name, LIST_FLAGS);
    int error = errno;
    ChunkRead read;
    if (fd >= 0)
        read = read_chunk(s, d, fd, spare, false);
    bool slow =
        watch && std::chrono::steady_clock::now() - started >= SLOW_OPEN && times_slept() != slept;
    lock.lock();
    if (watch)
        s->pool.note_open(slow);
    if (finish_open(s, d, fd, error, false) && fd >= 0) {
        if (read.chunk || read.ended) {
            publish_chunk(s, d, read, lock);
            return;
        }
        // Opened, but with no memory to read into: listed later.
        short_of_memory(s);
    }
    end_listing(s, d);
}

bool statuses_left(const Chunk* chunk) {
    return chunk->pending.load(std::memory_order_relaxed) &&
           chunk->claimed.load(std::memory_order_relaxed) < chunk->ranges.count;
}

bool join_statuses(Chunk* chunk) {
    // Checking the ranges and then counting oneself in would race with the last thread
    // leaving: count in only while the chunk is not done.
    unsigned pending = chunk->pending.load(std::memory_order_relaxed);
    do {
        if (!pending || chunk->claimed.load(std::memory_order_relaxed) >= chunk->ranges.count)
            return false;
    } while (
        !chunk->pending.compare_exchange_weak(pending, pending + 1, std::memory_order_relaxed));
    return true;
}

void read_status_ranges(State* s, Chunk* chunk, int fd) {
    for (;;) {
        unsigned range = chunk->claimed.fetch_add(1, std::memory_order_relaxed);
        bool took = range < chunk->ranges.count;
        if (took)
            listing::read_statuses(fd, chunk->records(), chunk->ranges.start[range],
                                   chunk->ranges.start[range + 1]);
        // A range done, or this thread leaving: the last of all makes the chunk ready.
        if (chunk->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            complete_chunk(s, chunk);
            return;
        }
        if (!took)
            return;
    }
}

} // namespace read_ahead
