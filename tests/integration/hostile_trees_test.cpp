// Trees built to break a walk: huge, deep, long or odd names, loops, locked and changing
// directories. Every run must end with the total line, and say on standard error, with exit
// status 1, whatever it had to pass over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "program_run.h"
#include "temp_tree.h"

namespace {

constexpr std::size_t PATH_CHARS = 259;
constexpr std::size_t LISTABLE_DIRECTORY = 255;
// A walked directory's child buffer holds its path, a backslash and a name of this many bytes.
constexpr std::size_t CHILD_NAME = 254;

// Whether the walk lists a file of this name in a directory printed with this length.
bool walk_lists(std::size_t directory_length, std::size_t name_length) {
    return directory_length <= LISTABLE_DIRECTORY && name_length <= CHILD_NAME &&
           directory_length + 1 + name_length <= PATH_CHARS;
}

std::string repeat(const std::string& part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += part;
    return text;
}

class HostileTree : public TreeTest {};

TEST_F(HostileTree, DirectoryOfAHundredThousandEntries) {
    constexpr int entries = 100000;
    dir("big");
    int big = open((root + "/big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(big, 0);
    std::vector<std::string> paths;
    long long total = 0;
    for (int i = 0; i < entries; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "e%06d", i);
        paths.push_back(std::string("big/") + name);
        int fd = openat(big, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        // A few sizes, so that a lost or doubled entry may show in the total too.
        if (i % 10000 == 0) {
            ASSERT_EQ(ftruncate(fd, i / 10000 + 1), 0);
            total += i / 10000 + 1;
        }
        close(fd);
    }
    close(big);
    Outcome r = run(root, {"big"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, listing(paths, total, dos));
}

// A chain of directories named a, each holding a file f, deeper than any path may reach; the
// deepest directory the walk lists from the root also holds a file whose path is 259 bytes
// long and one of 260.
TEST_F(HostileTree, TreeDeeperThanThePathLimit) {
    constexpr std::size_t levels = 200;
    std::size_t deepest = (LISTABLE_DIRECTORY - dos.size()) / 2;
    std::size_t fitting = PATH_CHARS - (dos.size() + 2 * deepest) - 1;
    std::vector<std::pair<std::size_t, std::string>> files; // level and name
    std::string chain;
    for (std::size_t level = 0; level <= levels; ++level) {
        if (level)
            chain += level > 1 ? "/a" : "a";
        if (level < levels)
            dir(chain.empty() ? "a" : chain + "/a");
        std::string at = chain.empty() ? "" : chain + "/";
        file(at + "f", static_cast<off_t>(level + 1));
        files.emplace_back(level, "f");
        if (level == deepest) {
            for (std::size_t length : {fitting, fitting + 1}) {
                file(at + std::string(length, 'g'), 1000);
                files.emplace_back(level, std::string(length, 'g'));
            }
        }
    }
    auto chain_to = [](std::size_t level) {
        return level ? std::string(1, 'a').append(repeat("/a", level - 1)) : "";
    };

    struct Case {
        std::size_t cwd_level;
        std::vector<std::string> specs;
        std::size_t first_level; // the level of the directory printed as the prefix
        std::string prefix;
    } const cases[] = {
        {0, {}, 0, dos},
        // Relative paths are shorter, so the walk reaches deeper.
        {60, {".\\a"}, 61, ".\\a"},
        // The working directory's path is too long for the default spec: nothing is listed.
        {150, {}, levels + 1, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        long long total = 0;
        // Said: each file of a listed directory whose path is too long, and the first directory
        // too deep to list, once; nothing below it.
        std::vector<std::string> said;
        bool unlistable_said = false;
        for (const auto& [level, name] : files) {
            if (level < c.first_level)
                continue;
            std::size_t printed = c.prefix.size() + 2 * (level - c.first_level);
            if (!walk_lists(printed, name.size())) {
                if (printed <= LISTABLE_DIRECTORY)
                    said.push_back("\\" + name + "' left out: its path would pass 259 bytes");
                else if (!unlistable_said && printed <= PATH_CHARS)
                    said.push_back("\\a': its path passes 255 bytes");
                unlistable_said = unlistable_said || printed > LISTABLE_DIRECTORY;
                continue;
            }
            std::string below = repeat("a/", level - c.first_level);
            expected.push_back(below + name);
            total += name == "f" ? static_cast<long long>(level + 1) : 1000;
        }
        if (c.first_level > levels)
            said = {"cannot access '.': File name too long"};
        Outcome r = run(root + "/" + chain_to(c.cwd_level), c.specs);
        EXPECT_EQ(r.status, 1) << c.cwd_level;
        EXPECT_EQ(r.out, listing(expected, total, c.prefix, chain_to(c.first_level)))
            << c.cwd_level;
        // The directory too deep to list is said where the walk meets it, among the files of
        // its parent: compare without regard to order.
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), said.size()) << c.cwd_level << ": " << r.err;
        for (const std::string& text : said)
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) {
                                        return line.find(text) != std::string::npos;
                                    }),
                      1)
                << c.cwd_level << ": " << text << " in " << r.err;
    }
}

