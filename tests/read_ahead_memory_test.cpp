// The read-ahead when memory can't be had: a worker reads nothing and leaves the listing where it
// was, the walker reads in smaller chunks, and only when even those can't be had does a listing
// end, saying ENOMEM. Each test runs in a child process whose address space is limited to what
// it has mapped, or a little more, with its heap used up as far as it goes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/read_ahead/memory_limit.h"
#include "platform/read_ahead/reading.h"
#include "platform/read_ahead/scheduler.h"
#include "platform/read_ahead/state.h"
#include "support/host_tree.h"
#include "support/under_sanitizer.h"
#include "support/walk_lines.h"

namespace {

using Directory = ReadAhead::Directory;

// Why these tests can't be run here, or null: a sanitizer's shadow memory and a memory checker's
// own heap live in the address space that the tests limit.
const char* cannot_limit_memory() {
#ifdef UNDER_SANITIZER
    return "a sanitizer's shadow memory can't be had under an address-space limit";
#else
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "vgpreload"))
        return "a memory checker's heap can't be had under an address-space limit";
    return nullptr;
#endif
}

std::size_t mapped_bytes() {
    char text[128] = {};
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    return got > 0 ? std::strtoul(text, nullptr, 10) * static_cast<std::size_t>(getpagesize()) : 0;
}

// Touches this much of the stack, so that it need not grow once the address space is limited
// (growing is counted against the limit too).
__attribute__((noinline)) void grow_stack(std::size_t bytes) {
    volatile char* room = static_cast<volatile char*>(__builtin_alloca(bytes));
    for (std::size_t at = 0; at < bytes; at += 4096)
        room[at] = 0;
}

