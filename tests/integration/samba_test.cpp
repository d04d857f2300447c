// Lists a tree whose DOS attributes the file server itself wrote: a private smbd shares a
// temporary tree on 127.0.0.1, smbclient builds the tree through it and sets the attributes,
// and the program must list what an OS/2 client of the share would see.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

#include "program_run.h"
#include "samba_server.h"
#include "temp_tree.h"

namespace {

constexpr long DIRECTORY = -1;

// The tree as an OS/2 client makes it over the share: files of these sizes (made archived, as
// the server marks every file it creates) and directories (made with no attribute but
// "directory"), then each entry's attributes changed in turn.
struct Entry {
    const char* path;
    long size;
    std::vector<const char*> modes;
};

const Entry TREE[] = {
    {"plain.txt", 1, {}},
    {"unarchived.txt", 2, {"-a"}},
    {"readonly.txt", 4, {"+r"}},
    {"hidden.txt", 8, {"+h"}},
    {"system.txt", 16, {"+s"}},
    {"dir", DIRECTORY, {}},
    {"dir/f.txt", 32, {}},
    {"dir/h.txt", 64, {"+h"}},
    {"dir/s.txt", 128, {"+s"}},
    {"dir/hsub", DIRECTORY, {"+h"}},
    {"dir/hsub/x.txt", 256, {}},
    {"dir/sub", DIRECTORY, {}},
    {"dir/sub/h.txt", 512, {"+h"}},
    {"dir/sub/sdir", DIRECTORY, {"+s"}},
    {"dir/sub/sdir/y.txt", 1024, {"+h", "+s"}},
    {"hiddendir", DIRECTORY, {"+h"}},
    {"hiddendir/a.txt", 2048, {}},
    {"hiddendir/h.txt", 4096, {"+h"}},
    {"hiddendir/sub", DIRECTORY, {"+a"}},
    {"hiddendir/sub/h.txt", 8192, {"+h"}},
    {"archdir", DIRECTORY, {"+a"}},
    {"archdir/f.txt", 16384, {}},
    {"archdir/h.txt", 32768, {"+h"}},
    {"rodir", DIRECTORY, {"+r"}},
    {"rodir/f.txt", 65536, {"-a"}},
    {"rodir/s.txt", 131072, {"+s"}},
    {"cleared", DIRECTORY, {"+a", "-a"}},
    {"cleared/f.txt", 3, {}},
    {"cleared/h.txt", 5, {"+h"}},
    {"sysdir", DIRECTORY, {"+s"}},
    {"sysdir/f.txt", 7, {}},
};

class SambaShare : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        if (lsetxattr(root.c_str(), "user.DOSATTRIB", "0x10", 5, 0) != 0) {
            ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
            GTEST_SKIP() << "no user extended attributes in " << root;
        }
        ASSERT_EQ(lremovexattr(root.c_str(), "user.DOSATTRIB"), 0);
        if (std::string reason = server.start(root); !reason.empty()) {
            ASSERT_FALSE(server.running()) << reason;
            GTEST_SKIP() << reason;
        }
    }

    void TearDown() override {
        server.stop();
        TreeTest::TearDown();
    }

    // Runs these commands over the share as the guest; every one must succeed.
    void client(const std::string& commands) {
        std::string out;
        EXPECT_TRUE(server.client(commands, &out)) << out;
    }

    std::string payload(long size) { return server.payload(size); }

    SambaServer server;
};