// The walk recurses once for each level: the deepest paths still fit a small stack.
TEST_F(HostileTree, DeepestPathsUnderASmallStackLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's frames need more stack";
#endif
    std::string chain = "a";
    dir(chain);
    while (dos.size() + 1 + chain.size() + 2 <= LISTABLE_DIRECTORY) {
        chain += "/a";
        dir(chain);
    }
    file(chain + "/f", 3);
    file("g", 4);
    Outcome reference = run(root, {});
    ASSERT_EQ(reference.status, 0);
    ASSERT_NE(reference.out.find("\\F\r\n"), std::string::npos);
    Outcome r = run(root, {"-c", "ulimit -s 48 && exec \"$0\"", SIZELIST_PATH}, nullptr, SAME_USER,
                    "/bin/sh");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, reference.out);
}

TEST_F(HostileTree, NamesOf254And255Bytes) {
    std::string n254(254, 'n');
    std::string m255(255, 'm');
    dir("d");
    file("d/" + n254, 1);
    file("d/" + m255, 2);
    std::string r254(254, 'r');
    dir("d/" + r254); // its path is too long to list
    file("d/" + r254 + "/x", 4);
    // What is said of the entries of d, in the order of its listing, under the prefix given.
    auto said = [&](const std::string& prefix, std::map<std::string, std::string> reasons) {
        std::vector<std::string> lines;
        for (const std::string& name : names_in(root + "/d"))
            if (reasons.count(name))
                lines.push_back("'" + prefix + "\\" + name + "'" + reasons[name]);
        return lines;
    };
    const std::string too_deep = ": its path passes 255 bytes";
    const std::string too_long = " left out: its path would pass 259 bytes";
    const ListingCase cases[] = {
        // Matches of the spec itself, a directory's entries among them, fit the path limit.
        {"d\\*", "d", "d", {n254, m255}, 3, said("d", {{r254, too_deep}})},
        {"d\\m*", "d", "d", {m255}, 2},
        {".\\d", ".\\d", "d", {n254, m255}, 3, said(".\\d", {{r254, too_deep}})},
        // Inside a walked directory, a 255-byte name would overrun the child buffer.
        {".\\*", ".", "", {"d/" + n254}, 1, said(".\\d", {{m255, too_long}, {r254, too_deep}})},
        {dos + "\\d\\*",
         "",
         "",
         {},
         0,
         said(dos + "\\d", {{n254, too_long}, {m255, too_long}, {r254, too_long}})},
    };
    expect_listings(cases);
}

TEST_F(HostileTree, LeadBytesAnywhereInNames) {
    std::string pairs(100, '\x81');
    file("\x81\x81\x81\x81", 1);
    dir(pairs);
    file(pairs + "/a.txt", 2);
    dir("\x81\x81\x81"); // a lead byte last: the backslash after it is read as its second byte
    file("\x81\x81\x81/b", 4);
    file("c\x81", 8);
    file("\x81"
         "a",
         16);
    dir("\xE0");
    dir("\xE0/\xFC");
    file("\xE0/\xFC/x", 32);
    file("\x9Fz\xFC", 64);
    Outcome r = run(root, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing({"\x81\x81\x81\x81", pairs + "/a.txt", "\x81\x81\x81/b", "c\x81",
                              "\x81"
                              "a",
                              "\xE0/\xFC/x", "\x9Fz\xFC"},
                             127, dos));
}

// Many UTF-8 names end in a lead byte (0xC4 0x81). Read as code page 932, the backslash after
// such a name is that character's second byte; where that reading finds nothing, the byte is
// a separator, so a spec that goes through the name lists what it names, printed where it is.
TEST_F(HostileTree, SpecsThroughANameEndingInALeadByteListWhatTheyName) {
    const std::string name = "\xC4\x81";
    dir(name);
    dir(name + "/src");
    file(name + "/src/mine", 1);
    file(name + "/f", 2);
    dir("src");
    file("src/parent", 4);
    file("f", 8);
    struct Case {
        std::string cwd;
        std::vector<std::string> specs;
        std::vector<std::string> files;
        long long total;
    } const cases[] = {
        {name, {}, {name + "/src/mine", name + "/f"}, 3},
        {"", {dos + "\\" + name + "\\*"}, {name + "/src/mine", name + "/f"}, 3},
        {"", {dos + "\\" + name + "\\f"}, {name + "/f"}, 2},
        {"", {dos + "\\" + name + "\\src"}, {name + "/src/mine"}, 1},
        {"", {name + "\\*"}, {name + "/src/mine", name + "/f"}, 3},
        {name, {"*"}, {name + "/src/mine", name + "/f"}, 3},
        {"", {dos + "\\" + name}, {name + "/src/mine", name + "/f"}, 3},
        {"", {}, {name + "/src/mine", name + "/f", "src/parent", "f"}, 15},
    };
    for (const Case& c : cases) {
        Outcome r = run(root + "/" + c.cwd, c.specs);
        EXPECT_EQ(r.status, 0) << c.cwd << " " << c.specs.size();
        EXPECT_EQ(r.out, listing(c.files, c.total, dos)) << c.cwd << " " << c.specs.size();
    }
}

