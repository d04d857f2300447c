// Picking and running work in the work list's order, and the directories' lifetimes (see
// "Order", "Window" and "Lifetime" in state.h). Under the lock unless it says otherwise.
#pragma once

#include "platform/read_ahead/read_ahead.h"
#include "platform/read_ahead/spinning_mutex.h"

namespace read_ahead {

struct Chunk;
struct FreedChunk;
struct Spare;
class Work;

// Work held back by a window may run now.
void room_made(ReadAhead::State* s);
// A thread ends reading the directory's next chunk (list_directory began it): its LIST work,
// not offered meanwhile, is offered again, and the walker is woken, since what it waits for in
// a listing (its next chunk, its end, or the listing left to it) comes with that.
void end_listing(ReadAhead::State* s, ReadAhead::Directory* d);
ReadAhead::Directory* make_directory(ReadAhead::State* s, ReadAhead::Directory* parent,
                                     char* record, bool entered);
// Makes a root of a walk, open on fd; null when out of memory.
ReadAhead::Directory* make_root(ReadAhead::State* s, int fd, std::size_t path_length);
// Makes a root of a path source's walk, named by its path; null when out of memory or the path
// doesn't fit a name.
ReadAhead::Directory* make_path_root(ReadAhead::State* s, const char* path,
                                     std::size_t path_length);
// Makes the directory of the walker's entry in the chunk, first in the work list.
ReadAhead::Directory* start_for_walker(ReadAhead::State* s, ReadAhead::Directory* parent,
                                       Chunk* chunk, char* record);
void release_busy(ReadAhead::State* s, ReadAhead::Directory* d);
void drop_directory(ReadAhead::State* s, ReadAhead::Directory* d);
// The walker has passed every entry of the chunk.
void consume_chunk(ReadAhead::State* s, ReadAhead::Directory* d, Chunk* chunk);
// Frees a chunk that holds no subdirectory; without the lock.
void free_plain_chunk(ReadAhead::State* s, Chunk* chunk);
// The memory of the chunks freed under the lock, to give back once it is let go.
FreedChunk* take_freed_chunks(ReadAhead::State* s);
// Without the lock.
void give_back(FreedChunk* freed);
// Reads the directory's next chunk, opening it first if it is a worker's and PENDING (see
// list_chunk and open_and_list), with the directory marked listing and busy meanwhile.
void list_directory(ReadAhead::State* s, ReadAhead::Directory* d, Spare* spare, Lock& lock,
                    bool walker);
// The first work a worker may run, or null; for STATUS work the worker is counted in.
Work* pick_work(ReadAhead::State* s);
// Runs picked work with the thread's spare, unlocking around system calls; returns locked.
void run_work(ReadAhead::State* s, Work* work, Spare* spare, Lock& lock);

} // namespace read_ahead
