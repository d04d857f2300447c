#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/host/host_volume.h"
#include "support/host_tree.h"
#include "support/refuse_system_call.h"

namespace {

struct Found {
    APIRET rc;
    std::string name;
    ULONG attributes;
    std::int64_t size;
};

Found find_one(HostVolume& volume, const std::string& spec, ULONG mask = FILE_ALL_ATTRIBUTES) {
    FILEFINDBUF3 match{};
    HDIR handle = HDIR_CREATE;
    APIRET rc = volume.find_first(spec.c_str(), mask, &match, &handle);
    Found found{rc, rc == NO_ERROR ? match.achName : "", match.attrFile, match.cbFile};
    volume.find_close(handle);
    return found;
}

// Every name a search yields, sorted; empty when it finds nothing.
std::vector<std::string> find_all(HostVolume& volume, const std::string& spec,
                                  ULONG mask = FILE_ALL_ATTRIBUTES,
                                  std::size_t directory_length = DIRECTORY_BY_SCAN) {
    std::vector<std::string> names;
    FILEFINDBUF3 match{};
    HDIR handle = HDIR_CREATE;
    if (volume.find_first(spec.c_str(), directory_length, mask, &match, &handle) == NO_ERROR) {
        do
            names.push_back(match.achName);
        while (volume.find_next(handle, &match) == NO_ERROR);
    }
    volume.find_close(handle);
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary tree, also the working directory; dos is its path as drive C: writes it.
class HostVolumeTest : public HostTreeTest {
  protected:
    void SetUp() override {
        HostTreeTest::SetUp();
        dos = "C:" + root;
        std::replace(dos.begin(), dos.end(), '/', '\\');
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(saved_cwd), 0);
        HostTreeTest::TearDown();
    }

    void make_tree_of_every_form();
    void expect_every_form_resolves(HostVolume& checked);

    HostVolume volume;
    std::string dos;
    char saved_cwd[4096];
};

TEST(HostVolumeDrives, CIsTheOnlyDrive) {
    HostVolume volume;
    ULONG drive = 0;
    ULONG map = 0;
    volume.query_current_disk(&drive, &map);
    EXPECT_EQ(drive, 3u);
    EXPECT_EQ(map, 4u);
    for (ULONG number : {0u, 1u, 2u, 4u, 26u, 27u, 0xFFFFFFFFu})
        EXPECT_EQ(volume.set_default_disk(number), ERROR_INVALID_DRIVE) << number;
    EXPECT_EQ(volume.set_default_disk(3), NO_ERROR);
}

TEST_F(HostVolumeTest, CurrentDirectoryIsTheWorkingDirectoryWithBackslashes) {
    std::string expected = dos.substr(3);
    char buffer[CCHMAXPATH];
    for (ULONG drive : {0u, 3u}) {
        ULONG length = sizeof buffer;
        ASSERT_EQ(volume.query_current_dir(drive, buffer, &length), NO_ERROR);
        EXPECT_EQ(std::string(buffer), expected);
    }
    ULONG length = sizeof buffer;
    EXPECT_EQ(volume.query_current_dir(4, buffer, &length), ERROR_INVALID_DRIVE);

    std::memset(buffer, 'x', sizeof buffer);
    length = static_cast<ULONG>(expected.size());
    EXPECT_EQ(volume.query_current_dir(0, buffer, &length), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(length, expected.size() + 1);
    EXPECT_EQ(buffer[0], 'x');

    ASSERT_EQ(chdir("/"), 0);
    length = sizeof buffer;
    ASSERT_EQ(volume.query_current_dir(0, buffer, &length), NO_ERROR);
    EXPECT_STREQ(buffer, "");
}

void HostVolumeTest::make_tree_of_every_form() {
    dir("Sub");
    file("Sub/a.txt", 3);
    dir("Sub/Deep");
    file("Sub/Deep/z", 9);
    link("Sub", "to_sub");
    link("to_loop", "to_loop2");
    link("loop_b", "loop_a");
    link("loop_a", "loop_b");
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
}

void HostVolumeTest::expect_every_form_resolves(HostVolume& checked) {
    std::string lower = dos;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::string slashes = root;
    struct Case {
        std::string spec;
        APIRET rc;
        const char* name;
        ULONG attributes;
        std::int64_t size;
    };
    const Case cases[] = {
        {dos + "\\Sub", NO_ERROR, "Sub", FILE_DIRECTORY, 0},
        {dos + "\\Sub\\a.txt", NO_ERROR, "a.txt", FILE_NORMAL, 3},
        {lower + "\\SUB\\A.TXT", NO_ERROR, "a.txt", FILE_NORMAL, 3},
        {dos.substr(2) + "\\Sub\\a.txt", NO_ERROR, "a.txt", FILE_NORMAL, 3},
        {slashes + "/Sub/Deep/z", NO_ERROR, "z", FILE_NORMAL, 9},
        {"Sub\\a.txt", NO_ERROR, "a.txt", FILE_NORMAL, 3},
        {"c:sub\\deep", NO_ERROR, "Deep", FILE_DIRECTORY, 0},
        {"Sub\\.\\Deep\\..\\..\\Sub\\a.txt", NO_ERROR, "a.txt", FILE_NORMAL, 3},
        {"Sub\\\\a.txt", NO_ERROR, "a.txt", FILE_NORMAL, 3},
        {dos + "\\Sub\\", NO_ERROR, ".", FILE_DIRECTORY, 0},
        {"C:\\", NO_ERROR, ".", FILE_DIRECTORY, 0},
        {"\\", NO_ERROR, ".", FILE_DIRECTORY, 0},
        {"to_sub", NO_ERROR, "to_sub", FILE_NORMAL, 3},
        {"to_loop2", NO_ERROR, "to_loop2", FILE_NORMAL, 7},
        {"fifo", NO_ERROR, "fifo", FILE_NORMAL, 0},
        {"to_sub\\a.txt", NO_ERROR, "a.txt", FILE_NORMAL, 3},
        {"to_sub\\", NO_ERROR, ".", FILE_DIRECTORY, 0},
        {"to_sub\\Deep\\z", NO_ERROR, "z", FILE_NORMAL, 9},
        {"TO_SUB\\deep", NO_ERROR, "Deep", FILE_DIRECTORY, 0},
        {"loop_a\\a.txt", ERROR_PATH_NOT_FOUND, "", 0, 0},
        {"to_loop2\\a.txt", ERROR_PATH_NOT_FOUND, "", 0, 0},
        {"Sub\\a.txt\\", ERROR_PATH_NOT_FOUND, "", 0, 0},
        {"D:" + dos.substr(2) + "\\Sub", ERROR_PATH_NOT_FOUND, "", 0, 0},
        {"Sub\\none", ERROR_FILE_NOT_FOUND, "", 0, 0},
        {"S*\\a.txt", ERROR_PATH_NOT_FOUND, "", 0, 0},
        {"", ERROR_FILE_NOT_FOUND, "", 0, 0},
        {"C:", ERROR_FILE_NOT_FOUND, "", 0, 0},
        {std::string(256, 'n'), ERROR_FILENAME_EXCED_RANGE, "", 0, 0},
        {"Sub\\" + std::string(256, 'n'), ERROR_FILENAME_EXCED_RANGE, "", 0, 0},
        {std::string(250, '.') + "\\" + std::string(9, 'n'), ERROR_FILENAME_EXCED_RANGE, "", 0, 0},
    };
    for (const Case& c : cases) {
        Found found = find_one(checked, c.spec);
        EXPECT_EQ(found.rc, c.rc) << c.spec;
        EXPECT_EQ(found.name, c.name) << c.spec;
        if (found.rc == NO_ERROR) {
            EXPECT_EQ(found.attributes, c.attributes) << c.spec;
            EXPECT_EQ(found.size, c.size) << c.spec;
        }
    }
}

TEST_F(HostVolumeTest, ResolvesPathsOfEveryForm) {
    make_tree_of_every_form();
    expect_every_form_resolves(volume);
}

// Kernels before 5.6, and filters that do not know openat2, refuse it: paths are then resolved
// a component at a time, the same.
TEST_F(HostVolumeTest, ResolvesPathsOfEveryFormWhenTheWholePathCallIsRefused) {
    make_tree_of_every_form();
    for (int refusal : {ENOSYS, EPERM}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!refuse_system_call(SYS_openat2, refusal))
                _exit(2);
            bool failed;
            {
                HostVolume inline_volume(0); // the parent's workers are not in this process
                expect_every_form_resolves(inline_volume);
                failed = HasFailure();
            }
            _exit(failed ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "refused with " << std::strerror(refusal);
    }
}

TEST_F(HostVolumeTest, ExactSpellingComesBeforeOtherCase) {
    file("Dup", 1);
    file("DUP", 2);
    EXPECT_EQ(find_one(volume, "Dup").size, 1);
    EXPECT_EQ(find_one(volume, "DUP").size, 2);
    Found other = find_one(volume, "dup");
    ASSERT_EQ(other.rc, NO_ERROR);
    EXPECT_EQ(other.size, other.name == "Dup" ? 1 : 2);
}

TEST_F(HostVolumeTest, MaskExcludesDirectoriesOnly) {
    dir("Sub");
    file("f.txt", 1);
    // There, but left out by the mask: no more files, where a name that is not there is not found.
    EXPECT_EQ(find_one(volume, "Sub", FILE_NORMAL).rc, ERROR_NO_MORE_FILES);
    EXPECT_EQ(find_one(volume, "Sub\\", FILE_NORMAL).rc, ERROR_NO_MORE_FILES);
    EXPECT_EQ(find_one(volume, "none", FILE_NORMAL).rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(find_one(volume, "Sub", FILE_DIRECTORY).rc, NO_ERROR);
    EXPECT_EQ(find_one(volume, "f.txt", FILE_NORMAL).rc, NO_ERROR);
    EXPECT_EQ(find_all(volume, "*", FILE_NORMAL), (std::vector<std::string>{"f.txt"}));
}

TEST_F(HostVolumeTest, WildcardsMatchTheFinalComponentIgnoringCase) {
    dir("Sub");
    file("Sub/a.txt");
    file("Sub/B.TXT");
    file("Sub/noext");
    file("Sub/c.doc");
    dir("Sub/d.txt");
    const std::vector<std::string> all{".", "..", "B.TXT", "a.txt", "c.doc", "d.txt", "noext"};
    struct Case {
        std::string spec;
        ULONG mask;
        std::vector<std::string> names;
    } const cases[] = {
        {"Sub\\*.*", FILE_ALL_ATTRIBUTES, all},
        {dos + "/sub/*", FILE_ALL_ATTRIBUTES, all},
        {"sub\\*.txt", FILE_DIRECTORY, {"B.TXT", "a.txt", "d.txt"}},
        {"Sub\\*.TXT", FILE_NORMAL, {"B.TXT", "a.txt"}},
        {"Sub\\?.DOC", FILE_NORMAL, {"c.doc"}},
        {"Sub\\*.none", FILE_ALL_ATTRIBUTES, {}},
        {"S*\\*.*", FILE_ALL_ATTRIBUTES, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_all(volume, c.spec, c.mask), c.names) << c.spec;

    FILEFINDBUF3 match;
    HDIR handle = HDIR_CREATE;
    EXPECT_EQ(volume.find_first("Sub\\*.none", FILE_ALL_ATTRIBUTES, &match, &handle),
              ERROR_NO_MORE_FILES);
    EXPECT_EQ(handle, HDIR_CREATE);
}

// Host names that the separators would cut: a plain backslash, a double-byte character whose
// second byte is 0x5C, and a UTF-8 name whose last byte reads as a lead byte.
TEST_F(HostVolumeTest, ReachesNamesHoldingSeparatorBytes) {
    const std::string names[] = {"a\\b", "\x95\x5C", "\xC4\x81"};
    for (const std::string& name : names) {
        dir(name);
        file(name + "/f", 5);
    }
    file("\x96\x5C", 7);
    EXPECT_EQ(find_one(volume, dos + "\\\x96\x5C").size, 7);
    for (const std::string& name : names) {
        // From the command line, with no search open. A name holding a plain backslash is
        // not found as a name: what is found is an entry of the directory before the last
        // separator. It is still entered as a directory, and reached by a walk below.
        Found found = find_one(volume, dos + "\\" + name);
        bool plain_backslash = name == "a\\b";
        EXPECT_EQ(found.rc == NO_ERROR, !plain_backslash) << name;
        if (!plain_backslash) {
            EXPECT_EQ(found.name, name);
            EXPECT_EQ(found.attributes, FILE_DIRECTORY);
        }
        EXPECT_EQ(find_one(volume, name + "\\f").size, 5) << name;
        // Told where the directory part ends, a search lists the directory; left to split
        // the spec itself, it reads "\xC4\x81\\" as a pair and a separator only once the
        // pair finds nothing, and reports the match under the bytes after the split.
        std::string inside = dos + "\\" + name + "\\";
        EXPECT_EQ(find_all(volume, inside + "*.*", FILE_ALL_ATTRIBUTES, inside.size()),
                  (std::vector<std::string>{".", "..", "f"}))
            << name;
        std::vector<std::string> by_scan = {".", "..", "f"};
        if (name == "\xC4\x81")
            by_scan = {name + "\\f"};
        EXPECT_EQ(find_all(volume, inside + "*.*"), by_scan) << name;
    }
    // As a walk reaches them: each entry's path while the search that yielded it is open.
    FILEFINDBUF3 match;
    HDIR handle = HDIR_CREATE;
    std::vector<std::string> reached;
    ASSERT_EQ(volume.find_first((dos + "\\*.*").c_str(), FILE_ALL_ATTRIBUTES, &match, &handle),
              NO_ERROR);
    do {
        std::string name = match.achName;
        if (name[0] == '.')
            continue;
        reached.push_back(name);
        if (!(match.attrFile & FILE_DIRECTORY)) {
            EXPECT_EQ(find_one(volume, dos + "\\" + name).size, 7);
            continue;
        }
        EXPECT_EQ(find_one(volume, dos + "\\" + name).name, name);
        std::string directory = dos + "\\" + name + "\\";
        std::vector<std::string> inside =
            find_all(volume, directory + "*.*", FILE_ALL_ATTRIBUTES, directory.size());
        EXPECT_EQ(inside, (std::vector<std::string>{".", "..", "f"})) << name;
        EXPECT_EQ(find_one(volume, dos + "\\" + name + "\\f").size, 5) << name;
    } while (volume.find_next(handle, &match) == NO_ERROR);
    volume.find_close(handle);
    std::sort(reached.begin(), reached.end());
    EXPECT_EQ(reached, (std::vector<std::string>{"a\\b", "\x95\x5C", "\x96\x5C", "\xC4\x81"}));
}

// A name ending in a pair whose second byte is 0x5C is found as itself, also beside a
// directory that another reading of its bytes would enter.
TEST_F(HostVolumeTest, FindsNamesEndingInA5CTrailByTheirPath) {
    dir("\x95\x5C");
    file("\x95\x5C/F.TXT", 3);
    file("\x95\x5C\x95\x5C", 75);
    Found directory = find_one(volume, dos + "\\\x95\x5C", FILE_DIRECTORY);
    EXPECT_EQ(directory.rc, NO_ERROR);
    EXPECT_EQ(directory.name, "\x95\x5C");
    EXPECT_EQ(find_one(volume, "\x95\x5C\x95\x5C").size, 75);
    EXPECT_EQ(find_one(volume, dos + "\\\x95\x5C\x95\x5C").size, 75);
    EXPECT_EQ(find_one(volume, dos + "\\\x95\x5C\\").name, "."); // a real trailing backslash
}

// Paths below an open search come from its descriptor and its last entry, not from the root:
// the tree can move away under them.
TEST_F(HostVolumeTest, PathsBelowAnOpenSearchResolveFromIt) {
    dir("Sub");
    file("Sub/only", 4);
    dir("Sub/Inner");
    file("Sub/Inner/x", 6);
    FILEFINDBUF3 match;
    HDIR handle = HDIR_CREATE;
    std::string spec = dos + "\\Sub\\o*";
    ASSERT_EQ(volume.find_first(spec.c_str(), FILE_ALL_ATTRIBUTES, &match, &handle), NO_ERROR);
    ASSERT_STREQ(match.achName, "only");
    ASSERT_EQ(rename((root + "/Sub").c_str(), (root + "/Moved").c_str()), 0);
    // The entry just yielded answers for itself, even once it is gone.
    ASSERT_EQ(unlink((root + "/Moved/only").c_str()), 0);
    EXPECT_EQ(find_one(volume, dos + "\\Sub\\only").size, 4);
    EXPECT_EQ(find_one(volume, dos + "\\Sub\\Inner\\x").size, 6);
    EXPECT_EQ(find_all(volume, dos + "\\Sub\\Inner\\*"),
              (std::vector<std::string>{".", "..", "x"}));
    volume.find_close(handle);
    EXPECT_EQ(find_one(volume, dos + "\\Sub\\Inner\\x").rc, ERROR_PATH_NOT_FOUND);
}

// A volume destroyed while a walk is still open closes its searches innermost first: the walk's
// root, closed first, would free the directory that its child's search still holds.
TEST_F(HostVolumeTest, DestroyedWithAWalkOpenClosesInnermostFirst) {
    dir("top");
    dir("top/sub");
    file("top/sub/f", 1);
    auto walking = std::make_unique<HostVolume>(2);
    FILEFINDBUF3 match;
    HDIR root_search = HDIR_CREATE;
    std::string spec = dos + "\\top\\*.*";
    ASSERT_EQ(walking->find_first(spec.c_str(), spec.size() - 3, FILE_ALL_ATTRIBUTES, &match,
                                  &root_search),
              NO_ERROR);
    while (std::strcmp(match.achName, "sub") != 0)
        ASSERT_EQ(walking->find_next(root_search, &match), NO_ERROR);
    HDIR child_search = HDIR_CREATE;
    std::string child = dos + "\\top\\sub\\*.*";
    ASSERT_EQ(walking->find_first(child.c_str(), child.size() - 3, FILE_ALL_ATTRIBUTES, &match,
                                  &child_search),
              NO_ERROR);
    ASSERT_LT(root_search % HostVolume::MAX_SEARCHES, child_search % HostVolume::MAX_SEARCHES);
    int before = open_descriptors();
    walking.reset();
    EXPECT_LT(open_descriptors(), before);
}

// The lister searches for the entry a spec names, then tests it and opens it by its path:
// the same lookup made again next is answered by the first, and no longer once any other
// call comes between.
TEST_F(HostVolumeTest, TheSameLookupNextIsAnsweredByTheFirst) {
    file("f", 4);
    file("g", 5);
    EXPECT_EQ(find_one(volume, "f").size, 4);
    ASSERT_EQ(unlink("f"), 0);
    EXPECT_EQ(find_one(volume, dos + "\\f", FILE_DIRECTORY).rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(find_one(volume, "g").size, 5);
    ASSERT_EQ(unlink("g"), 0);
    FILEFINDBUF3 match;
    HDIR single = HDIR_CREATE;
    ASSERT_EQ(volume.find_first("g", FILE_ALL_ATTRIBUTES, &match, &single), NO_ERROR);
    EXPECT_EQ(match.cbFile, 5);
    EXPECT_EQ(volume.find_next(single, &match), ERROR_NO_MORE_FILES);
    volume.find_close(single);
    EXPECT_EQ(find_one(volume, "g").rc, ERROR_FILE_NOT_FOUND);

    // A lookup that read no attributes can't answer one whose mask needs them.
    file("hidden");
    if (lsetxattr("hidden", "user.DOSATTRIB", "0x2", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes in " << root;
    EXPECT_EQ(find_one(volume, "hidden").rc, NO_ERROR);
    EXPECT_EQ(find_one(volume, "hidden", FILE_DIRECTORY).rc, ERROR_NO_MORE_FILES);
    Found again = find_one(volume, "hidden", FILE_HIDDEN);
    EXPECT_EQ(again.rc, NO_ERROR);
    EXPECT_EQ(again.attributes, FILE_HIDDEN);
    EXPECT_EQ(find_one(volume, "hidden").attributes, FILE_NORMAL);
}

// The working directory just reported answers the next search's lookup of a name in it, as
// if that came at the moment of the report; the search after it resolves the path again.
TEST_F(HostVolumeTest, TheReportedWorkingDirectoryAnswersTheNextLookupInIt) {
    dir("work");
    file("work/f", 4);
    file("work/g", 1);
    ASSERT_EQ(chdir("work"), 0);
    char text[CCHMAXPATH];
    ULONG length = sizeof text;
    ASSERT_EQ(volume.query_current_dir(0, text, &length), NO_ERROR);
    std::string here = std::string("C:\\") + text;
    ASSERT_EQ(rename((root + "/work").c_str(), (root + "/moved").c_str()), 0);
    dir("work");
    file("work/f", 9);
    EXPECT_EQ(find_one(volume, here + "\\f").size, 4);
    EXPECT_EQ(find_one(volume, here + "\\g").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(find_one(volume, here + "\\f").size, 9);

    // Only a directory part that is the reported one exactly.
    length = sizeof text;
    ASSERT_EQ(volume.query_current_dir(0, text, &length), NO_ERROR);
    EXPECT_EQ(find_one(volume, dos + "\\work\\g").rc, ERROR_FILE_NOT_FOUND);

    // A working directory whose name holds a backslash reads as a path with one more separator
    // first, as any path does.
    dir("a");
    dir("a/b");
    file("a/b/f", 9);
    dir("a\\b");
    file("a\\b/f", 4);
    ASSERT_EQ(chdir((root + "/a\\b").c_str()), 0);
    length = sizeof text;
    ASSERT_EQ(volume.query_current_dir(0, text, &length), NO_ERROR);
    EXPECT_EQ(find_one(volume, std::string("C:\\") + text + "\\f").size, 9);
}

// A name that begins with a backslash reads as a longer run of separators before it; it is
// entered once the run read as separators alone finds nothing.
TEST_F(HostVolumeTest, EntersNamesThatBeginWithABackslash) {
    struct Case {
        std::string name;
        std::int64_t size;
    };
    for (const Case& c : {Case{"\\lead", 3}, Case{"\\\\two", 4}}) {
        dir(c.name);
        file(c.name + "/f", c.size);
        EXPECT_EQ(find_one(volume, dos + "\\" + c.name + "\\f").size, c.size) << c.name;
        EXPECT_EQ(find_all(volume, dos + "\\" + c.name + "\\*.*"),
                  (std::vector<std::string>{".", "..", "f"}))
            << c.name;
    }
    // Where the run read as separators names a directory, that one is found.
    dir("lead");
    file("lead/f", 8);
    EXPECT_EQ(find_one(volume, dos + "\\\\lead\\f").size, 8);
}

TEST_F(HostVolumeTest, HoldsOneDescriptorPerOpenSearch) {
    std::string path;
    for (int depth = 0; depth < 4; ++depth) {
        path += depth ? "/d" : "d";
        dir(path);
        file(path + "/f");
    }
    int before = open_descriptors();
    std::vector<HDIR> handles;
    std::string spec = dos;
    for (int depth = 0; depth < 4; ++depth) {
        spec += "\\d";
        FILEFINDBUF3 match;
        HDIR handle = HDIR_CREATE;
        EXPECT_EQ(find_one(volume, spec).rc, NO_ERROR);
        EXPECT_EQ(find_one(volume, spec + "\\f").rc, NO_ERROR);
        ASSERT_EQ(volume.find_first((spec + "\\*").c_str(), FILE_ALL_ATTRIBUTES, &match, &handle),
                  NO_ERROR);
        handles.push_back(handle);
        EXPECT_EQ(open_descriptors(), before + depth + 1);
    }
    while (!handles.empty()) {
        EXPECT_EQ(volume.find_close(handles.back()), NO_ERROR);
        handles.pop_back();
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(find_one(volume, "nowhere\\*").rc, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(find_one(volume, "d\\none").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(HostVolumeTest, ClosedHandlesStayHarmless) {
    file("f");
    FILEFINDBUF3 match;
    HDIR first = HDIR_CREATE;
    HDIR second = HDIR_CREATE;
    ASSERT_EQ(volume.find_first("*", FILE_ALL_ATTRIBUTES, &match, &first), NO_ERROR);
    EXPECT_EQ(volume.find_close(first), NO_ERROR);
    ASSERT_EQ(volume.find_first("*", FILE_ALL_ATTRIBUTES, &match, &second), NO_ERROR);
    EXPECT_NE(second, first);
    EXPECT_EQ(volume.find_close(first), ERROR_INVALID_HANDLE);
    EXPECT_EQ(volume.find_next(first, &match), ERROR_INVALID_HANDLE);
    EXPECT_EQ(volume.find_next(second, &match), NO_ERROR);
    EXPECT_EQ(volume.find_close(second), NO_ERROR);
    EXPECT_EQ(volume.find_close(HDIR_CREATE), NO_ERROR);

    HDIR single = HDIR_CREATE;
    ASSERT_EQ(volume.find_first("f", FILE_ALL_ATTRIBUTES, &match, &single), NO_ERROR);
    EXPECT_EQ(volume.find_next(single, &match), ERROR_NO_MORE_FILES);
    EXPECT_EQ(volume.find_close(single), NO_ERROR);
}

TEST_F(HostVolumeTest, RefusesASearchPastTheHandleLimit) {
    file("f");
    std::vector<HDIR> handles;
    FILEFINDBUF3 match;
    for (unsigned i = 0; i < HostVolume::MAX_SEARCHES; ++i) {
        HDIR handle = HDIR_CREATE;
        ASSERT_EQ(volume.find_first("*", FILE_ALL_ATTRIBUTES, &match, &handle), NO_ERROR) << i;
        handles.push_back(handle);
    }
    HDIR refused = HDIR_CREATE;
    EXPECT_EQ(volume.find_first("*", FILE_ALL_ATTRIBUTES, &match, &refused),
              ERROR_NO_MORE_SEARCH_HANDLES);
    EXPECT_EQ(refused, HDIR_CREATE);
    for (HDIR handle : handles)
        volume.find_close(handle);
}

TEST_F(HostVolumeTest, SizesPast4GiBInFull) {
    const off_t size = (off_t{5} << 30) + 7;
    file("big", size);
    EXPECT_EQ(find_one(volume, "big").size, size);
    FILEFINDBUF3 match;
    HDIR handle = HDIR_CREATE;
    ASSERT_EQ(volume.find_first("b*", FILE_ALL_ATTRIBUTES, &match, &handle), NO_ERROR);
    EXPECT_EQ(match.cbFile, size);
    volume.find_close(handle);
}

// Read-only, hidden, system and archived come from user.DOSATTRIB, and only under a mask that
// could exclude by them; a mask admitting hidden and system entries reads nothing.
TEST_F(HostVolumeTest, AttributesComeFromTheExtendedAttributeWhereTheMaskNeedsThem) {
    const struct {
        const char* name;
        bool is_directory;
        std::string value;
    } entries[] = {
        {"plain", false, ""},
        {"hidden", false, std::string("0x2\0", 4)},
        {"system", false, std::string("\0\0\5\0\5\0\0\0\1\0\0\0\x24\0\0\0", 16)},
        {"readonly", false, std::string("0x21\0", 5)},
        {"old", true, std::string("0x30\0", 5)},
        {"secret", true, std::string("0x12\0", 5)},
    };
    for (const auto& e : entries) {
        if (e.is_directory)
            dir(e.name);
        else
            file(e.name);
        if (!e.value.empty() &&
            lsetxattr(e.name, "user.DOSATTRIB", e.value.data(), e.value.size(), 0) != 0)
            GTEST_SKIP() << "no user extended attributes in " << root;
    }
    constexpr APIRET NONE = ERROR_NO_MORE_FILES;
    const struct {
        const char* name;
        ULONG mask;
        APIRET rc;
        ULONG attributes;
    } cases[] = {
        {"plain", FILE_DIRECTORY, NO_ERROR, FILE_NORMAL},
        {"hidden", FILE_DIRECTORY, NONE, 0},
        {"hidden", FILE_HIDDEN, NO_ERROR, FILE_HIDDEN},
        {"hidden", FILE_ALL_ATTRIBUTES, NO_ERROR, FILE_NORMAL},
        {"system", FILE_HIDDEN, NONE, 0},
        {"system", FILE_SYSTEM, NO_ERROR, FILE_SYSTEM | FILE_ARCHIVED},
        {"system", FILE_HIDDEN | FILE_SYSTEM, NO_ERROR, FILE_NORMAL},
        {"readonly", FILE_NORMAL, NO_ERROR, FILE_READONLY | FILE_ARCHIVED},
        {"old", FILE_DIRECTORY, NO_ERROR, FILE_DIRECTORY | FILE_ARCHIVED},
        {"old", FILE_ALL_ATTRIBUTES, NO_ERROR, FILE_DIRECTORY},
        {"old", FILE_ARCHIVED, NONE, 0},
        {"secret", FILE_DIRECTORY, NONE, 0},
        {"secret", FILE_DIRECTORY | FILE_HIDDEN, NO_ERROR, FILE_DIRECTORY | FILE_HIDDEN},
    };
    for (const std::string& prefix : {std::string(), dos + "\\"}) {
        for (const auto& c : cases) {
            Found found = find_one(volume, prefix + c.name, c.mask);
            EXPECT_EQ(found.rc, c.rc) << prefix << c.name << " " << c.mask;
            if (c.rc == NO_ERROR) {
                EXPECT_EQ(found.attributes, c.attributes) << prefix << c.name << " " << c.mask;
            }
        }
    }
    EXPECT_EQ(find_all(volume, "*", FILE_DIRECTORY),
              (std::vector<std::string>{".", "..", "old", "plain", "readonly"}));
    EXPECT_EQ(find_all(volume, "*", FILE_ALL_ATTRIBUTES).size(), 8u);
    EXPECT_EQ(find_one(volume, "secret\\", FILE_DIRECTORY).rc, NONE);

    // The entry a search that read nothing has just yielded is read for a mask that needs it.
    FILEFINDBUF3 match;
    HDIR handle = HDIR_CREATE;
    std::string spec = dos + "\\*";
    ASSERT_EQ(volume.find_first(spec.c_str(), FILE_ALL_ATTRIBUTES, &match, &handle), NO_ERROR);
    while (std::strcmp(match.achName, "hidden") != 0)
        ASSERT_EQ(volume.find_next(handle, &match), NO_ERROR);
    EXPECT_EQ(match.attrFile, FILE_NORMAL);
    EXPECT_EQ(find_one(volume, dos + "\\hidden", FILE_DIRECTORY).rc, NONE);
    EXPECT_EQ(find_one(volume, dos + "\\hidden", FILE_HIDDEN).attributes, FILE_HIDDEN);
    volume.find_close(handle);
}

} // namespace
