// Runs the built program on specs written as a Unix shell user writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "program_run.h"
#include "temp_tree.h"

namespace {

// Ends in 0x89, a lead byte to code page 932.
const std::string DOWNLOADS =
    "\xE3\x83\x80\xE3\x82\xA6\xE3\x83\xB3\xE3\x83\xAD\xE3\x83\xBC\xE3\x83\x89";

class UnixSpecs : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        dir("rel");
        dir("rel/dir");
        file("rel/dir/a.txt", 1);
        dir("rel/dir/sub");
        file("rel/dir/sub/c.txt", 2);
        file("rel/b.txt", 4);
        file("rel/n.doc", 8);
        file("rel/.hidden", 1000);
        file("top.txt", 16);
    }

    struct Case {
        std::string cwd; // below the root
        std::string spec;
        std::string prefix;
        std::string below;
        std::vector<std::string> files;
        long long total;
        std::vector<std::string> passed_over = {}; // as ListingCase has it
    };

    void expect_runs(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            Outcome r = run(root + "/" + c.cwd, {c.spec});
            EXPECT_EQ(r.status, c.passed_over.empty() ? 0 : 1) << c.spec << ": " << r.err;
            EXPECT_EQ(r.out, listing(c.files, c.total, c.prefix, c.below))
                << c.spec << " in " << c.cwd;
            expect_reports(r.err, c.passed_over, c.spec);
        }
    }
};

TEST_F(UnixSpecs, SlashesSeparateAndALeadingSlashIsTheRoot) {
    const std::vector<std::string> dir_files = {"a.txt", "sub/c.txt"};
    const std::vector<std::string> rel_files = {"dir/a.txt", "dir/sub/c.txt", "b.txt", "n.doc"};
    expect_runs({
        {"", root + "/rel/dir", dos + "\\rel\\dir", "rel/dir", dir_files, 3},
        {"", root + "//rel///dir/", dos + "\\rel\\dir", "rel/dir", dir_files, 3},
        {"", "rel/dir", "rel\\dir", "rel/dir", dir_files, 3},
        {"", "rel/dir/", "rel\\dir", "rel/dir", dir_files, 3},
        {"", "rel/*.txt", "rel", "rel", {"b.txt"}, 4},
        {"", root + "/rel/?.doc", dos + "\\rel", "rel", {"n.doc"}, 8},
        {"rel/dir", "../*.doc", "..", "rel", {"n.doc"}, 8},
        // Either separator, in any mix.
        {"", "rel/dir\\sub", "rel\\dir\\sub", "rel/dir/sub", {"c.txt"}, 2},
        {"", "rel\\dir/sub/", "rel\\dir\\sub", "rel/dir/sub", {"c.txt"}, 2},
        {"", root + "/rel\\*.doc", dos + "\\rel", "rel", {"n.doc"}, 8},
        {"", "rel\\dir", "rel\\dir", "rel/dir", dir_files, 3},
        // "." and "..", alone or last, name that directory, listed under the name as given.
        {"rel", ".", ".", "rel", rel_files, 15},
        {"rel", ".\\", ".", "rel", rel_files, 15},
        {"rel/dir", "..", "..", "rel", rel_files, 15},
        {"rel/dir", "..\\", "..", "rel", rel_files, 15},
        {"rel", "dir/.", "dir\\.", "rel/dir", dir_files, 3},
        {"rel/dir/sub", "../..", "..\\..", "rel", rel_files, 15},
        {"rel/dir", "sub/..", "sub\\..", "rel/dir", dir_files, 3},
        {"", "rel/nothing", "", "", {}, 0, {"cannot access 'rel\\nothing': No such file"}},
    });
}

// The directory's UTF-8 name ends in a byte that code page 932 reads as a lead byte; the '/'
// after it still separates, a relative spec is printed relative, and every file is printed
// where it is.
TEST_F(UnixSpecs, NameEndingInALeadByteBeforeASlash) {
    dir(DOWNLOADS);
    file(DOWNLOADS + "/a.txt", 1);
    file(DOWNLOADS + "/b.doc", 2);
    dir(DOWNLOADS + "/sub");
    file(DOWNLOADS + "/sub/c.txt", 4);
    expect_runs({
        // Read as code page 932 the backslash is the last character's second byte; ".\\"
        // before it keeps the spec a relative path rather than a bare name.
        {"", DOWNLOADS + "/", ".\\" + DOWNLOADS, DOWNLOADS, {"a.txt", "b.doc", "sub/c.txt"}, 7},
        {"", DOWNLOADS + "/*.txt", ".\\" + DOWNLOADS, DOWNLOADS, {"a.txt"}, 1},
        {"", DOWNLOADS + "/sub", ".\\" + DOWNLOADS + "\\sub", DOWNLOADS + "/sub", {"c.txt"}, 4},
        {"",
         root + "/" + DOWNLOADS + "/sub",
         dos + "\\" + DOWNLOADS + "\\sub",
         DOWNLOADS + "/sub",
         {"c.txt"},
         4},
    });
}

