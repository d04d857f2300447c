// Runs the built program on trees whose entries carry DOS attributes in user.DOSATTRIB, as a
// file server for DOS and OS/2 clients writes them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "program_run.h"
#include "temp_tree.h"

namespace {

// A value from a literal, its embedded NULs included and the literal's own terminator not.
template <std::size_t N> std::string value(const char (&bytes)[N]) {
    return std::string(bytes, N - 1);
}

const std::string HIDDEN = value("0x22\0");
// As older servers write it: the string without its NUL.
const std::string HIDDEN_WITHOUT_NUL = value("0x2");
const std::string SYSTEM = value("\0\0\5\0\5\0\0\0\x11\0\0\0\x24\0\0\0\1\2\3\4\5\6\7\x08");
const std::string HIDDEN_AND_SYSTEM = value("0x6\0\1\0\1\0\x06\0\0\0");

class Attributes : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        if (lsetxattr(root.c_str(), "user.DOSATTRIB", "0x10", 5, 0) != 0) {
            ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
            GTEST_SKIP() << "no user extended attributes in " << root;
        }
    }
    void attrib(const std::string& path, const std::string& bytes) {
        std::string host = root + "/" + path;
        ASSERT_EQ(lsetxattr(host.c_str(), "user.DOSATTRIB", bytes.data(), bytes.size(), 0), 0)
            << path << ": " << std::strerror(errno);
    }
    // A directory holding a plain file f of 1 byte and a hidden file h of 2.
    void dir_with_hidden_file(const std::string& name) {
        dir(name);
        file(name + "/f", 1);
        file(name + "/h", 2);
        attrib(name + "/h", HIDDEN);
    }
};

TEST_F(Attributes, HiddenAndSystemAreLeftOutOnlyDirectlyInTheSpecsDirectory) {
    dir("top");
    file("top/a", 1);
    file("top/h", 2);
    attrib("top/h", HIDDEN);
    file("top/s", 4);
    attrib("top/s", SYSTEM);
    file("top/o", 256);
    attrib("top/o", HIDDEN_WITHOUT_NUL);
    dir("top/hd");
    attrib("top/hd", HIDDEN);
    file("top/hd/x", 8);
    dir("top/sd");
    attrib("top/sd", HIDDEN_AND_SYSTEM);
    file("top/sd/y", 16);
    dir("top/sub");
    file("top/sub/h", 32);
    attrib("top/sub/h", HIDDEN);
    file("top/sub/s", 64);
    attrib("top/sub/s", SYSTEM);
    dir("top/sub/hd");
    attrib("top/sub/hd", HIDDEN_AND_SYSTEM);
    file("top/sub/hd/z", 128);
    file("top/sub/o", 512);
    attrib("top/sub/o", HIDDEN_WITHOUT_NUL);
    std::string expected =
        listing({"a", "sub/h", "sub/s", "sub/hd/z", "sub/o"}, 737, dos + "\\TOP", "top");
    for (const std::string& spec : {dos + "\\top\\*.*", dos + "\\top", std::string()}) {
        Outcome r = run(root + "/top",
                        spec.empty() ? std::vector<std::string>{} : std::vector<std::string>{spec});
        EXPECT_EQ(r.status, 0) << spec;
        EXPECT_EQ(r.out, expected) << spec;
    }
    // Named on its own, a hidden file is directly in the spec's directory too.
    EXPECT_EQ(run(root, {dos + "\\top\\h"}).out, listing({}, 0, dos));
}