// Links are never followed: each is listed as a file of its own size, the length of its
// target, and a path through a link to a directory reaches nothing.
TEST_F(HostileTree, LinkLoopsEnd) {
    std::map<std::string, std::string> links = {
        {"loop/a", "b"},
        {"loop/b", "c"},
        {"loop/c", "a"},
        {"loop/deep/x/y/anc", "../../.."},
        {"loop/deep/x/y/top", root},
        {"loop/deep/slash", "/"},
        {"loop/d1", "deep"},
        {"loop/d2", "d1"},
    };
    dir("loop");
    dir("loop/deep");
    dir("loop/deep/x");
    dir("loop/deep/x/y");
    file("loop/deep/x/y/f", 5);
    std::vector<std::string> all = {"loop/deep/x/y/f"};
    long long total = 5;
    for (const auto& [path, target] : links) {
        link(target, path);
        all.push_back(path);
        total += static_cast<long long>(target.size());
    }
    // The entries below loop and below loop/deep, as paths from there, and their sizes.
    std::vector<std::string> in_loop;
    std::vector<std::string> in_deep;
    long long deep_total = 0;
    for (const std::string& path : all) {
        in_loop.push_back(path.substr(5));
        if (path.rfind("loop/deep/", 0) == 0) {
            in_deep.push_back(path.substr(10));
            deep_total += links.count(path) ? static_cast<long long>(links[path].size()) : 5;
        }
    }
    const std::string looping = "Too many levels of symbolic links";
    // A spec's path follows links, as the kernel does; the walk below what it names never does.
    const ListingCase cases[] = {
        {"loop", dos, "", all, total},
        {"loop\\a", "loop", "loop", {"a"}, 1},
        {"loop\\d2", "loop", "loop", {"d2"}, 2},
        {"loop\\d2\\*", "loop\\d2", "loop/deep", in_deep, deep_total},
        {"loop\\deep\\x\\y\\anc\\deep", "loop\\deep\\x\\y\\anc\\deep", "loop/deep", in_deep,
         deep_total},
        {"loop\\deep\\x\\y\\anc\\*", "loop\\deep\\x\\y\\anc", "loop", in_loop, total - 5 + 5},
        {"loop\\a\\x", "", "", {}, 0, {"cannot access 'loop\\a\\x': " + looping}},
        {"loop\\b\\*.*", "", "", {}, 0, {"cannot access 'loop\\b\\*.*': " + looping}},
    };
    expect_listings(cases);
}

