#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/read_ahead/read_ahead.h"
#include "platform/read_ahead/worker_pool.h"
#include "support/descriptor_limit.h"
#include "support/host_tree.h"
#include "support/refuse_system_call.h"
#include "support/walk_lines.h"

namespace {

// The independent reference: readdir and lstat, entering what enters_non_dot admits.
void reference_walk(const std::string& path, int depth, std::vector<std::string>* out) {
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        std::string child = path + "/" + entry->d_name;
        struct stat status;
        if (lstat(child.c_str(), &status) != 0)
            continue;
        bool is_directory = S_ISDIR(status.st_mode);
        out->push_back(line(depth, entry->d_name, is_directory, is_directory ? 0 : status.st_size));
        if (is_directory && entry->d_name[0] != '.')
            reference_walk(child, depth + 1, out);
    }
    closedir(dir);
}

// The walker as the host volume will drive ReadAhead: depth first, one thread.
void read_ahead_walk(ReadAhead& reader, ReadAhead::Directory* directory, int depth,
                     std::vector<std::string>* out) {
    const ListedEntry* entry;
    while (reader.next(directory, &entry)) {
        std::string name(entry->name, entry->length);
        EXPECT_EQ(std::strlen(entry->name), entry->length);
        out->push_back(line(depth, name, entry->is_directory, entry->size));
        if (!entry->is_directory || !enters_non_dot(entry->name, entry->length, 0))
            continue;
        if (ReadAhead::Directory* child = reader.open_child(directory)) {
            read_ahead_walk(reader, child, depth + 1, out);
            reader.close(child);
        }
    }
}

std::vector<std::string> walk_root(ReadAhead& reader, const std::string& path) {
    std::vector<std::string> out;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (ReadAhead::Directory* root = reader.open_root(fd, path.size())) {
        read_ahead_walk(reader, root, 0, &out);
        reader.close(root);
    }
    return out;
}

std::vector<std::string> walk_with(unsigned workers, const std::string& path,
                                   ReadAhead::StartThread start = nullptr) {
    ReadAhead reader(workers, enters_non_dot, start);
    return walk_root(reader, path);
}

// The lines that `walk` gives in a child process, through a pipe; `walk` is given the pipe's
// end and returns false when it can't set up what it was to walk under.
std::vector<std::string>
lines_in_child(const std::function<bool(int pipe_end, std::vector<std::string>* lines)>& walk) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::vector<std::string> lines;
        if (!walk(pipe_fds[1], &lines))
            _exit(2);
        FILE* out = fdopen(pipe_fds[1], "w");
        for (const std::string& text : lines)
            std::fprintf(out, "%s\n", text.c_str());
        std::fclose(out);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::vector<std::string> lines;
    FILE* in = fdopen(pipe_fds[0], "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, in)) {
        buffer[std::strcspn(buffer, "\n")] = 0;
        lines.push_back(buffer);
    }
    std::fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return lines;
}

// The path of name in the directory at (the root when empty). Built by appending: GCC 12 warns
// falsely about some concatenations of literals and strings.
std::string below(const std::string& at, const std::string& name) {
    std::string path = at;
    if (!path.empty())
        path += '/';
    path += name;
    return path;
}

std::string numbered(const char* prefix, int n) {
    std::string name = prefix;
    name += std::to_string(n);
    return name;
}

