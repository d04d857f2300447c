// The shared state of a ReadAhead: the directories in the window, their chunks, the work list,
// the descriptors. Everything here is changed under State::lock unless it says otherwise.
//
// Invariants, kept by read_ahead_scheduler.cpp (order, window, lifetime), read_ahead_reading.cpp
// (publication) and read_ahead_descriptors.cpp (descriptors):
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
// few processors the workers are behind, and its spinning would only take a processor from
// them. The work that is offered (all but the LIST work of directories being listed, which
// would otherwise be passed over on every pick while their reads wait on the disk) is also
// linked, in the same order, in the offer list, which is where workers look.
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
// memory. A worker that can't get one reads nothing:
// the listing is left where it was, byte_window is lowered to half of what is held (what the
// walker frees then stays free for the rest of the program) and no more workers are started.
// The walker takes smaller blocks down to LEAST_CHUNK_BYTES; only when even that can't be had
// does its listing end, with ENOMEM as its failure. A directory that can't be made is left for
// the walker to open (by a worker), or fails open_child with ENOMEM (for the walker).
//
// Publication. The walker reads a chunk without the lock once `ready` is set (release): all
// its records are then final but for their child pointers, which are atomic. A thread counts
// itself in to a chunk's statuses (`pending`) only while the chunk is not done, so the one
// that brings the count to 0 is the only one to make it ready. A chunk is linked to its
// directory (release) before it is ready. `ended` is set (release) after the last chunk is
// linked, and after listing_error. A directory is handed to the walker without the lock once
// its open_state is OPENED (release); open_error is set before it is FAILED.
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
// with its directory. Wake-ups: workers are woken one per new piece of work, and after being
// held back by a window only once a batch of room is free; those the walker asks for while a
// worker runs are made by the workers. The walker spins a while for its own wake-up before it
// sleeps on it, counting them meanwhile in walker_wakes.
//
// Threads. One worker starts with the ReadAhead, so that a walk of a few directories costs one
// thread. When more work is offered than there are workers not running work, more are asked for, up
// to one a processor but one, and up to all once the walk is seen to wait on the disk; a worker at
// the top of its loop starts one of them with the lock let go, so that they start as a tree and the
// walker never waits for a thread to start. Once one fails to start, or a worker can't get memory
// for a chunk, no more are asked for. The ReadAhead ends only once no worker is starting another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include "platform/host/read_ahead/listing_chunk.h"
#include "platform/host/read_ahead/memory_limit.h"
#include "platform/host/read_ahead/read_ahead.h"
#include "platform/host/read_ahead/tuning.h"

namespace read_ahead {

struct Chunk;

// A thread's block to read a chunk into, with room for the Chunk before the records: it becomes
// the chunk when the records fill most of it, else they are copied into a block of their size.
// A thread gets another before its next read.
struct Spare {
    void* block = nullptr;
    std::size_t capacity = 0; // for records
};

// Tells the processor that the thread spins, so that it yields to its sibling and saves power.
inline void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// A lock whose waiters spin, then yield the processor, and sleep only after that: the sections
// it guards are short, and waking a sleeping waiter costs the thread that lets the lock go
// microseconds, which on the walker's thread every other thread waits out. Sleeping still
// comes, for when there are more threads than processors to spin on.
class SpinningMutex {
  public:
    void lock() {
        int free = FREE;
        if (state.compare_exchange_strong(free, HELD, std::memory_order_acquire))
            return;
        for (unsigned round = 0; round < LOCK_ROUNDS; ++round) {
            for (unsigned spin = 0; spin < LOCK_SPINS && state.load(std::memory_order_relaxed);
                 ++spin)
                pause_processor();
            free = FREE;
            if (state.compare_exchange_strong(free, HELD, std::memory_order_acquire))
                return;
            if (round >= LOCK_ROUNDS_BEFORE_YIELDING)
                sched_yield();
        }
        while (state.exchange(SLEPT_ON, std::memory_order_acquire) != FREE)
            state.wait(SLEPT_ON, std::memory_order_relaxed);
    }
    bool try_lock() {
        int free = FREE;
        return state.compare_exchange_strong(free, HELD, std::memory_order_acquire);
    }
    void unlock() {
        if (state.exchange(FREE, std::memory_order_release) == SLEPT_ON)
            state.notify_one();
    }

