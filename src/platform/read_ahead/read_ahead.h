// Reads a directory walk ahead of the walker on a pool of threads, in the order in which the
// walker will ask, and answers the walker from what was read.
//
// The walker is one thread and goes depth first: open_root(R), then next(R) for each entry; for
// a directory entry it may open_child(R), walk that child wholly (next, nested open_child) and
// close() it before it calls next(R) again; at the end close(R). Several roots may be walked one
// after another with the same ReadAhead.
//
// Workers open the subdirectories that the walk will enter (as Enters says), each relative to
// its parent's descriptor, read their listings with getdents64 and the status (lstat) of every
// entry that is not known to be a directory. For a tree that does not change meanwhile the
// walker sees exactly the entries, in exactly the order, that reading inline gives, whatever
// the number of workers; an entry that vanishes meanwhile is passed over, one that changes is
// given with the size read. Links are never followed: a link is an entry of its own size.
//
// With no workers, or when no thread can be started, everything is read inline on the walker's
// thread when it asks. Memory and descriptors are bounded: see state.h. Memory or
// a thread that can't be had makes the read-ahead do less, never the walk shorter: only when
// the walker's own read can't get memory does a listing end early, and failure() says so.
//
// A ReadAhead made with a PathSource (path_source.h) reads that source's listings instead, each
// directory by its path from the drive's root, on a connection of each thread's own, in the
// same order and under the same bounds; there are no descriptors and no statuses. A connection
// that can't be had, or is lost, makes it read on fewer; a directory is left out in part only
// when the walker's own connection can't read it, and failure() says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace read_ahead {
class PathSource;
}

struct ListedEntry {
    std::int64_t size; // 0 for a directory
    bool is_directory;
    unsigned char length;
    // The DOS attributes a path source gave (ENTRY_READONLY and the others, path_source.h);
    // 0 from the host, whose walks read none.
    unsigned char attributes;
    const char* name; // terminated; valid until the next call on its directory
};

class ReadAhead {
  public:
    // Whether the walk will enter the subdirectory `name` (name_length bytes) of a directory
    // whose walk path is parent_length bytes long. Only what this admits is read ahead.
    using Enters = bool (*)(const char* name, std::size_t name_length, std::size_t parent_length);
    // Starts a thread as pthread_create does with default attributes.
    using StartThread = int (*)(pthread_t* thread, void* (*run)(void*), void* argument);

    // Starts up to `workers` threads, at most 64 (null start: pthread_create; another is the
    // tests' seam for threads that can't be had); those that fail to start are done without.
    // With none, everything is read inline on the caller's thread.
    ReadAhead(unsigned workers, Enters enters, StartThread start = nullptr);
    // Reads the source's listings, with up to `workers` threads, each connected to it when it
    // starts; the walker connects when it first reads. The source outlives the ReadAhead.
    ReadAhead(read_ahead::PathSource* source, unsigned workers, Enters enters,
              StartThread start = nullptr);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    struct Directory;
    struct State;

    // The root of one walk: fd is open O_RDONLY|O_DIRECTORY and is taken over; path_length is
    // the length of the root's walk path, as Enters is given it. Null when out of memory.
    Directory* open_root(int fd, std::size_t path_length);
    // For a path source: the root at path from the drive's root ('/' between names, "" for the
    // drive's root, at most 255 bytes). Null when out of memory or the path is longer.
    Directory* open_root(const char* path, std::size_t path_length);
    // The subdirectory named by the entry that next(parent) yielded last, at most once for
    // that entry. Null when that entry is not a directory or can't be opened; *error (when
    // given) is then 0 when it is not a directory or has gone or been replaced meanwhile
    // (ENOENT, ENOTDIR, ELOOP: a link), else why it couldn't be opened: EACCES, an errno of
    // its parent that couldn't be opened again to reach it, or EMFILE, ENFILE or ENOMEM once
    // waiting for descriptors came to nothing (ENOMEM too when its memory can't be had). Read
    // ahead when Enters admitted it, else opened now relative to the parent's descriptor. From
    // a path source there is nothing to open: what can't be listed is said by failure().
    Directory* open_child(Directory* parent, int* error = nullptr);
    // The next entry, in the file system's order; entries whose status can't be read are passed
    // over. False at the end and after a read failure.
    bool next(Directory* directory, const ListedEntry** entry);
    // Once next() has returned false: 0, or the errno of the first failure that left entries of
    // the directory out of what next() gave. That is a read of its listing that failed (EIO for
    // records the kernel gave malformed), its descriptor given up and not to be opened again
    // (even for ENOENT: renamed, its entries are still there), memory for the walker's own read
    // (ENOMEM), or an entry's status that couldn't be read but for the entry having gone
    // (ENOENT): EACCES in a directory that may be read but not searched. From a path source: why
    // its listing couldn't be begun or read (ENOENT when it had gone), or ESTALE when a listing
    // begun again did not go on where it had been left.
    int failure(const Directory* directory) const;
    // Ends the directory; what was read ahead below it and never opened is dropped. Once a
    // root is closed, no descriptor or memory of its walk is held any longer.
    void close(Directory* directory);

    // Threads that started, for tests and the benchmark.
    unsigned workers() const;

  private:
    State* state;
};

// Workers for this machine: from the processors this process may run on; 0 on one processor.
unsigned default_read_ahead_workers();
// Workers for a path source: MOST_CONNECTIONS with the walker's, whatever the processors, since
// they wait on its server.
unsigned default_path_workers();

// Descriptors the process can open now, up to `most` (at most 64), counted by opening them.
unsigned openable_descriptors(unsigned most);