class ReadAheadTest : public HostTreeTest {
  protected:
    // A comb and a bushy tree, which need more descriptors than a walk left with four has;
    // gives the reference walk of them.
    std::vector<std::string> few_descriptors_tree() {
        comb(20);
        dir("wide");
        grow("wide", 2, 6, 3);
        std::vector<std::string> reference;
        reference_walk(root, 0, &reference);
        return reference;
    }
    // Every worker count gives the reference's entries in the reference's order.
    void expect_same_walks() {
        std::vector<std::string> reference;
        reference_walk(root, 0, &reference);
        ASSERT_FALSE(reference.empty());
        std::vector<std::string> inline_walk = walk_with(0, root);
        EXPECT_EQ(inline_walk, reference);
        for (unsigned workers : {1u, 4u, 32u})
            EXPECT_EQ(walk_with(workers, root), inline_walk) << workers << " workers";
    }
    // A tree of `levels` below `at`, each directory holding `files` files and `dirs` directories.
    void grow(const std::string& at, int levels, int dirs, int files) {
        for (int f = 0; f < files; ++f)
            file(at + "/f" + std::to_string(f), f * 7);
        if (levels == 0)
            return;
        for (int d = 0; d < dirs; ++d) {
            std::string sub = at + "/d" + std::to_string(d);
            dir(sub);
            grow(sub, levels - 1, dirs, files);
        }
    }
    // A chain `depth` deep, each level also holding two small directories and a file.
    void comb(int depth) {
        std::string at;
        for (int level = 0; level < depth; ++level) {
            file(below(at, "file"), level);
            for (const char* side : {"s1", "s2"}) {
                std::string sub = below(at, side);
                dir(sub);
                file(below(sub, "x"), level + 1);
            }
            at = below(at, "c");
            dir(at);
        }
    }
};

TEST_F(ReadAheadTest, WideTreeIsWalkedAlikeWithAnyWorkers) {
    for (int d = 0; d < 300; ++d) {
        std::string sub = std::to_string(d) + "w";
        dir(sub);
        for (int f = 0; f < 5; ++f)
            file(sub + "/" + std::to_string(f), d + f);
        dir(sub + "/inner");
        file(sub + "/inner/leaf", d);
    }
    expect_same_walks();
}

TEST_F(ReadAheadTest, DeepAndBushyTreesAreWalkedAlike) {
    comb(60);
    dir("bush");
    grow("bush", 4, 4, 3);
    expect_same_walks();
}

TEST_F(ReadAheadTest, HugeDirectoryIsReadInChunksAlike) {
    dir("huge");
    for (int i = 0; i < 100000; ++i) {
        std::string name = "huge/entry" + std::to_string(i);
        if (i % 5000 == 0) {
            dir(name);
            file(name + "/inside", i);
        } else {
            file(name, i % 3 ? 0 : i);
        }
    }
    expect_same_walks();
}

TEST_F(ReadAheadTest, LinksEmptyDirectoriesDotNamesAndOddBytesAreWalkedAlike) {
    dir("target");
    file("target/t", 10);
    link("target", "dir_link");          // never followed: an entry of its own size
    link("target/t", "file_link");       // likewise
    link("nowhere", "dangling");         // its target is gone; it is still there
    link("dir_link/t", "through_links"); // reached through a link, still not followed
    dir("empty");
    dir("empty_below");
    dir("empty_below/nothing");
    file(".profile", 5);
    dir(".cache");
    file(".cache/skipped", 3);
    file("back\\slash", 7);
    file("lead\x81\x5c", 8);
    file("\xe0\x40\xfc\xfc", 9);
    file("high\xff\xa0", 11);
    file("space and\ttab", 12);
    dir("\x83\x5c");
    file("\x83\x5c/inside", 13);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    expect_same_walks();
}

TEST_F(ReadAheadTest, DirectoryThatCannotBeOpenedIsPassedOver) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions don't stop root";
    grow("", 2, 3, 2);
    dir("closed");
    file("closed/unseen", 4);
    lock_out("closed");
    lock_out("d1/d0");
    expect_same_walks();
}

