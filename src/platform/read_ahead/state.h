// The shared state of a ReadAhead, by concern: the work list and its order (WorkList,
// work_list.cpp, and the scheduling and lifetimes in scheduler.cpp), the windows (Windows,
// windows.cpp), the descriptors (Descriptors, descriptors.cpp), the pool of threads (WorkerPool,
// worker_pool.cpp) and the walker's wait (WalkerWait, walker_wait.cpp); the directories and
// their chunks, read and published by reading.cpp. Each type keeps its fields to itself, and
// everything is changed under State::lock unless it says otherwise. In debug builds,
// check_state (state_check.cpp) asserts the invariants below wherever a thread lets the lock go
// after its work, and at the end of each walk.
//
// Order. The work list holds every piece of work still to do, in the order in which the walker
// will need its result: depth-first preorder. A directory's LIST work stands where its next
// chunk is needed; a chunk just read is put before it as its STATUS work (statuses to read)
// and its CHILDREN work (subdirectories to start), and a child started from CHILDREN is put
// before that. Work that is taken stays in place until it is done, so what it adds lands where
// it belongs. Workers take the first work that they may run, so one worker reads in exactly
// the walker's order; the walker's own inline reads go first of all. While a worker reads what
// the walker needs next, the walker runs the first work on offer itself, as a worker would,
// unless the walk is seen to wait on the disk (where one piece may take milliseconds): on a
// few processors the workers are behind, and its processor would otherwise stand idle. The work
// that is offered (all but the LIST work of directories being listed, which would otherwise be
// passed over on every pick while their reads wait on the disk) is also linked, in the same order,
// in the offer list, which is where workers look.
//
// Window. At most directory_window directories exist (the walker's own path excepted: it may go
// beyond), and workers list no new chunk while byte_window bytes of chunks are unconsumed: at
// most DIRECTORY_WINDOW and BYTE_WINDOW, less under a memory limit or once memory ran short. A
// directory is only made when a worker or the walker starts it, never for a whole chunk of
// subdirectories at once. Nothing held back by a window can stall the walker: what it needs and
// no one has started, it reads itself.
//
// Memory. Under an address-space or data limit, the workers' stacks and the windows keep to a
// share (1 / MEMORY_SHARE) of what the limit left at the start, and a worker starts, or takes a
// spare, only while that is at most a share of what the limit leaves then: the lister, whose
// memory grows with the depth of its walk, keeps the rest. A thread reads a chunk into a block
// it got before the read (its spare), so that what the kernel gave is never lost for want of
// memory. A worker that can't get one reads nothing: the listing is left where it was,
// byte_window is lowered to half of what is held (what the walker frees then stays free for the
// rest of the program) and no more workers are started. The walker takes smaller blocks down to
// LEAST_CHUNK_BYTES; only when even that can't be had does its listing end, with ENOMEM as its
// failure. A directory that can't be made is left for the walker to open (by a worker), or
// fails open_child with ENOMEM (for the walker).
//
// Publication. The walker reads a chunk without the lock once `ready` is set (release): all
// its records are then final but for their child pointers, which are atomic. A thread counts
// itself in to a chunk's statuses (`pending`) only while the chunk is not done, so the one
// that brings the count to 0 is the only one to make it ready. A chunk is linked to its
// directory (release) before it is ready. `ended` is set (release) after the last chunk is
// linked, and after listing_error. A directory is handed to the walker without the lock once
// its open_state is OPENED (release); open_error is set before it is FAILED. A thread reads a
// listing's next chunk without the lock only while it has the directory `listing`, which keeps
// every other thread from its descriptor and its position (`resume`, set under the lock once
// the read is done).
//
// Descriptors. A directory holds its descriptor while it may still be read (not ended), while
// one of its chunks has statuses to read, and while one of the subdirectories that the walk
// enters is still to be opened relative to it; then it is closed. Workers open a descriptor
// only while fewer than worker_fd_limit are held; the walker up to fd_limit, and past it when
// nothing can be given up (openat then decides: the walker passes over a directory only when
// the system refuses it, never for the count, which workers hold briefly). At the limit, the
// descriptor of a directory that no one is using and that has no statuses to read is given up
// (least recently used first): one only waiting for a subdirectory to be opened, or one whose
// listing has not ended, which is opened again where it left off. Either is opened again
// relative to its parent when it is needed; a root is never given up. Both limits stay below
// RLIMIT_NOFILE. A descriptor that is done with is queued under the lock and closed by a worker
// once it has let the lock go, since a close of a directory takes microseconds in the kernel that
// every other thread would wait out. Queued ones count as open until they are closed, and they are
// queued only while the workers' limit is far off, so a tight limit closes at once; at the limit a
// queued one is closed first. A walk ends with none queued or being closed. When the system
// refuses the walker an open for want of descriptors while others may come back (held until a
// chunk's statuses are read, queued, or free to give up), it makes room and tries again.
//
// Lifetime. Only the walker's thread drops directories: when it closes one, when it passes a
// chunk (the children of its entries that it did not open), when a child can't be opened. A
// close waits for the lock only for a root; otherwise, when the lock is taken, the directory is
// queued and dropped (children first) the next time the walker holds the lock, before anything
// else. A directory that a worker is busy with is only marked dropped and freed by the last
// worker to leave it; closing a root waits for those, so a walk ends holding nothing. A chunk
// is freed by the walker once consumed (without the lock when nothing below it was opened), or
// with its directory. A freed directory's memory is kept for the next one made, up to as many
// as the directory window (DirectoryMemory), and given back when the ReadAhead ends. A chunk
// freed under the lock is only listed (freed_chunks), and the walker gives its memory back once
// it has let the lock go: the C library's free takes a lock of its own, and on a cold walk a
// thread that waited for it while holding ours kept every other waiting. Under a memory limit
// it is given back at once, so that the walker's own next read may have it.
//
// Wake-ups. Workers are woken one per new piece of work, and after being held back by a window
// only once a batch of room is free; those the walker asks for while a worker runs are made by
// the workers. The walker waits for what it needs, and what makes that hold wakes it: in a
// listing, the next chunk ready or with statuses to take, the listing's end, or the listing left
// to it (end_listing, chunk_ready); a directory's open done or left to it (finish_open,
// end_listing); at the end of a walk, what it dropped freed and the queued descriptors closed
// (free_directory, close_queued); a descriptor that may come back, for a moment at most
// (settle_descriptor, close_queued). Any wake-up ends its wait, so that it may run work on offer
// meanwhile. Why the lock's waiters spin, and the walker's wake-ups of workers are left to
// workers, rather than all waiting and waking alike: docs/read-ahead.md, "Ways to wait and wake".
//
// Paths. With a path source (path_source.h) a directory is reached by its path from the drive's
// root, built under the lock from the names of its parents (the root's name is its path), and it
// is OPENED from when it is made: there is nothing to open, no descriptor (fd stays -1, and none
// is counted) and no statuses (a chunk is ready once linked, so there is no STATUS work). Each
// thread has a connection of its own (PathReader, path_reading.cpp), which holds the listing it
// began until it begins another: a thread that lists a chunk reads on in that listing while the
// byte window has room; a listing taken up again by a thread that no longer holds it, or by
// another, is begun again and goes on after the records given so far (resume), once the last of
// them is seen to be the one given (resume_check), else it ends with ESTALE. A worker whose
// connection can't be had or is lost leaves what it was reading where it was and ends, and no
// more are started; the walker connects again, and a directory it then can't read ends with why.
//
// Threads. One worker starts with the ReadAhead, so that a walk of a few directories costs one
// thread. When more work is offered than there are workers not running work, more are asked for, up
// to one a processor but one, and up to all once the walk is seen to wait on the disk; a worker at
// the top of its loop starts one of them with the lock let go, so that they start as a tree and the
// walker never waits for a thread to start. Once one fails to start, or a worker can't get memory
// for a chunk, no more are asked for. The ReadAhead ends only once no worker is starting another.
// Workers run as batch threads, and one that starts on the walker's processor moves off it once
// (worker_pool.cpp says why).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/read_ahead/descriptors.h"
#include "platform/read_ahead/directory_memory.h"
#include "platform/read_ahead/limits.h"
#include "platform/read_ahead/listing_chunk.h"
#include "platform/read_ahead/read_ahead.h"
#include "platform/read_ahead/spinning_mutex.h"
#include "platform/read_ahead/walker_wait.h"
#include "platform/read_ahead/windows.h"
#include "platform/read_ahead/work_list.h"
#include "platform/read_ahead/worker_pool.h"

