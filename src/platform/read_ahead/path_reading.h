// Listing a path source's directories on each thread's own connection (see "Paths" in state.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/read_ahead/path_source.h"
#include "platform/read_ahead/read_ahead.h"
#include "platform/read_ahead/spinning_mutex.h"

namespace read_ahead {

struct Spare;

// The longest path built for a directory: a root's path and the names below it that a walk
// reaches.
constexpr std::size_t PATH_BYTES = 1024;

// A thread's connection and the listing it holds, known by its directory's serial and the
// records given of it so far; written only by its thread.
struct PathReader {
    std::unique_ptr<PathConnection> connection;
    std::uint64_t held = 0; // 0: none
    std::uint64_t position = 0;
    bool ended = false; // the held listing has given its last record
    char path[PATH_BYTES];
};

// Puts the directory's path from the drive's root in the reader's path; false when it is longer
// than PATH_BYTES.
bool build_path(const ReadAhead::Directory* d, PathReader* reader);

// With the directory `listing` and busy (list_directory began it): reads its next chunk on the
// thread's connection, and then on in its listing while the byte window has room, publishing
// each. A worker whose connection is lost leaves the listing where it was, without it.
void list_by_path(ReadAhead::State* s, ReadAhead::Directory* d, Spare* spare, Lock& lock,
                  bool walker);

} // namespace read_ahead