// A walk by paths that says what the reader says went wrong: "! PATH open ERRNO" for an entry
// that open_child gave no directory for and said why, "! PATH opened" for a file it opened, and
// "! PATH listing ERRNO" for a directory whose listing left entries out ("." for the root).
void walk_saying_failures(ReadAhead& reader, ReadAhead::Directory* directory,
                          const std::string& path, std::vector<std::string>* out) {
    const ListedEntry* entry;
    while (reader.next(directory, &entry)) {
        std::string at = below(path, std::string(entry->name, entry->length));
        out->push_back(at + (entry->is_directory ? " D " : " F ") + std::to_string(entry->size));
        if (!enters_non_dot(entry->name, entry->length, 0))
            continue;
        int error = -1;
        ReadAhead::Directory* child = reader.open_child(directory, &error);
        if (child && !entry->is_directory)
            out->push_back("! " + at + " opened");
        if (child) {
            walk_saying_failures(reader, child, at, out);
            reader.close(child);
        } else if (error != 0) {
            out->push_back("! " + at + " open " + std::to_string(error));
        }
    }
    if (int failure = reader.failure(directory))
        out->push_back("! " + (path.empty() ? std::string(".") : path) + " listing " +
                       std::to_string(failure));
}

// The walk of the root by walk_saying_failures, from a descriptor of the root opened before
// `refuse` is called (when given: false when it can't refuse what it was to).
bool walk_saying_failures_from(unsigned workers, const std::string& root,
                               std::vector<std::string>* out,
                               const std::function<bool()>& refuse = nullptr) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || (refuse && !refuse()))
        return false;
    ReadAhead reader(workers, enters_non_dot);
    ReadAhead::Directory* top = reader.open_root(fd, root.size());
    if (!top)
        return false;
    walk_saying_failures(reader, top, "", out);
    reader.close(top);
    return true;
}

// The lines that say failures, and the others.
std::vector<std::string> said(const std::vector<std::string>& lines, bool failures) {
    std::vector<std::string> kept;
    for (const std::string& text : lines)
        if ((text[0] == '!') == failures)
            kept.push_back(text);
    return kept;
}

std::vector<std::string> directories_of(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& text : lines)
        if (text.find(" D ") != std::string::npos)
            kept.push_back(text);
    return kept;
}

// Makes a status read fail so, whichever call the C library reads it with.
bool refuse_statuses(int error) {
#ifdef SYS_newfstatat
    if (!refuse_system_call(SYS_newfstatat, error))
        return false;
#endif
#ifdef SYS_statx
    if (!refuse_system_call(SYS_statx, error))
        return false;
#endif
    return true;
}

TEST_F(ReadAheadTest, ListingThatLeavesEntriesOutSaysWhyUnlessTheyHaveGone) {
    file("a", 1);
    file("b", 2);
    dir("sub");
    file("sub/f", 3);
    dir("sub/only_directories");
    dir("sub/only_directories/inner");
    std::vector<std::string> whole;
    ASSERT_TRUE(walk_saying_failures_from(0, root, &whole));
    ASSERT_EQ(said(whole, true), std::vector<std::string>{});
    // Entries known from the listing to be directories need no status; the others do.
    std::vector<std::string> directories = directories_of(whole);
    ASSERT_LT(directories.size(), whole.size());
    struct Case {
        const char* what;
        std::function<bool()> refuse;
        std::vector<std::string> entries;
        std::vector<std::string> failures; // in the walk's order: a directory's when it ends
    } const cases[] = {
        {"a listing's read",
         [] { return refuse_system_call(SYS_getdents64, EIO); },
         {},
         {"! . listing " + std::to_string(EIO)}},
        {"a status",
         [] { return refuse_statuses(EACCES); },
         directories,
         {"! sub listing " + std::to_string(EACCES), "! . listing " + std::to_string(EACCES)}},
        {"a status of an entry that has gone",
         [] { return refuse_statuses(ENOENT); },
         directories,
         {}},
    };
    for (const Case& c : cases)
        for (unsigned workers : {0u, 4u}) {
            std::vector<std::string> lines =
                lines_in_child([&](int, std::vector<std::string>* out) {
                    return walk_saying_failures_from(workers, root, out, c.refuse);
                });
            EXPECT_EQ(said(lines, false), c.entries) << c.what << ", " << workers << " workers";
            EXPECT_EQ(said(lines, true), c.failures) << c.what << ", " << workers << " workers";
        }
}