  private:
    static constexpr int FREE = 0, HELD = 1, SLEPT_ON = 2;
    std::atomic<int> state{FREE};
};

struct Work {
    enum Kind : unsigned char { LIST, STATUS, CHILDREN };
    Work* prev = nullptr;
    Work* next = nullptr;
    Work* offer_prev = nullptr;
    Work* offer_next = nullptr;
    Kind kind;
    bool linked = false;
    bool offered = false;
    ReadAhead::Directory* directory = nullptr; // LIST
    Chunk* chunk = nullptr;                    // STATUS, CHILDREN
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

    // The walker's own, never touched by workers.
    bool reading_started = false;
    read_ahead::Chunk* reading = nullptr;
    Directory* closed_next = nullptr;
    std::uint32_t at = 0;
    char* last = nullptr;
    int failure = 0; // the first that left entries out of what next() gave
    ListedEntry current{};
};

struct ReadAhead::State {
    read_ahead::SpinningMutex lock;
    std::condition_variable_any work_ready;
    std::condition_variable_any walker_wake;
    read_ahead::Work* head = nullptr;
    read_ahead::Work* tail = nullptr;
    read_ahead::Work* offers_head = nullptr;
    read_ahead::Work* offers_tail = nullptr;
    Enters enters;
    unsigned idle_workers = 0;
    unsigned wake_tokens = 0;
    unsigned running = 0;        // workers not waiting for work or for the disk
    unsigned deferred_wakes = 0; // asked for by the walker, for the running workers to make
    bool stopping = false;
    // Set once enough directories were slow to open to show that the walk waits on the disk;
    // the workers beyond the processors but one are started only then.
    bool disk_bound = false;
    unsigned watched_opens = 0; // lately, halved as it goes
    unsigned slow_opens = 0;
    bool walker_waiting = false;
    // While the walker spins for a wake-up with the lock let go, its wake-ups are counted here.
    bool walker_spinning = false;
    std::atomic<unsigned> walker_wakes{0};
    unsigned directories = 0;
    unsigned directory_window = read_ahead::DIRECTORY_WINDOW;
    unsigned dropped = 0;             // directories dropped and not yet freed
    bool held_by_window = false;      // a worker found CHILDREN work with the window full
    bool held_by_descriptors = false; // a worker found LIST work with no descriptor to spare
    // Directories that the walker has closed and not yet freed, in the order closed (children
    // before their parents): it takes the lock for a close only when no one holds it, and
    // frees them the next time it holds it.
    ReadAhead::Directory* closed = nullptr;
    ReadAhead::Directory* closed_tail = nullptr;
    // Set by a worker held back by the byte window, which the walker shrinks without the lock.
    std::atomic<bool> byte_blocked{false};
    std::atomic<std::size_t> buffered_bytes{0};
    // Lowered only, under the lock, when memory runs short (see "Memory").
    std::atomic<std::size_t> byte_window{read_ahead::BYTE_WINDOW};
    bool memory_limited = false;    // by RLIMIT_AS or RLIMIT_DATA, at the start
    unsigned open_fds = 0;          // queued ones included
    unsigned unready_chunks = 0;    // of every directory: their descriptors are held until ready
    unsigned worker_opens = 0;      // directories being opened by workers
    unsigned working = 0;           // workers running work, which may keep a directory busy
    bool walker_needs_room = false; // workers open nothing meanwhile
    // The walker waited for a descriptor held outside the read-ahead and none came; cleared
    // once one of its opens succeeds.
    bool waited_in_vain = false;
    int closing[read_ahead::CLOSING_CAPACITY];
    unsigned closing_count = 0;
    unsigned closing_now = 0; // taken from the queue by workers that are closing them
    unsigned fd_limit = 0;
    unsigned worker_fd_limit = 0;
    Directory* idle_head = nullptr;
    Directory* idle_tail = nullptr;
    // Threads (see "Threads"): slots taken, threads started, being started, and asked for.
    ReadAhead::StartThread start = nullptr;
    unsigned wanted_workers = 0;
    unsigned active_workers = 0; // before the walk is seen to wait on the disk
    unsigned slots = 0;
    unsigned started = 0;
    unsigned starting = 0;
    unsigned to_start = 0;
    bool starts_failed = false; // no more are asked for then
    pthread_t threads[read_ahead::MAX_WORKERS];
    void* workers[read_ahead::MAX_WORKERS] = {};
    read_ahead::Spare walker_spare;
};

namespace read_ahead {

using Lock = std::unique_lock<SpinningMutex>;

// Everything below is called under the lock unless it says otherwise.

// The work list and the directories' lifetimes (read_ahead_scheduler.cpp).
// Wakes up to `count` idle workers. On the walker's thread, while a worker runs, they are left
// to the workers to wake (pass_wakes_on): a wake-up costs its caller microseconds, and the
// walker is what every thread waits for.
void wake_workers(ReadAhead::State* s, unsigned count);
// Asks for up to `count` more worker threads, as many as the walk may use now.
void ask_for_workers(ReadAhead::State* s, unsigned count);
// For a worker: makes a few of the wake-ups that the walker left.
void pass_wakes_on(ReadAhead::State* s);
// Marks the calling thread as a worker.
void become_worker();
void wake_walker(ReadAhead::State* s);
// For the walker: waits for wake_walker. It spins a while first, with the lock let go: what it
// waits for is mostly a worker's read of a small directory, which takes microseconds, and
// sleeping costs it and the worker that wakes it about as much again.
void wait_for_wake(ReadAhead::State* s, Lock& lock);
// Work held back by a window or by the descriptors may run now.
void room_made(ReadAhead::State* s);
void link_front(ReadAhead::State* s, Work* work);
// A thread starts or ends reading the directory's next chunk: its LIST work is not offered
// meanwhile.
void begin_listing(ReadAhead::State* s, ReadAhead::Directory* d);
void end_listing(ReadAhead::State* s, ReadAhead::Directory* d);
void link_before(ReadAhead::State* s, Work* work, Work* before);
void unlink_work(ReadAhead::State* s, Work* work);
ReadAhead::Directory* make_directory(ReadAhead::State* s, ReadAhead::Directory* parent,
                                     char* record, bool entered);
// Makes the directory of the walker's entry in the chunk, first in the work list.
ReadAhead::Directory* start_for_walker(ReadAhead::State* s, ReadAhead::Directory* parent,
                                       Chunk* chunk, char* record);
void release_busy(ReadAhead::State* s, ReadAhead::Directory* d);
void drop_directory(ReadAhead::State* s, ReadAhead::Directory* d);
// The walker has passed every entry of the chunk.
void consume_chunk(ReadAhead::State* s, ReadAhead::Directory* d, Chunk* chunk);
// Frees a chunk that holds no subdirectory; without the lock.
void free_plain_chunk(ReadAhead::State* s, Chunk* chunk);
// The first work a worker may run, or null; for STATUS work the worker is counted in.
Work* pick_work(ReadAhead::State* s);
// Runs picked work with the thread's spare, unlocking around system calls; returns locked.
void run_work(ReadAhead::State* s, Work* work, Spare* spare, Lock& lock);
// A worker could not get memory for a chunk (see "Memory").
void short_of_memory(ReadAhead::State* s);

// Descriptors (read_ahead_descriptors.cpp).
// Closes the descriptor once it is no longer needed, or lets it be given up.
void settle_descriptor(ReadAhead::State* s, ReadAhead::Directory* d);
// Counts one descriptor less, which lets workers held back for one go on.
void release_descriptor(ReadAhead::State* s);
// Counts one more descriptor within the limit, giving one up at the limit.
bool reserve_descriptor(ReadAhead::State* s, unsigned limit);
// Queues a descriptor done with to be closed without the lock, or closes it when no worker
// runs, the queue is full or the workers' limit is near.
void close_descriptor(ReadAhead::State* s, int fd);
// For a worker: closes the queued descriptors with the lock let go; returns locked.
void close_queued(ReadAhead::State* s, Lock& lock);
// Closes the queued descriptors at once, for the end of a walk.
void close_queued_now(ReadAhead::State* s);
// Takes the directory's descriptor out of those that may be given up.
void keep_descriptor(ReadAhead::State* s, ReadAhead::Directory* d);
// For the walker, whose open (its `tries`th) failed for want of descriptors although the count
// let it try: whether to try again, as one can come back (one may be given up, or is held
// only until statuses are read, or is being closed, or was held for a moment by the C
// library, which a worker's free may open a file for, unless such a wait came to nothing
// since its last open that succeeded); then making it come back: giving one up, or waiting a
// moment.
// Meanwhile workers open nothing, so that what comes back goes to the walker, until it is done.
bool room_may_come(ReadAhead::State* s, unsigned tries);
void make_room(ReadAhead::State* s, Lock& lock, unsigned tries);
void room_made_for_walker(ReadAhead::State* s);
bool out_of_descriptors(int error);
// For the walker: whether an open that failed so may succeed once room is made (descriptors,
// or the kernel's memory that closing them gives back).
bool out_of_room(int error);
// The directory's descriptor, opened again if it was given up (where its listing left off, if it
// had not ended); -1 if that fails, with errno saying why. At the limit, or when the system
// refuses a descriptor, a worker gets NO_ROOM; the walker tries past the limit all the same.
constexpr int NO_ROOM = -2;
int directory_descriptor(ReadAhead::State* s, ReadAhead::Directory* d, bool walker);

// Opening and reading (read_ahead_reading.cpp).
// Prepares to open a PENDING directory: its parent's descriptor, or -1 (for a worker: none
// to spare now; for the walker: the parent can't be reached). The directory is then OPENING.
int begin_open(ReadAhead::State* s, ReadAhead::Directory* d, bool walker);
// Records what openat gave; false when a worker should leave it PENDING for later.
bool finish_open(ReadAhead::State* s, ReadAhead::Directory* d, int fd, int error, bool walker);
// Gives the thread a spare if it has none: for a worker, of CHUNK_BYTES (as may_take allows);
// for the walker, a smaller one when that can't be had, down to LEAST_CHUNK_BYTES. Without the
// lock.
bool take_spare(ReadAhead::State* s, Spare* spare, bool walker);
// Whether a worker may take this much more memory: always without a memory limit, else while
// it is at most a share of what the limit leaves. Without the lock.
bool may_take(const ReadAhead::State* s, std::size_t bytes);
// Opens a PENDING directory for the walker, unlocking around openat.
bool open_directory(ReadAhead::State* s, ReadAhead::Directory* d, Lock& lock);
// Without the lock: reads the next chunk of the open directory into the thread's spare, and when
// it is small its statuses too. Null when the listing gave nothing more; *ended when it has
// ended, *error why when it ended early. Null, not ended, with ENOMEM: a worker got no spare and
// read nothing.
Chunk* read_chunk(ReadAhead::State* s, ReadAhead::Directory* d, int fd, Spare* spare, bool walker,
                  bool* ended, int* error);
// Links the chunk that read_chunk gave (or none) to the directory, which the caller marked
// listing and busy, ending its listing if `ended` (early, for `error`); then reads its statuses
// with any helpers, unlocking meanwhile.
void publish_chunk(ReadAhead::State* s, ReadAhead::Directory* d, Chunk* chunk, bool ended,
                   int error, Lock& lock);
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
bool join_statuses(Chunk* chunk);
// Without the lock: takes status ranges of the chunk until none is left; the caller was
// counted in, by join_statuses or as the reader of the chunk.
void read_status_ranges(ReadAhead::State* s, Chunk* chunk, int fd);

} // namespace read_ahead