namespace read_ahead {

// A thread's block to read a chunk into, with room for the Chunk before the records: it becomes
// the chunk when the records fill most of it, else they are copied into a block of their size.
// A thread gets another before its next read.
struct PathReader;

struct Spare {
    void* block = nullptr;
    std::size_t capacity = 0;     // for records
    PathReader* reader = nullptr; // the thread's connection, for a path source
};

// A chunk whose memory is to be given back.
struct FreedChunk {
    FreedChunk* next;
};

struct alignas(8) Chunk {
    std::atomic<Chunk*> next{nullptr};
    std::atomic<bool> ready{false};
    std::atomic<unsigned> claimed{0}; // status ranges taken
    // Ranges not yet done, plus threads taking ranges: the thread that brings it to 0 makes
    // the chunk ready, so no thread is still at it once it is ready.
    std::atomic<unsigned> pending{0};
    ReadAhead::Directory* directory;
    std::uint32_t used;
    std::uint32_t bytes;          // of its block, as the byte window counts it
    std::uint32_t child_scan = 0; // records before this have been started or passed over
    unsigned entered = 0;         // records the walk will enter, known once ready
    bool walker_children = false; // the walker opened a subdirectory that is not entered
    Work status_work;
    Work children_work;
    listing::Ranges ranges;