// Limits the address space to what is mapped now and `more` bytes.
bool limit_address_space(std::size_t more) {
    grow_stack(256 * 1024);
    std::size_t mapped = mapped_bytes();
    rlimit limit{};
    if (!mapped || getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    limit.rlim_cur = mapped + more;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Allocates every block that the heap still has, the largest first; freed again by give_back.
constexpr std::size_t MOST_HELD = 1 << 16;
void* held[MOST_HELD];
std::size_t held_count = 0;

bool use_up_memory() {
    // Halving down to 4 KiB, then every size the C library keeps freed blocks of apart (which
    // it gives only for a request of their size).
    for (std::size_t size = 1 << 20; size >= 16; size = size > 4096 ? size / 2 : size - 8)
        while (void* block = std::malloc(size)) {
            if (held_count == MOST_HELD)
                return false;
            held[held_count++] = block;
        }
    return true;
}

// Volatile, so that its allocation is not taken out as unused.
void* volatile kept_back;

void give_back() {
    while (held_count)
        std::free(held[--held_count]);
}

// Runs the check in a child process and gives its exit status: 0 when it passed, 1 when a check
// failed, 2 when what it was to run under could not be set up.
int in_child(int (*check)(const std::string& root), const std::string& root) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(check(root));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child: gives the memory back and fails, saying where.
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            give_back();                                                                           \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition);                   \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

constexpr int FILES = 3000; // a listing of several chunks

class ReadAheadMemoryTest : public HostTreeTest {
  protected:
    void SetUp() override {
        if (const char* reason = cannot_limit_memory())
            GTEST_SKIP() << reason;
        HostTreeTest::SetUp();
        dir("big");
        for (int i = 0; i < FILES; ++i)
            file("big/a_name_of_forty_bytes_or_so_" + std::to_string(100000 + i));
        dir("big/sub");
    }
    // A tree `levels` deep below `at`, each directory holding three files and six directories.
    void grow(const std::string& at, int levels) {
        dir(at);
        for (int f = 0; f < 3; ++f)
            file(at + "/f" + std::to_string(f), f * 7);
        for (int d = 0; levels > 1 && d < 6; ++d)
            grow(at + "/d" + std::to_string(d), levels - 1);
    }
};

// The walker's reads with no memory left, then with only a few KiB: the listing ends saying
// ENOMEM, or is read whole in smaller chunks. Its entries are counted, . and .. and sub included.
template <std::size_t LEFT> int walker_reads(const std::string& root) {
    ReadAhead reader(0, enters_non_dot);
    int fd = open((root + "/big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Directory* big = reader.open_root(fd, root.size() + 4);
    CHECK(big);
    // Kept back from the heap when it is used up, and given to the walker then.
    kept_back = LEFT ? std::malloc(LEFT) : nullptr;
    if (!limit_address_space(0) || !use_up_memory())
        return 2;
    std::free(kept_back);
    const ListedEntry* entry;
    int listed = 0;
    while (reader.next(big, &entry))
        ++listed;
    int failure = reader.failure(big);
    give_back();
    reader.close(big);
    if (LEFT) {
        CHECK(listed == FILES + 3);
        CHECK(failure == 0);
    } else {
        CHECK(listed == 0);
        CHECK(failure == ENOMEM);
    }
    return 0;
}

TEST_F(ReadAheadMemoryTest, WalkersOwnReadWithoutMemoryEndsTheListingSayingSo) {
    EXPECT_EQ(in_child(walker_reads<0>, root), 0);
}

TEST_F(ReadAheadMemoryTest, WalkerWithLittleMemoryReadsTheWholeListingInSmallerChunks) {
    EXPECT_EQ(in_child(walker_reads<8192>, root), 0);
}

int walker_opens(const std::string& root) {
    ReadAhead reader(0, enters_non_dot);
    int fd = open((root + "/big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Directory* big = reader.open_root(fd, root.size() + 4);
    CHECK(big);
    const ListedEntry* entry;
    bool found = false;
    while (!found && reader.next(big, &entry))
        found = std::strcmp(entry->name, "sub") == 0;
    CHECK(found);
    if (!limit_address_space(0) || !use_up_memory())
        return 2;
    int error = 0;
    Directory* sub = reader.open_child(big, &error);
    give_back();
    CHECK(!sub);
    CHECK(error == ENOMEM);
    reader.close(big);
    return 0;
}

TEST_F(ReadAheadMemoryTest, SubdirectoryWithoutMemoryForItSaysSo) {
    EXPECT_EQ(in_child(walker_opens, root), 0);
}

// A worker's listing with no memory to read into: it reads nothing, leaves the listing where it
// was, lets no worker list more and starts no more of them; the walker then reads it from its
// start.
// No subdirectory is entered: only the listings read here are held.
bool enters_nothing(const char*, std::size_t, std::size_t) {
    return false;
}

int worker_lists(const std::string& root) {
    const read_ahead::Limits limits{
        16, 12, read_ahead::DIRECTORY_WINDOW, read_ahead::BYTE_WINDOW, false, 0, 0};
    ReadAhead::State state(limits, enters_nothing, nullptr);
    read_ahead::Spare walker_spare;
    read_ahead::Spare spare;
    read_ahead::Lock lock(state.lock);
    // The walker lists the root and opens big, as it does before it reads big's entries.
    Directory* top = read_ahead::make_root(
        &state, open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), root.size());
    CHECK(top && top->fd >= 0);
    read_ahead::list_directory(&state, top, &walker_spare, lock, true);
    read_ahead::Chunk* listed = top->first_chunk.load();
    CHECK(listed);
    char* record = nullptr;
    for (std::uint32_t at = 0; at < listed->used;
         at += listing::record_length(listed->records() + at))
        if (std::strcmp(listing::record_name(listed->records() + at), "big") == 0)
            record = listed->records() + at;
    CHECK(record);
    Directory* big = read_ahead::start_for_walker(&state, top, listed, record);
    CHECK(big && read_ahead::open_directory(&state, big, lock));
    read_ahead::Work* work = read_ahead::pick_work(&state);
    CHECK(work == &big->list_work);
    if (!limit_address_space(0) || !use_up_memory())
        return 2;
    read_ahead::run_work(&state, work, &spare, lock);
    bool left_as_it_was = !big->ended.load() && !big->first_chunk.load() && !big->listing &&
                          big->list_work.linked() && !spare.block;
    bool held_back = state.windows.byte_window() == state.windows.buffered_bytes() / 2 &&
                     !state.pool.may_start_more() && read_ahead::pick_work(&state) == nullptr;
    give_back();
    CHECK(left_as_it_was);
    CHECK(held_back);
    read_ahead::list_directory(&state, big, &walker_spare, lock, true);
    read_ahead::Chunk* chunk = big->first_chunk.load();
    CHECK(chunk);
    // The first record of the listing is ".", ".." or the first file, as a fresh read gives it.
    int fresh = open((root + "/big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    alignas(8) char first[sizeof(dirent64) + 256];
    CHECK(getdents64(fresh, first, offsetof(dirent64, d_name) + 256 + 8) > 0);
    close(fresh);
    CHECK(std::strcmp(listing::record_name(chunk->records()),
                      reinterpret_cast<dirent64*>(first)->d_name) == 0);
    return 0;
}

TEST_F(ReadAheadMemoryTest, WorkerWithoutMemoryLeavesTheListingWhereItWas) {
    EXPECT_EQ(in_child(worker_lists, root), 0);
}

// A walk as a count and a hash of its lines (depth, name, kind, size), which take no memory
// as it goes, with the failures that the reader said.
struct Walk {
    long entries = 0;
    std::uint64_t hash = 14695981039346656037u;
    unsigned out_of_memory = 0;
    unsigned other_failures = 0;
    unsigned workers = 0;

    void add(const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i)
            hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211u;
    }
    void failed(int error) {
        if (error == ENOMEM)
            ++out_of_memory;
        else if (error)
            ++other_failures;
    }
};

void walk_below(ReadAhead& reader, Directory* directory, int depth, Walk* walk) {
    const ListedEntry* entry;
    while (reader.next(directory, &entry)) {
        char text[320];
        int length =
            std::snprintf(text, sizeof text, "%d %s %c %lld\n", depth, entry->name,
                          entry->is_directory ? 'D' : 'F', static_cast<long long>(entry->size));
        walk->add(text, static_cast<std::size_t>(length));
        ++walk->entries;
        if (!entry->is_directory || entry->name[0] == '.')
            continue;
        int error = 0;
        if (Directory* child = reader.open_child(directory, &error)) {
            walk_below(reader, child, depth + 1, walk);
            reader.close(child);
        }
        walk->failed(error);
    }
    walk->failed(reader.failure(directory));
}

// Memory not used up.
constexpr std::size_t NOT_USED_UP = SIZE_MAX;

// The walk; with `left` other than NOT_USED_UP, the memory is used up but that much once the
// ReadAhead has started, as by the rest of the program.
Walk walk_tree(unsigned workers, const std::string& root, std::size_t left = NOT_USED_UP) {
    Walk walk;
    ReadAhead reader(workers, enters_non_dot);
    if (left != NOT_USED_UP) {
        kept_back = left ? std::malloc(left) : nullptr;
        if (!use_up_memory())
            walk.other_failures = 1000;
        std::free(kept_back);
    }
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Directory* top = reader.open_root(fd, root.size())) {
        walk_below(reader, top, 0, &walk);
        reader.close(top);
    } else {
        walk.failed(ENOMEM);
    }
    walk.workers = reader.workers();
    give_back();
    return walk;
}

// The walk in a child process whose address space is limited to `more` bytes beyond what it has
// mapped; the ReadAhead is made under the limit, as the program's is.
Walk walk_under_limit(unsigned workers, const std::string& root, std::size_t more,
                      std::size_t left) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (!limit_address_space(more))
            _exit(2);
        limit_malloc_arenas(); // as the program does at its start
        Walk walk = walk_tree(workers, root, left);
        bool sent = write(report[1], &walk, sizeof walk) == sizeof walk;
        close(report[1]);
        _exit(sent ? 0 : 2);
    }
    close(report[1]);
    Walk walk;
    walk.other_failures =
        read(report[0], &walk, sizeof walk) == sizeof walk ? walk.other_failures : 1000;
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return walk;
}

TEST_F(ReadAheadMemoryTest, TreeIsWalkedWholeUnderAddressSpaceLimits) {
    // A bushy tree, whose walk starts more threads where there are processors for them, beside
    // the directory of several chunks.
    grow("bush", 4);
    Walk whole = walk_tree(0, root);
    ASSERT_EQ(whole.out_of_memory + whole.other_failures, 0u);
    constexpr std::size_t KIB = 1024;
    struct Case {
        std::size_t more; // beyond what is mapped
        std::size_t left; // of that, once the ReadAhead has started
        bool whole;       // else the walker's own memory can't be had
    } const cases[] = {
        {64 * KIB, NOT_USED_UP, true},    {256 * KIB, NOT_USED_UP, true},
        {1024 * KIB, NOT_USED_UP, true},  {4096 * KIB, NOT_USED_UP, true},
        {65536 * KIB, NOT_USED_UP, true}, {65536 * KIB, 1024 * KIB, true},
        {65536 * KIB, 256 * KIB, true},   {65536 * KIB, 64 * KIB, true},
        {65536 * KIB, 0, false},
    };
    for (const Case& c : cases) {
        Walk walk = walk_under_limit(32, root, c.more, c.left);
        std::string under =
            std::to_string(c.more / KIB) + " KiB" +
            (c.left == NOT_USED_UP ? "" : ", " + std::to_string(c.left / KIB) + " left");
        // Whole, or cut short only where even the walker's own memory could not be had, and
        // said; the read-ahead keeps to a share of what the limit leaves, and leaves the rest.
        EXPECT_EQ(walk.other_failures, 0u) << under;
        if (c.whole) {
            EXPECT_EQ(walk.out_of_memory, 0u) << under;
            EXPECT_EQ(walk.entries, whole.entries) << under;
            EXPECT_EQ(walk.hash, whole.hash) << under;
        } else {
            EXPECT_GT(walk.out_of_memory, 0u) << under;
            EXPECT_LT(walk.entries, whole.entries) << under;
        }
        // A small limit makes it read ahead on fewer threads, not on none: a worker's stack is
        // what its work needs, not the default of several MiB.
        if (c.more == 4096 * KIB && c.left == NOT_USED_UP && default_read_ahead_workers() > 6) {
            EXPECT_GT(walk.workers, 1u) << under;
        }
    }
}

} // namespace
