// Opening directories, reading their chunks and the chunks' statuses, and making what was read
// visible to the walker (see "Publication" in state.h). Under the lock unless it says otherwise.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "platform/read_ahead/read_ahead.h"
#include "platform/read_ahead/spinning_mutex.h"

namespace read_ahead {

struct Chunk;
struct Spare;

// Prepares to open a PENDING directory: its parent's descriptor, or -1 (for a worker: none
// to spare now; for the walker: the parent can't be reached). The directory is then OPENING.
int begin_open(ReadAhead::State* s, ReadAhead::Directory* d, bool walker);
// Records what openat gave; false when a worker should leave it PENDING for later.
bool finish_open(ReadAhead::State* s, ReadAhead::Directory* d, int fd, int error, bool walker);
// Opens a PENDING directory for the walker, unlocking around openat.
bool open_directory(ReadAhead::State* s, ReadAhead::Directory* d, Lock& lock);
// Gives the thread a spare if it has none: for a worker, of CHUNK_BYTES (as memory allows); for
// the walker, a smaller one when that can't be had, down to LEAST_CHUNK_BYTES. Without the lock.
bool take_spare(ReadAhead::State* s, Spare* spare, bool walker);

// A smaller spare than a whole chunk is not kept: the next read tries for a whole one again.
// Without the lock.
void settle_spare(Spare* spare);
// Makes the chunk of the `used` bytes of records read into the thread's spare, keeping the spare
// or copying them out of it. Without the lock.
Chunk* make_chunk(ReadAhead::Directory* d, Spare* spare, std::size_t used);

// What read_chunk read: the chunk, or null when the listing gave nothing more; whether the
// listing has ended, and why when it ended early; where it goes on. Null, not ended, with
// ENOMEM: a worker got no spare and read nothing; or, from a path source, with `lost`: a
// worker's connection was lost.
struct ChunkRead {
    Chunk* chunk = nullptr;
    bool ended = false;
    bool lost = false;
    int error = 0;
    off_t resume = -1;
};
// Without the lock, with the directory `listing`: reads the next chunk of the open directory
// into the thread's spare, and when it is small its statuses too.
ChunkRead read_chunk(ReadAhead::State* s, ReadAhead::Directory* d, int fd, Spare* spare,
                     bool walker);
// Links what read_chunk gave to the directory, which the caller marked listing and busy, ending
// its listing if it ended; then reads its statuses with any helpers, unlocking meanwhile.
void publish_chunk(ReadAhead::State* s, ReadAhead::Directory* d, const ChunkRead& read, Lock& lock);
// A worker could not get memory for a chunk (see "Memory" in state.h).
void short_of_memory(ReadAhead::State* s);
// Reads the next chunk of the open directory, as read_chunk then publish_chunk; opens it again
// first if its descriptor was given up. For a worker with no descriptor or memory to spare it
// reads nothing and leaves the directory to be listed later.
void list_chunk(ReadAhead::State* s, ReadAhead::Directory* d, Spare* spare, Lock& lock,
                bool walker);
// For a worker: opens a PENDING directory and reads its first chunk in one stretch without
// the lock. Leaves it PENDING when there is no descriptor to spare, and unlisted when there is
// no memory.
void open_and_list(ReadAhead::State* s, ReadAhead::Directory* d, Spare* spare, Lock& lock);
// Counts the caller in as a thread taking status ranges of the chunk, when some are left.
// Without the lock.
bool join_statuses(Chunk* chunk);
// Whether status ranges of the chunk are left for a thread to take, as join_statuses finds.
bool statuses_left(const Chunk* chunk);
// Without the lock: takes status ranges of the chunk until none is left; the caller was
// counted in, by join_statuses or as the reader of the chunk.
void read_status_ranges(ReadAhead::State* s, Chunk* chunk, int fd);

} // namespace read_ahead