TEST_F(UnixSpecs, HelpAndVersionOnlyAlone) {
    Outcome help = run(root, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("spec"), std::string::npos);
    EXPECT_NE(help.out.find("man sizelist"), std::string::npos);
    EXPECT_EQ(help.out.find("Total File Size"), std::string::npos);

    Outcome version = run(root, {"--version"});
    EXPECT_EQ(version.status, 0);
    // The version, and whether the program was built with SMB drives.
    const std::string first = "sizelist " SIZELIST_VERSION "\n";
    EXPECT_TRUE(version.out == first + "SMB drives: built in\n" ||
                version.out == first + "SMB drives: not built in\n")
        << version.out;

    // With anything beside them, or spelt otherwise, they are specs like any other.
    file("--help", 1);
    file("-h", 2);
    file("--version", 4);
    expect_runs({
        {"", "-h", dos, "", {"-h"}, 2},
        {"", "--HELP", dos, "", {"--help"}, 1},
    });
    Outcome twice = run(root, {"--help", "--version"});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.out,
              upper(dos + "\\--HELP\r\n" + dos + "\\--VERSION\r\n") + "Total File Size : 5\r\n");
}

bool write_file(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0)
        close(fd);
    return written;
}

std::string own_map(unsigned id) {
    return std::to_string(id) + " " + std::to_string(id) + " 1";
}