TEST_F(ReadAheadTest, SubdirectoryThatCannotBeOpenedSaysWhyUnlessItHasGone) {
    dir("sub");
    file("sub/f", 3);
    file("plain", 1); // not a directory: no child, and nothing to say
    std::vector<std::string> whole;
    ASSERT_TRUE(walk_saying_failures_from(0, root, &whole));
    ASSERT_EQ(said(whole, true), std::vector<std::string>{});
    std::vector<std::string> without_sub;
    for (const std::string& text : whole)
        if (text.rfind("sub/", 0) != 0)
            without_sub.push_back(text);
    ASSERT_LT(without_sub.size(), whole.size());
    // Gone or replaced (by a file, or by a link that O_NOFOLLOW refuses) is no failure; the
    // others are said once waiting for room came to nothing.
    for (int error : {EACCES, EMFILE, ENFILE, ENOMEM, ENOENT, ENOTDIR, ELOOP}) {
        bool gone = error == ENOENT || error == ENOTDIR || error == ELOOP;
        std::vector<std::string> failures;
        if (!gone)
            failures.push_back("! sub open " + std::to_string(error));
        for (unsigned workers : {0u, 4u}) {
            std::vector<std::string> lines =
                lines_in_child([&](int, std::vector<std::string>* out) {
                    return walk_saying_failures_from(workers, root, out, [error] {
                        return refuse_system_call(SYS_openat, error);
                    });
                });
            EXPECT_EQ(said(lines, false), without_sub)
                << std::strerror(error) << ", " << workers << " workers";
            EXPECT_EQ(said(lines, true), failures)
                << std::strerror(error) << ", " << workers << " workers";
        }
    }
}

TEST_F(ReadAheadTest, DirectoriesThatMayBeReadButNotSearchedOrSearchedButNotReadSayWhy) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions don't stop root (the tests that refuse system calls make "
                        "the same failures)";
    dir("unsearchable");
    file("unsearchable/f", 1);
    dir("unsearchable/inner");
    dir("unreadable");
    file("unreadable/g", 2);
    lock_out("unsearchable"); // given back by TearDown
    lock_out("unreadable");
    ASSERT_EQ(chmod((root + "/unsearchable").c_str(), 0600), 0);
    ASSERT_EQ(chmod((root + "/unreadable").c_str(), 0300), 0);
    std::string denied = std::to_string(EACCES);
    std::set<std::string> failures{"! unsearchable/inner open " + denied,
                                   "! unsearchable listing " + denied,
                                   "! unreadable open " + denied};
    for (unsigned workers : {0u, 4u}) {
        std::vector<std::string> lines;
        ASSERT_TRUE(walk_saying_failures_from(workers, root, &lines));
        std::vector<std::string> listed = said(lines, true);
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), failures)
            << workers << " workers";
        std::vector<std::string> entries = said(lines, false);
        std::set<std::string> seen(entries.begin(), entries.end());
        EXPECT_TRUE(seen.count("unsearchable/inner D 0")) << workers << " workers";
        EXPECT_FALSE(seen.count("unsearchable/f F 1")) << workers << " workers";
    }
}

TEST_F(ReadAheadTest, DirectoryReplacedByAFileBeforeItIsOpenedIsNotEntered) {
    dir("victim");
    file("victim/inner", 3);
    file("after", 4);
    for (unsigned workers : {0u, 4u}) {
        ReadAhead reader(workers, enters_non_dot);
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ReadAhead::Directory* top = reader.open_root(fd, root.size());
        ASSERT_NE(top, nullptr);
        const ListedEntry* entry;
        std::set<std::string> seen;
        while (reader.next(top, &entry)) {
            seen.insert(entry->name);
            if (std::string(entry->name) != "victim")
                continue;
            std::string path = root + "/victim";
            ASSERT_EQ(unlink((path + "/inner").c_str()), 0);
            ASSERT_EQ(rmdir(path.c_str()), 0);
            file("victim", 1);
            ReadAhead::Directory* child = reader.open_child(top);
            if (workers == 0) {
                EXPECT_EQ(child, nullptr);
            }
            if (child) { // read ahead before it went: what it held then, if anything
                const ListedEntry* inner;
                while (reader.next(child, &inner))
                    EXPECT_TRUE(inner->name[0] == '.' || std::string(inner->name) == "inner");
                reader.close(child);
            }
            ASSERT_EQ(unlink(path.c_str()), 0);
            dir("victim");
            file("victim/inner", 3);
        }
        reader.close(top);
        EXPECT_TRUE(seen.count("victim") && seen.count("after")) << workers << " workers";
    }
}