// A directory with any bit beyond FILE_DIRECTORY fails the directory test: its spec becomes
// its parent and its name, so the search finds it and it is walked whole, hidden entries and
// all. A hidden directory named so is not found at all.
TEST_F(Attributes, DirectoryWithFurtherBitsIsWalkedWhole) {
    const struct {
        const char* what;
        std::string bytes;
        bool whole;
        bool found;
    } cases[] = {
        {"none", "", false, true},
        {"directory only", value("0x10\0"), false, true},
        {"archived", value("0x30\0"), true, true},
        {"read-only", value("0x11\0"), true, true},
        {"archived, version 5", value("\0\0\5\0\5\0\0\0\1\0\0\0\x20\0\0\0"), true, true},
        {"hidden", value("0x12\0"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = std::string("old_") + std::to_string(&c - cases);
        dir_with_hidden_file(name);
        if (!c.bytes.empty())
            attrib(name, c.bytes);
        Outcome r = run(root, {dos + "\\" + name});
        EXPECT_EQ(r.status, 0);
        if (!c.found)
            EXPECT_EQ(r.out, listing({}, 0, dos));
        else if (c.whole)
            EXPECT_EQ(r.out, listing({name + "/f", name + "/h"}, 3, dos));
        else
            EXPECT_EQ(r.out, listing({"f"}, 1, dos + "\\" + name, name));
    }
}

// A directory named the Unix way (".", a closing '/') is listed whatever its bits: its hidden
// entries are left out, as directly in any spec's directory. Named OS/2-style with a closing
// backslash, only a directory of no further bits passes the directory test.
TEST_F(Attributes, DirectoryNamedTheUnixWayIsListedWhateverItsBits) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"archived", value("0x30\0")},
        {"read-only", value("0x11\0")},
        {"hidden", value("0x12\0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = std::string("bits_") + std::to_string(&c - cases);
        dir_with_hidden_file(name);
        attrib(name, c.bytes);
        EXPECT_EQ(run(root + "/" + name, {"."}).out, listing({"f"}, 1, ".", name));
        EXPECT_EQ(run(root, {name + "/"}).out, listing({"f"}, 1, name, name));
        EXPECT_EQ(run(root, {name + "/."}).out, listing({"f"}, 1, name + "\\.", name));
        EXPECT_EQ(run(root, {name + "\\"}).out, listing({}, 0, dos));
    }
}

TEST_F(Attributes, ValuesThatDoNotParseAreIgnored) {
    const std::string values[] = {
        value("0x"),                               // no digits, no NUL
        value("0x2g"),                             // not hex, no NUL
        value("0x2g\0"),                           // not hex
        value("\0\0\7\0\7\0\0\0\1\0\0\0\2\0\0\0"), // version not known
        value("\0\0\5\0\4\0\0\0\1\0\0\0\2\0\0\0"), // level not the version
        value("\0\0\5\0\5\0\0\0\0\0\0\0\2\0\0\0"), // attributes not valid
        value("\0\0\5\0\5\0\0\0\1\0\0\0\2\0"),     // cut short
        std::string(300, '\x02'),                  // too long
    };
    std::vector<std::string> names;
    for (const std::string& bytes : values) {
        names.push_back(std::string(1, 'f').append(std::to_string(names.size())));
        file(names.back(), 1);
        attrib(names.back(), bytes);
    }
    Outcome r = run(root, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing(names, static_cast<long long>(names.size()), dos));
}

// A file system that keeps no extended attributes (ramfs) lists as any other. Mounting one
// needs the privilege to mount.
TEST(NoAttributes, FileSystemWithoutThemListsAsBefore) {
    char templ[] = "/tmp/sizelist_ramfs_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string root = templ;
    if (mount("none", templ, "ramfs", 0, nullptr) != 0) {
        rmdir(templ);
        GTEST_SKIP() << "can't mount a ramfs: " << std::strerror(errno);
    }
    ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
    int fd = open((root + "/d/f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_NE(lsetxattr((root + "/d").c_str(), "user.DOSATTRIB", "0x12", 5, 0), 0);
    EXPECT_EQ(errno, ENOTSUP);
    std::string dos = dos_upper("C:" + root);
    Outcome named = run(root, {dos + "\\d"});
    Outcome listed = run(root, {});
    unlink((root + "/d/f").c_str());
    rmdir((root + "/d").c_str());
    EXPECT_EQ(umount(templ), 0);
    rmdir(templ);
    EXPECT_EQ(named.out, dos + "\\D\\F\r\nTotal File Size : 3\r\n");
    EXPECT_EQ(listed.out, dos + "\\D\\F\r\nTotal File Size : 3\r\n");
}

} // namespace