// A directory without read permission can't be listed, and that is said; one with search
// permission only still yields an entry named in the spec.
TEST_F(HostileTree, UnlistableDirectoriesYieldNothingBelowThem) {
    file("a", 1);
    dir("shut");
    file("shut/f", 2);
    dir("shut/sub");
    file("shut/sub/g", 4);
    dir("pass");
    file("pass/h", 8);
    dir("d");
    file("d/k", 16);
    // Below a match: one that can't be opened, and one whose entries' status can't be read.
    dir("d/inner");
    file("d/inner/x", 32);
    dir("d/look");
    file("d/look/y", 64);
    // Each is said, with the system's reason; the working directory as the host spells it.
    std::string cwd = "C:" + root;
    std::replace(cwd.begin(), cwd.end(), '/', '\\');
    const std::string denied = "': Permission denied";
    auto unreadable = [&](const std::string& path) {
        return "cannot read directory '" + cwd + "\\" + path + denied;
    };
    std::vector<std::string> in_d;
    for (const std::string& name : names_in(root + "/d"))
        if (name != "k")
            in_d.push_back(unreadable("d\\" + name));
    std::vector<std::string> all;
    for (const std::string& name : names_in(root))
        if (name == "shut" || name == "pass")
            all.push_back(unreadable(name));
        else if (name == "d")
            all.insert(all.end(), in_d.begin(), in_d.end());
    const ListingCase cases[] = {
        {"*", dos, "", {"a", "d/k"}, 17, all},
        {"d", dos, "", {"d/k"}, 16, in_d},
        {"shut", "", "", {}, 0, {unreadable("shut")}},
        {"shut\\*", "", "", {}, 0, {"cannot access 'shut\\*" + denied}},
        {"shut\\f", "", "", {}, 0, {"cannot access 'shut\\f" + denied}},
        {"pass", "", "", {}, 0, {unreadable("pass")}},
        {"pass\\*", "", "", {}, 0, {"cannot access 'pass\\*" + denied}},
        {"pass\\h", "pass", "pass", {"h"}, 8},
    };
    // Root lists any directory, so as root the program runs as nobody, from a copy it can
    // reach: the build may lie in a directory only root can enter. The tree is readable.
    uid_t user = geteuid() == 0 ? 65534 : SAME_USER;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    std::string program = program_copy();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(chmod((root + "/shut").c_str(), 0), 0);
    ASSERT_EQ(chmod((root + "/pass").c_str(), 0111), 0);
    ASSERT_EQ(chmod((root + "/d/inner").c_str(), 0), 0);
    ASSERT_EQ(chmod((root + "/d/look").c_str(), 0444), 0);
    std::vector<Outcome> outcomes;
    for (const ListingCase& c : cases)
        outcomes.push_back(run(root, {c.spec}, nullptr, user, program.c_str()));
    for (const char* path : {"/shut", "/pass", "/d/inner", "/d/look"})
        ASSERT_EQ(chmod((root + path).c_str(), 0755), 0);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const ListingCase& c = cases[i];
        EXPECT_EQ(outcomes[i].status, c.passed_over.empty() ? 0 : 1)
            << c.spec << ": " << outcomes[i].err;
        EXPECT_EQ(outcomes[i].out, listing(c.files, c.total, c.prefix, c.below)) << c.spec;
        expect_reports(outcomes[i].err, c.passed_over, c.spec);
    }
}

long long size_of(long number) {
    return number % 13 + 1;
}

// Adds and removes files and directories in its directory until it is destroyed. Every name is
// new, its size follows from the number in it, and it appears whole, renamed from a dot-name,
// so a printed line has only one possible size.
class Churn {
  public:
    explicit Churn(std::string directory)
        : directory(std::move(directory)), thread([this] { loop(); }) {}
    ~Churn() {
        stop = true;
        thread.join();
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

  private:
    static constexpr long live = 50;

    void make_file(const std::string& path, long number) {
        int fd = open((directory + "/.new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return;
        if (ftruncate(fd, size_of(number)) == 0)
            rename((directory + "/.new").c_str(), path.c_str());
        close(fd);
    }

    void loop() {
        for (long n = 0; !stop; ++n) {
            std::string file = directory + "/v" + std::to_string(n);
            make_file(file, n);
            std::string staged = directory + "/.dir";
            mkdir(staged.c_str(), 0755);
            make_file(staged + "/v" + std::to_string(n), n);
            rename(staged.c_str(), (directory + "/w" + std::to_string(n)).c_str());
            if (n >= live) {
                std::string old = std::to_string(n - live);
                unlink((directory + "/v" + old).c_str());
                unlink((directory + "/w" + old + "/v" + old).c_str());
                rmdir((directory + "/w" + old).c_str());
            }
        }
    }

    std::string directory;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// While entries come and go, the listing still ends with a total that agrees with its lines,
// and every entry that stays put is listed once.
TEST_F(HostileTree, EntriesVanishDuringTheWalk) {
    constexpr long stable = 2000;
    dir("stable");
    for (long i = 0; i < stable; ++i)
        file("stable/s" + std::to_string(i), static_cast<off_t>(size_of(i)));
    dir("churn");
    Churn churn(root + "/churn");
    for (int run_number = 0; run_number < 20; ++run_number) {
        Outcome r = run(root, {});
        ASSERT_EQ(r.err, "");
        ASSERT_EQ(r.status, 0);
        std::vector<std::string> lines;
        ASSERT_TRUE(split_lines(r.out, &lines));
        ASSERT_FALSE(lines.empty());
        std::string last = lines.back();
        lines.pop_back();
        long long total = 0;
        std::map<std::string, int> seen;
        for (const std::string& line : lines) {
            std::size_t name = line.rfind('\\') + 1;
            bool kept = line.compare(0, name, dos + "\\STABLE\\") == 0 && line[name] == 'S';
            bool churned =
                line.compare(0, dos.size() + 7, dos + "\\CHURN\\") == 0 && line[name] == 'V';
            ASSERT_TRUE(kept || churned) << line;
            total += size_of(std::stol(line.substr(name + 1)));
            if (kept)
                ++seen[line];
        }
        EXPECT_EQ(last, "Total File Size : " + std::to_string(total));
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(stable));
        for (const auto& [line, count] : seen)
            EXPECT_EQ(count, 1) << line;
    }
}

} // namespace