// Each run starts this many threads, then fails.
std::atomic<int> starts_left{0};

int start_some(pthread_t* thread, void* (*run)(void*), void* argument) {
    if (starts_left.fetch_sub(1) <= 0)
        return EAGAIN;
    return pthread_create(thread, nullptr, run, argument);
}

TEST_F(ReadAheadTest, ThreadsThatFailToStartAreDoneWithout) {
    grow("", 3, 4, 3);
    std::vector<std::string> reference;
    reference_walk(root, 0, &reference);
    for (int allowed : {0, 1, 3}) {
        starts_left = allowed;
        ReadAhead reader(8, enters_non_dot, start_some);
        EXPECT_EQ(walk_root(reader, root), reference) << allowed << " threads started";
        // Threads beyond the first start as the walk asks for them, and fail here.
        EXPECT_LE(reader.workers(), static_cast<unsigned>(allowed));
        EXPECT_EQ(reader.workers() == 0, allowed == 0);
    }
}

TEST_F(ReadAheadTest, StartsMoreThreadsOnlyWhenThereIsWorkForThem) {
    for (int i = 0; i < 30; ++i)
        file(std::string("f") += std::to_string(i));
    {
        ReadAhead reader(8, enters_non_dot);
        std::vector<std::string> reference;
        reference_walk(root, 0, &reference);
        EXPECT_EQ(walk_root(reader, root), reference);
        EXPECT_EQ(reader.workers(), 1u); // a directory with nothing below it: the first only
    }
    grow("", 4, 6, 3);
    std::vector<std::string> reference;
    reference_walk(root, 0, &reference);
    ReadAhead reader(8, enters_non_dot);
    EXPECT_EQ(walk_root(reader, root), reference);
    // Three for each processor: with more than two, more than one thread may read at first.
    if (default_read_ahead_workers() > 6) {
        EXPECT_GT(reader.workers(), 1u);
    }
}

// Workers start one another, so the threads started are kept under a lock of their own.
std::mutex started_lock;
std::vector<pthread_t> started_threads;

int start_and_keep(pthread_t* thread, void* (*run)(void*), void* argument) {
    int result = pthread_create(thread, nullptr, run, argument);
    if (result == 0) {
        std::lock_guard<std::mutex> hold(started_lock);
        started_threads.push_back(*thread);
    }
    return result;
}

TEST_F(ReadAheadTest, WorkersRunAsBatchThreads) {
    grow("", 4, 5, 3);
    std::vector<std::string> reference;
    reference_walk(root, 0, &reference);
    started_threads.clear();
    ReadAhead reader(4, enters_non_dot, start_and_keep);
    EXPECT_EQ(walk_root(reader, root), reference);
    std::vector<pthread_t> started;
    {
        std::lock_guard<std::mutex> hold(started_lock);
        started = started_threads;
    }
    ASSERT_FALSE(started.empty());
    for (pthread_t thread : started) {
        int policy;
        sched_param parameters;
        ASSERT_EQ(pthread_getschedparam(thread, &policy, &parameters), 0);
        EXPECT_EQ(policy, SCHED_BATCH);
    }
}

