// The lister over the host volume with its read-ahead on 0, 1, 4 and 32 workers: the output
// is the same, byte for byte, on trees of every shape, as it is under a descriptor limit of 32
// and when no thread can be started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "lister.h"
#include "platform/host/host_volume.h"
#include "platform/output.h"
#include "support/descriptor_limit.h"
#include "support/host_tree.h"

namespace {

constexpr unsigned DEFAULT_WORKERS = ~0u;

struct Limits {
    rlim_t descriptors = 0; // 0: as inherited
    rlim_t processes = 0;
};

bool become_nobody() {
    return setgid(65534) == 0 && setuid(65534) == 0;
}

// Runs the lister in a child process in cwd, with a host volume of that many read-ahead
// workers (DEFAULT_WORKERS: as the machine gives), as nobody when run as root so that
// permissions hold, and returns what it wrote; "exit N" when it did not end with status 0.
std::string list_in_child(const std::string& cwd, const std::vector<std::string>& specs,
                          unsigned workers, Limits limits = {}) {
    std::vector<std::string> words = {"sizelist"};
    words.insert(words.end(), specs.begin(), specs.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (chdir(cwd.c_str()) != 0 || (geteuid() == 0 && !become_nobody()))
            _exit(126);
        // A small limit leaves a plain run the standard streams and the pipe beside the program's.
        constexpr unsigned PLAIN_HELD = 4;
        if (limits.descriptors &&
            (limits.descriptors < 32
                 ? !limit_descriptors_as_in_a_plain_run(limits.descriptors, PLAIN_HELD)
                 : !set_soft_descriptor_limit(limits.descriptors)))
            _exit(125);
        if (limits.processes) {
            rlimit limit{limits.processes, limits.processes};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0)
                _exit(125);
        }
        clib::stdout_attach(out[1]);
        sizelist::total_size = 0;
        int status;
        if (workers == DEFAULT_WORKERS) {
            HostVolume host;
            set_active_volume(&host);
            status = sizelist::main(static_cast<int>(words.size()), argv.data());
        } else {
            HostVolume host(workers);
            set_active_volume(&host);
            status = sizelist::main(static_cast<int>(words.size()), argv.data());
        }
        close(out[1]); // everything is written: the lister flushed it
        _exit(status);
    }
    close(out[1]);
    std::string text;
    char chunk[65536];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return text;
}

class HostWalk : public HostTreeTest {
  protected:
    // Wide, deep, one big directory, links, an unreadable directory, empty directories, and
    // names of every kind: dot-names, blanks, letter case, code page 932 pairs with 0x5C
    // second bytes, UTF-8 names ending in a lead byte, names holding a backslash.
    void make_mixed_tree() {
        dir("wide");
        dir("wide/.keep");
        file("wide/.keep/kept", 17);
        for (int i = 0; i < 60; ++i) {
            std::string wide = "wide/d" + std::to_string(i);
            dir(wide);
            for (int j = 0; j < 20; ++j)
                file(wide + "/f" + std::to_string(j), i * 100 + j);
            dir(wide + "/empty");
        }
        std::string deep = "deep";
        dir(deep);
        // Past the path limit, where the walk stops entering.
        for (int level = 0; level < 130; ++level) {
            deep += '/';
            deep += std::to_string(level % 10);
            dir(deep);
            file(deep + "/x", level);
        }
        dir("big");
        for (int i = 0; i < 5000; ++i)
            file("big/entry" + std::to_string(i), i % 7);
        dir("names");
        for (const std::string name : {".dot", "with blank", "Case", "case", "\x95\x5C",
                                       "\x83\x5C\x83\x74", "\xE3\x83\x89", "a\\b", "\\lead"}) {
            dir("names/" + name);
            file("names/" + name + "/in", 3);
            file("names/" + name + "_file", 5);
        }
        link("../wide", "names/to_wide");
        link("loop", "names/loop");
        dir("locked");
        file("locked/hidden_by_mode", 11);
        lock_out("locked");
        file("top.txt", 13);
    }

    std::string dos_root() const {
        std::string path = root;
        for (char& c : path)
            c = c == '/' ? '\\' : c;
        return path;
    }
};