    char* records() { return reinterpret_cast<char*>(this + 1); }
};

enum OpenState : unsigned char { PENDING, OPENING, OPENED, FAILED };

} // namespace read_ahead

struct ReadAhead::Directory {
    Directory* parent;       // null for a root, and once dropped
    char* record;            // its entry in the parent's chunk; null for a root, and once dropped
    std::size_t path_length; // as Enters is given it
    bool owes_open;          // counted in the parent's unopened until it is opened
    bool is_root;
    char name[256];

    // Laid out as a pick reads them (open_state, fd, listing), then by concern: its opening and
    // listing (reading.cpp), its descriptor (descriptors.cpp), its lifetime (scheduler.cpp).
    std::atomic<read_ahead::OpenState> open_state{read_ahead::PENDING};
    // Once FAILED, what open_child says: 0 when it had gone or been replaced, else the errno.
    int open_error = 0;
    // Once ended, the errno of a read that ended its listing early; 0 at its end.
    int listing_error = 0;
    Directory* opened_from = nullptr; // the parent while it is being opened
    int fd = -1;
    // Where its listing goes on, for a descriptor given up before the listing ended; -1 when
    // the position can't be had, and the descriptor is then kept.
    off_t resume = -1;
    bool listing = false; // a thread is reading its next chunk
    std::atomic<bool> ended{false};
    std::atomic<read_ahead::Chunk*> first_chunk{nullptr};
    read_ahead::Chunk* last_chunk = nullptr;
    unsigned unready_chunks = 0;
    unsigned unopened = 0; // subdirectories the walk enters, still to be opened
    unsigned busy = 0;     // workers using it
    bool dropped = false;
    read_ahead::Work list_work;
    // Descriptors that may be given up, least recently used first.
    Directory* idle_prev = nullptr;
    Directory* idle_next = nullptr;
    bool idle = false;

    // The walker's own (read_ahead.cpp): written only on its thread, and read by another only
    // to free the directory once the walker has dropped it (under the lock, so after its last
    // write).
    bool reading_started = false;
    read_ahead::Chunk* reading = nullptr;
    Directory* closed_next = nullptr;
    std::uint32_t at = 0;
    char* last = nullptr;
    int failure = 0; // the first that left entries out of what next() gave
    ListedEntry current{};

    // For a path source, after what the host's walks use: its number in the walk, which a
    // connection's held listing is known by, and the hash of the last name given, which a
    // listing begun again must give there too.
    std::uint64_t serial = 0;
    std::uint64_t resume_check = 0;
};

struct ReadAhead::State {
    // The limits are the test's seam: a ReadAhead takes them from the process (limits_for).
    State(const read_ahead::Limits& limits, Enters enters, StartThread start,
          read_ahead::PathSource* source = nullptr);
    // Gives back the memory of chunks freed under the lock that the walker has not yet given.
    ~State();

    // On a cache line of its own: its waiters spin on it, and the fields beside it would be
    // changed under them.
    alignas(read_ahead::CACHE_LINE) read_ahead::SpinningMutex lock;
    alignas(read_ahead::CACHE_LINE) const Enters enters;
    read_ahead::WorkList work;
    read_ahead::Windows windows;
    read_ahead::Descriptors descriptors;
    read_ahead::WorkerPool pool;
    read_ahead::WalkerWait walker_wait;
    read_ahead::DirectoryMemory directory_memory;
    read_ahead::FreedChunk* freed_chunks = nullptr;

    // The walker's own (read_ahead.cpp). Directories that it has closed and not yet freed, in the
    // order closed (children before their parents): it takes the lock for a close only when no
    // one holds it, and frees them the next time it holds it.
    Directory* closed = nullptr;
    Directory* closed_tail = nullptr;
    read_ahead::Spare walker_spare;
    read_ahead::PathReader* walker_reader = nullptr; // for a path source, made with the State
    // After what the host's walks use, which kept 5% of a warm walk on fifteen processors that
    // they lost when these came first (medians of alternating runs, 76.1 against 72.3 ms).
    read_ahead::PathSource* const source; // null for the host's descriptors
    std::uint64_t serials = 0;            // directories made from a path source
};

namespace read_ahead {

// Asserts the invariants above, under the lock; nothing in a release build.
#ifdef NDEBUG
inline void check_state(const ReadAhead::State*) {}
#else
void check_state(const ReadAhead::State* s);
#endif
// At the end of a root's walk: when no directory is left, asserts that nothing else is (work,
// chunks, descriptors, queued closes).
#ifdef NDEBUG
inline void check_walk_ended(const ReadAhead::State*) {}
#else
void check_walk_ended(const ReadAhead::State* s);
#endif

} // namespace read_ahead