// A thread that leaves its processor may run again on every processor it could before; one on
// another processor, or with nowhere else to go, is left as it is.
TEST(LeaveProcessor, ThreadMayRunWhereItCouldBefore) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    struct Restore {
        cpu_set_t* allowed;
        ~Restore() { sched_setaffinity(0, sizeof *allowed, allowed); }
    } restore{&allowed};
    int here = sched_getcpu();
    ASSERT_GE(here, 0);
    auto only = [](std::initializer_list<int> processors) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int processor : processors)
            CPU_SET(processor, &set);
        return set;
    };
    auto mask = [] {
        cpu_set_t set;
        EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        return set;
    };
    // Nowhere else to go.
    cpu_set_t alone = only({here});
    ASSERT_EQ(sched_setaffinity(0, sizeof alone, &alone), 0);
    read_ahead::leave_processor(here);
    cpu_set_t after = mask();
    EXPECT_TRUE(CPU_EQUAL(&after, &alone));
    EXPECT_EQ(sched_getcpu(), here);
    int other = -1;
    for (int processor = 0; processor < CPU_SETSIZE && other < 0; ++processor)
        if (processor != here && CPU_ISSET(processor, &allowed))
            other = processor;
    if (other < 0)
        GTEST_SKIP() << "needs two processors to run on";
    // On the processor, with another to go to; then on another processor than the one named.
    cpu_set_t two = only({here, other});
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    read_ahead::leave_processor(here);
    after = mask();
    EXPECT_TRUE(CPU_EQUAL(&after, &two));
    read_ahead::leave_processor(sched_getcpu() == here ? other : here);
    after = mask();
    EXPECT_TRUE(CPU_EQUAL(&after, &two));
}