TEST_F(HostWalk, OutputIsTheSameWhateverTheWorkers) {
    make_mixed_tree();
    const std::vector<std::vector<std::string>> runs = {
        {}, {"*"}, {"wide\\D1*"}, {"C:" + dos_root()}, {"big", "deep", "names"}};
    for (const std::vector<std::string>& specs : runs) {
        std::string one_thread = list_in_child(root, specs, 0);
        ASSERT_NE(one_thread.rfind("Total File Size : ", 0), 0u) << specs.size(); // files listed
        ASSERT_EQ(one_thread.find("exit "), std::string::npos);
        for (unsigned workers : {1u, 4u, 32u, DEFAULT_WORKERS})
            EXPECT_EQ(list_in_child(root, specs, workers), one_thread)
                << workers << " workers, " << specs.size() << " specs";
    }
    // What the one-thread walk itself lists: every file not under a dot-name, nothing in the
    // directory it can't read, links as files of their own size.
    std::string all = list_in_child(root, {}, 0);
    EXPECT_EQ(all.find("HIDDEN_BY_MODE"), std::string::npos);
    EXPECT_EQ(all.find(".KEEP"), std::string::npos);
    EXPECT_NE(all.find("\\NAMES\\TO_WIDE\r\n"), std::string::npos);
    EXPECT_NE(all.find("\\NAMES\\\\LEAD\\IN\r\n"), std::string::npos);
    EXPECT_NE(all.find("\\NAMES\\A\\B\\IN\r\n"), std::string::npos);
}

// The default spec's search, for every name, is read through the read-ahead; "*" is read
// inline. Both list the same, hidden and system entries left out by their attributes.
TEST_F(HostWalk, SearchForEveryNameListsAsTheInlineSearchDoes) {
    make_mixed_tree();
    const struct {
        const char* name;
        const char* value;
        bool is_directory;
    } marked[] = {{"hidden_file", "0x2", false},
                  {"system_file", "0x4", false},
                  {"read_only_file", "0x1", false},
                  {"hidden_dir", "0x2", true},
                  {"archived_dir", "0x20", true}};
    bool attributes = true;
    for (const auto& entry : marked) {
        if (entry.is_directory) {
            dir(entry.name);
            file(std::string(entry.name) + "/inside", 7);
        } else {
            file(entry.name, 9);
        }
        std::string value = entry.value;
        attributes = attributes && lsetxattr((root + "/" + entry.name).c_str(), "user.DOSATTRIB",
                                             value.c_str(), value.size() + 1, 0) == 0;
    }
    std::string inline_search = list_in_child(root, {"*"}, 0);
    ASSERT_EQ(inline_search.find("exit "), std::string::npos);
    for (unsigned workers : {0u, 4u, 32u})
        EXPECT_EQ(list_in_child(root, {}, workers), inline_search) << workers << " workers";
    EXPECT_NE(inline_search.find("\\READ_ONLY_FILE\r\n"), std::string::npos);
    EXPECT_NE(inline_search.find("\\ARCHIVED_DIR\\INSIDE\r\n"), std::string::npos);
    if (!attributes)
        return; // no user attributes here: nothing is hidden
    EXPECT_EQ(inline_search.find("HIDDEN_FILE"), std::string::npos);
    EXPECT_EQ(inline_search.find("SYSTEM_FILE"), std::string::npos);
    EXPECT_EQ(inline_search.find("HIDDEN_DIR"), std::string::npos);
}

TEST_F(HostWalk, ListsUnderADescriptorLimitOf32) {
    make_mixed_tree();
    std::string one_thread = list_in_child(root, {}, 0);
    EXPECT_EQ(list_in_child(root, {}, DEFAULT_WORKERS, {32, 0}), one_thread);
    EXPECT_EQ(list_in_child(root, {}, 32, {32, 0}), one_thread);
}

// Under the smallest limit the program lists everything at (ulimit -n 7), a spec of two names
// walks a tree whose workers, while the walk is below one of many directories, keep opening the
// others: the walk waits for the descriptors they hold rather than pass a directory over.
TEST_F(HostWalk, ListsUnderTheSmallestDescriptorLimit) {
    dir("share");
    dir("share/doc");
    for (int i = 0; i < 808; ++i) {
        std::string package = "share/doc/package-" + std::to_string(1000 + i) + "-docs";
        dir(package);
        for (int f = 0; f < 1 + i % 8; ++f)
            file(package + "/file-number-" + std::to_string(f) + ".txt.gz", f);
        if (i % 9 == 0) {
            std::string at = package;
            for (int level = 0; level <= i % 4; ++level) {
                at += "/level" + std::to_string(level);
                dir(at);
                for (int f = 0; f <= (i + level) % 12; ++f)
                    file(at + "/f" + std::to_string(f) + ".py", level);
            }
        }
        if (i % 11 == 0)
            link("../package-1000-docs", package + "/link");
    }
    std::string one_thread = list_in_child(root, {"share\\doc"}, 0);
    ASSERT_EQ(one_thread.find("exit "), std::string::npos);
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(list_in_child(root, {"share\\doc"}, DEFAULT_WORKERS, {8, 0}), one_thread);
}

TEST_F(HostWalk, ListsWhenNoThreadCanStart) {
    if (geteuid() != 0 && getuid() != 65534)
        GTEST_SKIP() << "needs root, to run as a user whose process limit stops every thread";
    make_mixed_tree();
    std::string one_thread = list_in_child(root, {}, 0);
    // Nobody runs one process here, the child, so a limit of one process stops every thread.
    EXPECT_EQ(list_in_child(root, {}, 8, {0, 1}), one_thread);
}

} // namespace
