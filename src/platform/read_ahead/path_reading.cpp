#include "platform/read_ahead/path_reading.h"

#include <cerrno>
#include <cstring>

#include "platform/read_ahead/listing_chunk.h"
#include "platform/read_ahead/reading.h"
#include "platform/read_ahead/scheduler.h"
#include "platform/read_ahead/state.h"

namespace read_ahead {

using Directory = ReadAhead::Directory;
using State = ReadAhead::State;

namespace {

// A walker whose connection is lost connects again this many times for one read: once is
// enough for a connection's process that died, and a server that is gone refuses at once.
constexpr unsigned WALKER_RECONNECTS = 1;

// FNV-1a: a name given last, to know it again in a listing begun anew.
std::uint64_t name_hash(const char* name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (; *name; ++name)
        hash = (hash ^ static_cast<unsigned char>(*name)) * 1099511628211ull;
    return hash;
}

// The connection's next records after the `used` bytes of them in buffer, until it is nearly full
// or the listing has ended: 0, or why the listing failed.
int fill(PathReader* reader, char* buffer, std::size_t capacity, std::size_t* used) {
    while (!reader->ended && capacity - *used >= LEAST_RECORDS_BYTES) {
        bool ended = false;
        int error = 0;
        std::size_t got =
            reader->connection->read(buffer + *used, capacity - *used, &ended, &error);
        *used += got;
        if (!got && !ended) {
            ended = true; // a source that gives nothing and goes on would never end
            error = EIO;
        }
        if (ended) {
            reader->ended = true;
            return error;
        }
    }
    return 0;
}

// Begins the listing again and passes over the `at` records given of it already, the last of
// which must be the name whose hash is `check`; what follows them is left in buffer. 0, or why
// it can't go on: ESTALE when the listing has changed there.
int begin_at(PathReader* reader, std::uint64_t serial, std::uint64_t at, std::uint64_t check,
             char* buffer, std::size_t capacity, std::size_t* used) {
    reader->held = 0;
    reader->ended = false;
    *used = 0;
    if (int error = reader->connection->begin(reader->path))
        return error;
    reader->held = serial;
    std::uint64_t passed = 0;
    while (passed < at) {
        if (reader->ended)
            return ESTALE; // fewer records than were given
        std::size_t got = 0;
        if (int error = fill(reader, buffer, capacity, &got))
            return error;
        std::size_t offset = 0;
        while (offset < got && passed < at) {
            const char* record = buffer + offset;
            offset += listing::record_length(record);
            if (++passed == at && name_hash(listing::record_name(record)) != check)
                return ESTALE;
        }
        std::memmove(buffer, buffer + offset, got - offset);
        *used = got - offset;
    }
    return 0;
}

// Without the lock: the directory's next chunk, from record `at` on, on the thread's connection;
// *check becomes the hash of its last name.
ChunkRead read_by_path(State* s, Directory* d, PathReader* reader, Spare* spare, bool walker,
                       bool held, std::uint64_t serial, std::uint64_t at, std::uint64_t* check) {
    ChunkRead read;
    read.resume = static_cast<off_t>(at);
    if (!take_spare(s, spare, walker)) {
        read.ended = walker; // for a worker, the listing is left where it is
        read.error = ENOMEM;
        return read;
    }
    char* records = static_cast<char*>(spare->block) + sizeof(Chunk);
    std::size_t used = 0;
    int error = 0;
    for (unsigned reconnects = 0;; ++reconnects) {
        if (!reader->connection && !(reader->connection = s->source->connect())) {
            error = errno ? errno : ECONNREFUSED;
            break;
        }
        error = held ? 0 : begin_at(reader, serial, at, *check, records, spare->capacity, &used);
        if (!error)
            error = fill(reader, records, spare->capacity, &used);
        if (!error || !reader->connection->lost())
            break;
        // The connection is gone; what it gave before is kept, and the listing goes on after it
        // on another.
        reader->connection.reset();
        reader->held = 0;
        held = false;
        read.lost = !walker;
        if (used || !walker) {
            reader->ended = false;
            error = 0;
            break;
        }
        if (reconnects == WALKER_RECONNECTS)
            break;
        errno = 0;
    }
    if (error)
        reader->ended = true;
    read.ended = reader->ended;
    read.error = error;
    std::uint64_t count = 0;
    const char* last = nullptr;
    for (std::size_t offset = 0; offset < used;
         offset += listing::record_length(records + offset)) {
        last = records + offset;
        ++count;
    }
    reader->position = at + count;
    if (reader->ended)
        reader->held = 0; // nothing left to go on with
    read.resume = static_cast<off_t>(at + count);
    if (!used) {
        settle_spare(spare);
        return read;
    }
    *check = name_hash(listing::record_name(last));
    Chunk* chunk = make_chunk(d, spare, used);
    chunk->ranges.count = 1; // there are no statuses to read: ready once linked
    chunk->entered = listing::mark_entered(chunk->records(), used, s->enters, d->path_length);
    read.chunk = chunk;
    return read;
}

} // namespace

bool build_path(const Directory* d, PathReader* reader) {
    std::size_t length = 0;
    for (const Directory* at = d; at; at = at->parent)
        length += std::strlen(at->name) + (at->parent ? 1 : 0);
    if (length >= PATH_BYTES)
        return false;
    char* end = reader->path + length;
    *end = 0;
    for (const Directory* at = d; at; at = at->parent) {
        std::size_t name = std::strlen(at->name);
        end -= name;
        std::memcpy(end, at->name, name);
        if (at->parent)
            *--end = '/';
    }
    // Below the drive's root, whose path is empty, a path starts with the first name.
    if (end != reader->path)
        std::memmove(reader->path, end, std::strlen(end) + 1);
    return true;
}

void list_by_path(State* s, Directory* d, Spare* spare, Lock& lock, bool walker) {
    PathReader* reader = spare->reader;
    for (;;) {
        auto at = static_cast<std::uint64_t>(d->resume);
        bool held = reader->connection && reader->held == d->serial && reader->position == at;
        if (!held && !build_path(d, reader)) {
            ChunkRead ends;
            ends.ended = true;
            ends.error = ENAMETOOLONG;
            publish_chunk(s, d, ends, lock);
            return;
        }
        std::uint64_t serial = d->serial;
        std::uint64_t check = d->resume_check;
        lock.unlock();
        ChunkRead read = read_by_path(s, d, reader, spare, walker, held, serial, at, &check);
        lock.lock();
        if (!read.chunk && !read.ended) {
            // A worker without memory or without its connection read nothing more; the walker,
            // which may have seen it listing, is woken (by end_listing) to read it itself.
            if (!read.lost)
                short_of_memory(s);
            end_listing(s, d);
            return;
        }
        d->resume_check = check;
        publish_chunk(s, d, read, lock);
        // Reads on while its connection holds the listing, which another thread would begin again.
        if (read.ended || read.lost || d->dropped || !s->windows.byte_room())
            return;
        d->listing = true;
        s->work.withdraw(&d->list_work);
    }
}

} // namespace read_ahead