TEST_F(ReadAheadTest, OneReaderWalksRootsOneAfterAnotherAndLeavesNoDescriptor) {
    dir("a");
    grow("a", 3, 3, 2);
    dir("b");
    comb(10);
    std::vector<std::string> a_reference, b_reference;
    reference_walk(root + "/a", 0, &a_reference);
    reference_walk(root + "/b", 0, &b_reference);
    int before = open_descriptors();
    {
        ReadAhead reader(4, enters_non_dot);
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(walk_root(reader, root + "/a"), a_reference);
            EXPECT_EQ(walk_root(reader, root + "/b"), b_reference);
            EXPECT_EQ(open_descriptors(), before);
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ReadAheadTest, DirectoryClosedEarlyDropsWhatWasReadBelowIt) {
    grow("", 4, 5, 4);
    int before = open_descriptors();
    for (unsigned workers : {0u, 1u, 8u}) {
        ReadAhead reader(workers, enters_non_dot);
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ReadAhead::Directory* top = reader.open_root(fd, root.size());
        const ListedEntry* entry;
        int taken = 0;
        while (taken < 3 && reader.next(top, &entry)) {
            if (!entry->is_directory || entry->name[0] == '.')
                continue;
            ++taken;
            ReadAhead::Directory* child = reader.open_child(top);
            ASSERT_NE(child, nullptr);
            ASSERT_TRUE(reader.next(child, &entry)); // then leave the rest of it unread
            reader.close(child);
        }
        reader.close(top);
        EXPECT_EQ(open_descriptors(), before) << workers << " workers";
    }
}

// The walk in a child process whose descriptor limit is `limit_to`, as lines through a pipe;
// with `left_open`, the child holds all the descriptors the limit allows but that many.
std::vector<std::string> walk_under_descriptor_limit(unsigned workers, const std::string& path,
                                                     rlim_t limit_to = 32, unsigned left_open = 0) {
    return lines_in_child([&](int pipe_end, std::vector<std::string>* lines) {
        // A small limit leaves a plain run of the test its standard streams and the pipe.
        constexpr unsigned PLAIN_HELD = 4;
        if (limit_to < 32 ? !limit_descriptors_as_in_a_plain_run(limit_to, PLAIN_HELD)
                          : !set_soft_descriptor_limit(limit_to))
            return false;
        std::vector<int> held;
        if (left_open) {
            for (int fd; (fd = dup(pipe_end)) >= 0;)
                held.push_back(fd);
            for (unsigned i = 0; i < left_open && !held.empty(); ++i) {
                close(held.back());
                held.pop_back();
            }
        }
        {
            ReadAhead reader(workers, enters_non_dot);
            *lines = walk_root(reader, path);
        }
        for (int fd : held)
            close(fd);
        return true;
    });
}

TEST_F(ReadAheadTest, TreeWiderAndDeeperThanTheDescriptorLimitIsWalkedWhole) {
    comb(45);
    dir("wide");
    for (int d = 0; d < 80; ++d) {
        dir("wide/" + std::to_string(d));
        dir("wide/" + std::to_string(d) + "/below");
        file("wide/" + std::to_string(d) + "/below/f", d);
    }
    std::vector<std::string> reference;
    reference_walk(root, 0, &reference);
    for (unsigned workers : {0u, 1u, 8u, 32u})
        EXPECT_EQ(walk_under_descriptor_limit(workers, root), reference) << workers << " workers";
}

TEST_F(ReadAheadTest, TreeIsWalkedWholeUnderAVerySmallDescriptorLimit) {
    // The child holds its standard streams and the pipe: 4 of the 8, beside the walk's.
    // Under 8 the workers' share leaves none of them room to run; under 16, one.
    std::vector<std::string> reference = few_descriptors_tree();
    for (rlim_t limit : {8, 16})
        for (unsigned workers : {0u, 32u})
            EXPECT_EQ(walk_under_descriptor_limit(workers, root, limit), reference)
                << workers << " workers, limit " << limit;
}

TEST_F(ReadAheadTest, TreeIsWalkedWholeWithFewDescriptorsLeftUnderALargeLimit) {
    // Descriptors handed down by whatever started the program leave as little room as the
    // smallest limit does.
    std::vector<std::string> reference = few_descriptors_tree();
    for (unsigned left_open : {4u, 12u})
        for (unsigned workers : {0u, 32u})
            EXPECT_EQ(walk_under_descriptor_limit(workers, root, 128, left_open), reference)
                << workers << " workers, " << left_open << " left";
}

TEST_F(ReadAheadTest, NestedDirectoriesStillBeingListedBeyondTheDescriptorLimitAreWalkedWhole) {
    // Each level lists in three chunks or so, and the walk goes down from whichever chunk
    // holds the next level: most levels are left part-listed, more than 32 of them.
    std::string at;
    for (int level = 0; level < 60; ++level) {
        for (int f = 0; f < 400; ++f)
            file(below(at, numbered(std::string(180, 'f').c_str(), f)), level);
        at = below(at, "n");
        dir(at);
    }
    file(below(at, "last"), 1);
    std::vector<std::string> reference;
    reference_walk(root, 0, &reference);
    for (unsigned workers : {0u, 32u})
        EXPECT_EQ(walk_under_descriptor_limit(workers, root), reference) << workers << " workers";
}

TEST_F(ReadAheadTest, DirectoryRenamedWhileItsSubdirectoriesAreReadEndsTheWalk) {
    // Under a tight descriptor limit a directory's descriptor may be given up while its
    // subdirectories are still to be opened, and opened again by name when they are; renamed
    // meanwhile, it can't be. The walk passes over what it can't reach, and ends.
    dir("a");
    for (int b = 0; b < 60; ++b) {
        dir(below("a", numbered("b", b)));
        dir(below(below("a", numbered("b", b)), "c"));
        file(below(below(below("a", numbered("b", b)), "c"), "f"), b);
    }
    for (unsigned workers : {1u, 8u, 32u}) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(20); // a walk that never ends fails the test
            if (!set_soft_descriptor_limit(32))
                _exit(2);
            int code = 0;
            int listed = 0;
            {
                ReadAhead reader(workers, enters_non_dot);
                int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ReadAhead::Directory* top = reader.open_root(fd, root.size());
                const ListedEntry* entry;
                while (reader.next(top, &entry)) {
                    if (entry->name[0] == '.' || !entry->is_directory)
                        continue;
                    ReadAhead::Directory* a = reader.open_child(top);
                    if (!a) {
                        code = 3;
                        break;
                    }
                    bool renamed = false;
                    while (reader.next(a, &entry)) {
                        if (entry->name[0] == '.')
                            continue;
                        if (!renamed) {
                            renamed = true;
                            if (rename((root + "/a").c_str(), (root + "/z").c_str()) != 0)
                                code = 4;
                        }
                        if (ReadAhead::Directory* b = reader.open_child(a)) {
                            std::vector<std::string> below_b;
                            read_ahead_walk(reader, b, 0, &below_b);
                            listed += static_cast<int>(below_b.size());
                            reader.close(b);
                        }
                    }
                    reader.close(a);
                }
                reader.close(top);
            }
            // Each b and its c: itself, . and .., and one entry. The reader is gone, so that the
            // child ends holding nothing.
            _exit(code ? code : listed <= 60 * 6 ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << workers << " workers: status " << status;
        if (rename((root + "/z").c_str(), (root + "/a").c_str()) != 0)
            FAIL() << "could not put the tree back";
    }
}

TEST_F(ReadAheadTest, EntriesVanishingAndAppearingDuringTheWalkAreNeverInvented) {
    // A listed entry was there at some time, and none is listed twice; one that stayed the
    // same all along is listed with its size.
    for (unsigned workers : {0u, 1u, 4u, 32u}) {
        for (int d = 0; d < 20; ++d) {
            dir(numbered("d", d));
            for (int f = 0; f < 50; ++f)
                file(below(numbered("d", d), numbered("f", f)), f);
        }
        std::set<std::string> ever;
        for (int d = 0; d < 20; ++d)
            for (int f = 0; f < 50; ++f)
                ever.insert(below(numbered("d", d), numbered("f", f)));
        std::set<std::string> touched;
        ReadAhead reader(workers, enters_non_dot);
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ReadAhead::Directory* top = reader.open_root(fd, root.size());
        std::multiset<std::string> listed;
        std::vector<std::pair<std::string, long long>> sizes;
        const ListedEntry* entry;
        bool changed = false;
        while (reader.next(top, &entry)) {
            std::string name = entry->name;
            if (name[0] == '.' || !entry->is_directory)
                continue;
            ReadAhead::Directory* child = reader.open_child(top);
            if (!child)
                continue;
            const ListedEntry* inner;
            while (reader.next(child, &inner)) {
                if (inner->name[0] == '.')
                    continue;
                std::string path = name + "/" + inner->name;
                listed.insert(path);
                sizes.emplace_back(path, inner->size);
                if (changed)
                    continue;
                changed = true; // change what lies ahead, read ahead or not
                for (int d = 0; d < 20; d += 3) {
                    std::string sub = numbered("d", d);
                    for (int f = 0; f < 50; f += 2) {
                        std::string gone = below(sub, numbered("f", f));
                        unlink((root + "/" + gone).c_str());
                        touched.insert(gone);
                        std::string fresh = sub + "/new" + std::to_string(f);
                        file(fresh, 1000);
                        ever.insert(fresh);
                        touched.insert(fresh);
                    }
                    std::string grown = sub + "/f1";
                    file(grown, 999);
                    touched.insert(grown);
                }
            }
            reader.close(child);
        }
        reader.close(top);
        for (const std::string& path : listed) {
            EXPECT_EQ(listed.count(path), 1u) << path;
            EXPECT_TRUE(ever.count(path)) << path;
        }
        for (const auto& [path, size] : sizes) {
            if (touched.count(path))
                continue;
            std::size_t slash = path.rfind("/f");
            EXPECT_EQ(size, std::stoll(path.substr(slash + 2))) << path;
        }
        for (const std::string& path : ever) {
            if (touched.count(path))
                continue;
            EXPECT_EQ(listed.count(path), 1u) << path << ", " << workers << " workers";
        }
        TearDown();
        SetUp();
    }
}

} // namespace
