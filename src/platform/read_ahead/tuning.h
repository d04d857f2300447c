// The read-ahead's tuning, each figure with why it is what it is. The measurements behind them
// are in docs/read-ahead.md and bench/cold-cache.md.
#pragma once

#include <chrono>
#include <cstddef>

namespace read_ahead {

// Windows and memory.

// Directories held ahead of the walk: at 512, peak memory is the same on 200,000 and 2,000,000
// files, and windows of up to 8,192 gained nothing warm or cold.
constexpr unsigned DIRECTORY_WINDOW = 512;
// Bytes of chunks held ahead of the walk: 4 and 8 MiB gained nothing, and memory stays flat.
constexpr std::size_t BYTE_WINDOW = 1u << 20;
// Workers held back by a window go on once this fraction of it is free, not for every byte or
// directory freed, which would wake one per chunk the walker passes.
constexpr unsigned WINDOW_BATCH_DIVISOR = 8;
// Under a memory limit, the read-ahead takes at most 1 / MEMORY_SHARE of what the limit leaves:
// the lister's own memory grows with the depth of its walk (a search and its buffer for each
// level), and the rest is kept for it.
constexpr std::size_t MEMORY_SHARE = 4;
// Bytes read from the kernel into one chunk at most: a small directory in one read, and 32 whole
// chunks in the byte window.
constexpr std::size_t CHUNK_BYTES = 32768;
// Records whose statuses one thread reads at a time, so that a large chunk is shared by several
// threads; ranges of 4 and 12 were no faster cold.
constexpr unsigned RANGE_RECORDS = 48;
// A chunk leaving more than 1 / SPARE_SLACK_DIVISOR of its block unused is copied into a block
// of its size, so that a window of small directories holds no more than they listed.
constexpr std::size_t SPARE_SLACK_DIVISOR = 8;

// Threads.

// The most workers a ReadAhead starts, which sizes its table of threads.
constexpr unsigned MAX_WORKERS = 64;
// Workers for each processor: warm, one a processor was within 10% of the fastest; cold, three
// times as many were fastest (7% faster than twice, and nearly four times was slower again).
constexpr unsigned WORKERS_A_PROCESSOR = 3;
// Processors counted at most for the default number of workers: beyond 16, the lock cost more
// than more workers gained.
constexpr unsigned MOST_PROCESSORS = 16;
// Connections to a path source, the walker's among them: a Samba server on loopback walks the
// benchmark's tree eight times at once in 12 s where once takes 10-11 s, so eight read nearly
// eight times as fast as one; each is a process of its own on both sides. Their threads wait on
// the server, not on this machine's processors: on two processors eight walked the tree in
// 2.4 s where two took 5.8, and on one in 4.1 s where one took 11.7.
constexpr unsigned MOST_CONNECTIONS = 8;
// Wake-ups a worker makes at a time of those the walker left, so that they spread as a tree.
constexpr unsigned WAKES_PASSED_ON = 2;

// Seeing that the walk waits on the disk.

// Opening a directory and reading its first chunk takes a few tens of microseconds from the
// cache, hundreds when it waits on the disk: an open this slow, in which the thread slept,
// counts as waiting on the disk.
constexpr auto SLOW_OPEN = std::chrono::microseconds(300);
// The walk is taken to wait on the disk once this many of the opens watched lately were slow:
// a walk of a cached tree has a few.
constexpr unsigned SLOW_OPENS_FOR_DISK = 16;
// ... and at least 1 / SLOW_OPENS_SHARE of them.
constexpr unsigned SLOW_OPENS_SHARE = 4;
// Opens watched lately: halved as it goes, so that what is seen follows the walk.
constexpr unsigned OPENS_WATCHED = 256;
// While none of them was slow, one open in OPENS_SAMPLED is watched: telling whether the thread
// slept takes two system calls, which for every open were 1% of a warm walk's processor time.
constexpr unsigned OPENS_SAMPLED = 4;

// Waiting.

// The processor's cache line: the lock, and what the walker changes without it, each have one of
// their own, so that changing one does not take the line from under threads spinning on the
// other (sharing them cost 6% on 15 processors, on the benchmark's tree and on 100,000 one-file
// directories).
constexpr std::size_t CACHE_LINE = 64;

// In debug builds, a sleeping walker checks this often that what it waits for has not come
// without a wake-up: rarely enough to cost nothing, often enough to be seen in the tests.
constexpr auto WAKE_CHECK_PERIOD = std::chrono::milliseconds(20);
// The lock's waiters spin this many pauses a round before they try it again: its sections take
// about as long.
constexpr unsigned LOCK_SPINS = 64;
// Rounds of spinning before a waiter yields the processor between rounds.
constexpr unsigned LOCK_ROUNDS_BEFORE_YIELDING = 2;
// Rounds before a waiter sleeps: there may be more threads than processors to spin on.
constexpr unsigned LOCK_ROUNDS = 8;

// Descriptors.

// Descriptors the rest of the program may hold beside the read-ahead's: at most this many, and
// at most half of the limit.
constexpr unsigned OTHERS_RESERVE = 16;
// Descriptors the program opens beside the read-ahead's while a walk goes on (the search of a
// spec's directory among them), when few are left.
constexpr unsigned OTHER_DESCRIPTORS = 3;
// Descriptors that can still be opened, counted up to this at the start: fewer, and what the
// process holds already (a small limit, or many handed down to it) bounds the read-ahead's.
constexpr unsigned FEW_LEFT = 64;
// The workers keep to 1 - 1 / WALKER_FD_SHARE of the read-ahead's descriptors; the rest are the
// walker's, so that it is seldom refused one that workers hold for a moment.
constexpr unsigned WALKER_FD_SHARE = 4;
// Of the descriptors the workers may hold, at least this many for each worker: with fewer, they
// hold what the walker needs and it waits for them (under ulimit -n 32, 45 workers were slower
// than one thread).
constexpr unsigned DESCRIPTORS_A_WORKER = 4;
// Descriptors done with that may be queued to be closed by a worker with the lock let go: a
// close of a directory takes microseconds in the kernel that every other thread would wait out.
constexpr unsigned CLOSING_CAPACITY = 64;
// Queued descriptors at which a worker closes them after its work, rather than only when idle.
constexpr unsigned CLOSING_BATCH = 16;
// The walker's tries for a descriptor while nothing that the read-ahead counts can come back,
// for one held elsewhere for a moment (as by the C library).
constexpr unsigned TRIES_FOR_OTHERS = 8;
// The walker's tries for a descriptor at most, each waiting up to ROOM_WAIT.
constexpr unsigned MOST_TRIES = 64;
constexpr auto ROOM_WAIT = std::chrono::milliseconds(1);

} // namespace read_ahead