// Runs the program on "/" in a private mount namespace whose root holds little besides this
// tree: /tmp is a new file system holding only the tree, the large top-level directories are
// covered with empty ones, and so are the parts of /usr the loader doesn't need.
// Writes to the pipe "run", the status, the output and what went to standard error; or
// "skip" and why.
[[noreturn]] void run_on_small_root(const std::string& root, const std::string& program,
                                    int report) {
    auto send = [report](const std::string& text) {
        ssize_t ignored = write(report, text.data(), text.size());
        (void)ignored;
    };
    auto skip = [&](const std::string& why) {
        send("skip" + why + ": " + std::strerror(errno));
        _exit(0);
    };
    // Without privilege, in a user namespace of its own that maps the user to itself.
    uid_t user = geteuid();
    gid_t group = getegid();
    if (unshare(user == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        skip("unshare");
    if (user != 0 && !(write_file("/proc/self/uid_map", own_map(user)) &&
                       write_file("/proc/self/setgroups", "deny") &&
                       write_file("/proc/self/gid_map", own_map(group))))
        skip("map the user");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        skip("private /");
    // /usr holds the libraries; /proc and /dev, small, serve the sanitizers and valgrind.
    const std::set<std::string> kept = {"usr", "tmp", "proc", "dev"};
    std::vector<std::string> cover = {"/usr/share", "/usr/include", "/usr/src", "/usr/local"};
    DIR* top = opendir("/");
    while (dirent* entry = top ? readdir(top) : nullptr) {
        std::string name = entry->d_name;
        struct stat status;
        std::string path = "/" + name;
        if (name != "." && name != ".." && !kept.contains(name) &&
            lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            cover.push_back(path);
    }
    if (top)
        closedir(top);
    // The directories in /tmp to keep: the tree's, and those a wrapper writes to (as a memory
    // checker's --log-file=/tmp/dir/name), each reached through a descriptor once /tmp is new.
    std::vector<std::string> kept_in_tmp = {root};
    if (const char* wrapper = getenv("SIZELIST_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) {
            std::size_t at = word.find("/tmp/");
            std::size_t end = word.find('/', at + 5);
            if (at != std::string::npos && end != std::string::npos)
                kept_in_tmp.push_back(word.substr(at, end - at));
        }
    }
    std::vector<int> kept_fds;
    for (const std::string& path : kept_in_tmp)
        kept_fds.push_back(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        skip("cover /tmp");
    for (std::size_t i = 0; i < kept_in_tmp.size(); ++i) {
        std::string link = "/proc/self/fd/" + std::to_string(kept_fds[i]);
        if (kept_fds[i] < 0 || (mkdir(kept_in_tmp[i].c_str(), 0755) != 0 && errno != EEXIST) ||
            mount(link.c_str(), kept_in_tmp[i].c_str(), nullptr, MS_BIND, nullptr) != 0)
            skip("keep " + kept_in_tmp[i]);
    }
    for (const std::string& path : cover) {
        if (mount("none", path.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
            skip("cover " + path);
    }
    Outcome r = run(root, {"/"}, nullptr, SAME_USER, program.c_str());
    send("run" + std::to_string(r.status) + " " + std::to_string(r.err.size()) + "\n" + r.err +
         r.out);
    _exit(0);
}

TEST_F(UnixSpecs, SlashAloneIsTheRoot) {
    dir("known");
    file("known/file.txt", 5);
    std::string program = program_copy();
    ASSERT_FALSE(HasFailure());
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0)
        run_on_small_root(root, program, report[1]);
    close(report[1]);
    std::string text;
    char chunk[65536];
    ssize_t got;
    while ((got = read(report[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    if (text.compare(0, 4, "skip") == 0)
        GTEST_SKIP() << "no private mount namespace: " << text.substr(4);
    ASSERT_EQ(text.compare(0, 3, "run"), 0) << text;
    int run_status = -1;
    std::size_t err_size = 0;
    std::size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    ASSERT_EQ(std::sscanf(text.c_str() + 3, "%d %zu", &run_status, &err_size), 2);
    ASSERT_LE(err_size, text.size() - newline - 1);
    std::string err = text.substr(newline + 1, err_size);
    // Some directories of /proc can't be read even by root (another process's descriptors),
    // and are said; nothing else may be.
    EXPECT_EQ(run_status, err.empty() ? 0 : 1) << err;
    for (std::size_t at = 0; at < err.size();) {
        std::size_t end = err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << err;
        EXPECT_EQ(err.compare(at, 41, "sizelist: cannot read directory 'C:\\proc\\"), 0)
            << err.substr(at, end - at);
        at = end + 1;
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(split_lines(text.substr(newline + 1 + err_size), &lines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().compare(0, 18, "Total File Size : "), 0) << lines.back();
    lines.pop_back();
    std::string known = upper(dos + "\\known\\file.txt");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), known), 1) << known;
    for (const std::string& line : lines)
        ASSERT_EQ(line.compare(0, 3, "C:\\"), 0) << line;
}

// A spec's path is resolved as the kernel resolves it: a link on the way, to a directory, is
// followed, in the Unix forms and the OS/2 ones, and a closing separator after one names its
// directory. A link that is a spec's last name is a file of its own size, and the walk below
// a match never follows one, so every walk stays in its tree.
TEST_F(UnixSpecs, LinksInTheSpecsPathAreFollowed) {
    dir("real");
    dir("real/sub");
    file("real/sub/f", 3);
    link("..", "real/up");
    link("real", "alias");
    link("alias", "alias2");
    // A UTF-8 name whose last byte and a backslash after it read as one code-page-932
    // character: the spec is a bare name to the lister, and a link and a separator to the host.
    const std::string utf8_link = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";
    link("real", utf8_link);
    const std::vector<std::string> real_files = {"sub/f", "up"};
    expect_runs({
        {"", "alias/sub", "alias\\sub", "real/sub", {"f"}, 3},
        {"", "alias\\sub\\*.*", "alias\\sub", "real/sub", {"f"}, 3},
        {"", "ALIAS\\SUB", "ALIAS\\SUB", "real/sub", {"f"}, 3},
        {"", root + "/alias/sub/f", dos + "\\alias\\sub", "real/sub", {"f"}, 3},
        {"", dos + "\\alias2\\sub", dos + "\\alias2\\sub", "real/sub", {"f"}, 3},
        {"", "alias/", "alias", "real", real_files, 5},
        {"", "alias\\", "alias", "real", real_files, 5},
        {"", "alias2/*", "alias2", "real", real_files, 5},
        {"", "alias", dos, "", {"alias"}, 4},
        {"", utf8_link + "\\", dos + "\\" + utf8_link, "real", real_files, 5},
        {"", utf8_link, dos, "", {utf8_link}, 4},
        {"real", "../alias/sub", "..\\alias\\sub", "real/sub", {"f"}, 3},
        {"real", "up/alias/sub", "up\\alias\\sub", "real/sub", {"f"}, 3},
        {"", "real", dos + "\\real", "real", real_files, 5},
    });
}

// What a spec can't reach is said on standard error, one line each with the system's reason,
// and the exit status is 1; a pattern that matches nothing is an answer. A good spec beside a
// bad one lists in full.
TEST_F(UnixSpecs, SpecsNamingNothingAreSaid) {
    std::string cwd = "C:" + root;
    std::replace(cwd.begin(), cwd.end(), '/', '\\');
    const std::string missing = "': No such file or directory";
    expect_runs({
        {"",
         "nonexistent.txt",
         "",
         "",
         {},
         0,
         {"cannot access '" + cwd + "\\nonexistent.txt" + missing}},
        {"", "nodir/*.txt", "", "", {}, 0, {"cannot access 'nodir\\*.txt" + missing}},
        {"", root + "/nodir/x", "", "", {}, 0, {"cannot access '" + cwd + "\\nodir\\x" + missing}},
        {"", "top.txt/x", "", "", {}, 0, {"cannot access 'top.txt\\x': Not a directory"}},
        {"", "rel/*.bak", "", "", {}, 0},
        {"", "rel/.hidden", "", "", {}, 0},
        {"rel", "*.doc", dos + "\\rel", "rel", {"n.doc"}, 8},
    });

    Outcome r = run(root, {"rel/lgo", "rel/dir", "nothing*", "nodir\\"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string expected = listing({"a.txt", "sub/c.txt"}, 3, "rel\\dir", "rel/dir");
    EXPECT_EQ(r.out, expected);
    expect_reports(r.err, {"cannot access 'rel\\lgo" + missing, "cannot access 'nodir\\" + missing},
                   "several specs");
}

} // namespace