TEST_F(SambaShare, ListsWhatAnOs2ClientOfTheShareSees) {
    std::string make;
    std::string modes;
    std::map<std::string, long> sizes;
    for (const Entry& e : TREE) {
        if (e.size == DIRECTORY)
            make += "mkdir " + std::string(e.path) + "; ";
        else
            make += "put " + payload(e.size) + " " + e.path + "; ";
        for (const char* mode : e.modes)
            modes += "setmode " + std::string(e.path) + " " + mode + "; ";
        sizes[e.path] = e.size;
    }
    client(make + modes);
    for (const Entry& e : TREE) {
        struct stat st {};
        ASSERT_EQ(lstat((root + "/" + e.path).c_str(), &st), 0) << e.path;
        EXPECT_EQ(S_ISDIR(st.st_mode), e.size == DIRECTORY) << e.path;
        // Where the program reads them: the server keeps them in no mode bits here.
        EXPECT_GT(lgetxattr((root + "/" + e.path).c_str(), "user.DOSATTRIB", nullptr, 0), 0)
            << e.path << ": " << std::strerror(errno);
    }

    // Everything directly in the root but its hidden and system entries, and everything below
    // the directories among what is left, hidden and system entries too.
    const std::vector<std::string> root_listed = {
        "plain.txt",     "unarchived.txt", "readonly.txt",  "dir/f.txt",          "dir/h.txt",
        "dir/s.txt",     "dir/hsub/x.txt", "dir/sub/h.txt", "dir/sub/sdir/y.txt", "archdir/f.txt",
        "archdir/h.txt", "rodir/f.txt",    "rodir/s.txt",   "cleared/f.txt",      "cleared/h.txt",
    };
    const std::vector<std::string> dir_whole = {"dir/f.txt",     "dir/h.txt",
                                                "dir/s.txt",     "dir/hsub/x.txt",
                                                "dir/sub/h.txt", "dir/sub/sdir/y.txt"};
    // Searched inside, dir shows f.txt and sub, which is walked whole.
    const std::vector<std::string> dir_searched = {"f.txt", "sub/h.txt", "sub/sdir/y.txt"};
    const struct {
        std::vector<std::string> args;
        std::string prefix;
        std::string below;
        std::vector<std::string> files;
    } cases[] = {
        {{}, dos, "", root_listed},
        {{"*.*"}, dos, "", root_listed},
        {{"DIR\\*.*"}, "DIR", "dir", dir_searched},
        // A hidden directory is searched all the same when the spec goes inside it.
        {{"HIDDENDIR\\*.*"}, "HIDDENDIR", "hiddendir", {"a.txt", "sub/h.txt"}},
        {{dos + "\\hiddendir\\sub\\*.*"}, dos + "\\HIDDENDIR\\SUB", "hiddendir/sub", {}},
        // A directory of no attribute but "directory" is the spec's directory, named with or
        // without a closing backslash. One with any further attribute is not: named, it is
        // looked up by its name in its parent and walked whole, unless it is hidden or system
        // there; with the backslash, what is left is an empty name in it, which names nothing.
        {{dos + "\\DIR\\"}, dos + "\\DIR", "dir", dir_searched},
        {{dos + "\\DIR"}, dos + "\\DIR", "dir", dir_searched},
        {{dos + "\\CLEARED\\"}, dos + "\\CLEARED", "cleared", {"f.txt"}},
        {{dos + "\\ARCHDIR"}, dos, "", {"archdir/f.txt", "archdir/h.txt"}},
        {{dos + "\\RODIR"}, dos, "", {"rodir/f.txt", "rodir/s.txt"}},
        {{dos + "\\HIDDENDIR", dos + "\\SYSDIR"}, dos, "", {}},
        {{dos + "\\ARCHDIR\\", dos + "\\RODIR\\"}, dos, "", {}},
        {{dos + "\\HIDDENDIR\\", dos + "\\SYSDIR\\"}, dos, "", {}},
        // A bare name that is a directory is walked whole, hidden entries too, unless it is
        // hidden or system itself.
        {{"DIR"}, dos, "", dir_whole},
        {{"ARCHDIR"}, dos, "", {"archdir/f.txt", "archdir/h.txt"}},
        {{"HIDDENDIR", "SYSDIR"}, dos, "", {}},
        // A hidden or system file named on its own is directly in the spec's directory too.
        {{"HIDDEN.TXT", "SYSTEM.TXT"}, dos, "", {}},
        {{"DIR\\H.TXT"}, "DIR", "dir", {}},
        {{"HIDDENDIR\\H.TXT"}, "HIDDENDIR", "hiddendir", {}},
        {{"DIR\\SUB\\SDIR\\Y.TXT"}, "DIR\\SUB\\SDIR", "dir/sub/sdir", {}},
        {{"HIDDENDIR\\A.TXT"}, "HIDDENDIR", "hiddendir", {"a.txt"}},
        {{"DIR\\HSUB\\X.TXT"}, "DIR\\HSUB", "dir/hsub", {"x.txt"}},
        {{"READONLY.TXT"}, dos, "", {"readonly.txt"}},
        {{"UNARCHIVED.TXT"}, dos, "", {"unarchived.txt"}},
    };
    bool smb_drives =
        run(root, {"--version"}).out.find("SMB drives: built in") != std::string::npos;
    for (const auto& c : cases) {
        std::string what;
        for (const std::string& arg : c.args)
            what += " " + arg;
        SCOPED_TRACE("specs:" + what);
        long long total = 0;
        for (const std::string& file : c.files)
            total += sizes.at(c.below.empty() ? file : c.below + "/" + file);
        Outcome r = run(root, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, listing(c.files, total, c.prefix, c.below));

        // The same share through its drive: the attributes come over the protocol, from the
        // same server, and give the same listing under the drive's own paths. The drive's
        // current directory is its root, where C:'s is the tree's; a spec relative to it prints
        // from the drive's root.
        if (c.args.empty() || !smb_drives)
            continue;
        std::vector<std::string> on_drive;
        for (const std::string& arg : c.args)
            on_drive.push_back(arg.starts_with(dos) ? "S:" + arg.substr(dos.size()) : "S:" + arg);
        std::string prefix =
            c.prefix.starts_with(dos) ? "S:" + c.prefix.substr(dos.size()) : "S:\\" + c.prefix;
        setenv("SIZELIST_DRIVE_S", server.url().c_str(), 1);
        Outcome through_drive = run(root, on_drive);
        unsetenv("SIZELIST_DRIVE_S");
        EXPECT_EQ(through_drive.status, 0);
        EXPECT_EQ(through_drive.err, "");
        EXPECT_EQ(through_drive.out, listing(c.files, total, prefix, c.below));
    }
}

} // namespace
