/*
 * Checks the decoding of the user.DOSATTRIB value twice over: parse_dos_attrib on bytes in memory,
 * then read_dos_attrib on real entries found through a directory descriptor and a name. Values are
 * written as short descriptions that bytes() turns into binary, and each result comes back as a
 * Parsed whose attributes start as UNTOUCHED, so a failure that writes its output shows up. The
 * fixture builds one temporary tree; make_entries must run before check_entries, which holds the
 * expectations shared by the direct test and by the children that run with a system call refused.
 * Without user attributes in /tmp the fixture's tests are skipped.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/host/dos_attributes.h"
#include "support/refuse_system_call.h"

namespace {

// Stands in the output before each call. It has bits outside DOS_ATTRIBUTE_BITS, so no successful
// result can be mistaken for it.
constexpr ULONG UNTOUCHED = 0xDEADBEEF;

// Bytes from a description: hex pairs, and text in single quotes taken as it stands.
std::vector<unsigned char> bytes(const char* description) {
    std::vector<unsigned char> out;
    // Hex digits must come in pairs and each quote must be closed, since neither loop looks for an
    // earlier end of the text. "'0x2' 00" gives four bytes: the characters 0, x and 2, then a
    // zero.
    for (const char* p = description; *p;) {
        if (*p == ' ') {
            ++p;
        } else if (*p == '\'') {
            for (++p; *p != '\''; ++p)
                out.push_back(static_cast<unsigned char>(*p));
            ++p;
        } else {
            // The two-character copy stops strtoul after one pair; from p itself it would read on
            // through any digits that follow directly.
            out.push_back(
                static_cast<unsigned char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
            p += 2;
        }
    }
    return out;
}

struct Parsed {
    bool ok;
    ULONG attributes;
};

// Parses from a heap block of exactly the value's size, so that a read past it is caught.
Parsed parse(const std::vector<unsigned char>& value, std::size_t length) {
    // The length must not exceed value.size(); tests pass shorter ones to cut a value off without
    // building another.
    std::vector<unsigned char> exact(value.begin(), value.begin() + length);
    exact.shrink_to_fit();
    Parsed parsed{false, UNTOUCHED};
    parsed.ok = parse_dos_attrib(exact.data(), exact.size(), &parsed.attributes);
    return parsed;
}

// Version 5, attributes 0x20, as a server writes it for a file it has just archived.
const char* const VERSION_5 = "00 00 05 00 05 00 00 00 11 00 00 00 20 00 00 00"
                              " 01 02 03 04 05 06 07 08";

// Each row is parsed at its full length. Accepted values are masked, not refused, when they hold
// other bits: '0X3F' must give 0x27, with 0x10 and 0x08 dropped.
TEST(ParseDosAttrib, Forms) {
    const struct {
        const char* what;
        const char* value;
        bool ok;
        ULONG attributes;
    } cases[] = {
        {"string alone", "'0x22' 00", true, 0x22},
        {"string without its NUL, as older servers write it", "'0x22'", true, 0x22},
        {"one digit without a NUL", "'0x2'", true, 0x02},
        {"no digits, no NUL", "'0x'", false, 0},
        {"bad digit, no NUL", "'0x2g'", false, 0},
        {"string, capital X and digits", "'0X3F' 00", true, 0x27},
        {"string, leading zeros", "'0x0000000001' 00", true, 0x01},
        {"string, directory bit never taken", "'0x10' 00", true, 0x00},
        {"string past 32 bits", "'0x100000000' 00", false, 0},
        {"string, no digits", "'0x' 00", false, 0},
        {"string, bad digit", "'0x2g' 00", false, 0},
        {"string, no prefix", "'22' 00", false, 0},
        {"string, sign", "'-0x2' 00", false, 0},
        {"empty string alone", "00", false, 0},
        {"empty value", "", false, 0},
        {"version 5", VERSION_5, true, 0x20},
        {"version 5 after 0x22", "'0x22' 00 00 05 00 05 00 00 00 11 00 00 00 23 00 00 00", true,
         0x23},
        {"version 5 after 0x2, odd string", "'0x2' 00 05 00 05 00 01 00 00 00 06 00 00 00", true,
         0x06},
        {"version 4", "00 00 04 00 04 00 00 00 01 00 00 00 04 00 00 00", true, 0x04},
        {"version 3", "00 00 03 00 03 00 00 00 ff ff ff ff 02 00 00 00", true, 0x02},
        {"version 2, flags ignored", "00 00 02 00 02 00 00 00 00 00 00 00 01 00 00 00", true, 0x01},
        {"version 1", "00 00 01 00 01 00 00 00 06 00 00 00", true, 0x06},
        {"little-endian", "00 00 01 00 01 00 00 00 21 01 00 80", true, 0x21},
        {"version 4, valid flag clear", "00 00 04 00 04 00 00 00 10 00 00 00 02 00 00 00", false,
         0},
        {"version 3, valid flag clear", "00 00 03 00 03 00 00 00 00 00 00 00 02 00 00 00", false,
         0},
        {"level not the version", "00 00 03 00 04 00 00 00 01 00 00 00 02 00 00 00", false, 0},
        {"level with high byte", "00 00 01 00 01 01 00 00 06 00 00 00", false, 0},
        {"version 0", "00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00", false, 0},
        {"version 6", "00 00 06 00 06 00 00 00 01 00 00 00 02 00 00 00", false, 0},
        {"version big-endian", "00 00 00 05 00 05 00 00 11 00 00 00 20 00 00 00", false, 0},
        {"attributes cut short", "00 00 01 00 01 00 00 00 06 00 00", false, 0},
        {"record missing", "'0x22' 00 00 05 00 05 00", false, 0},
        {"padding only", "'0x22' 00 00", false, 0},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> value = bytes(c.value);
        Parsed parsed = parse(value, value.size());
        EXPECT_EQ(parsed.ok, c.ok) << c.what;
        // A failing row's own attributes column is not compared; failure must leave the output as
        // it was.
        EXPECT_EQ(parsed.attributes, c.ok ? c.attributes : UNTOUCHED) << c.what;
    }
}

TEST(ParseDosAttrib, EveryCutOfARecordBeforeItsAttributesFails) {
    for (const char* form :
         {VERSION_5, "'0x22' 00 00 05 00 05 00 00 00 11 00 00 00 23 00 00 00 ff ff"}) {
        std::vector<unsigned char> value = bytes(form);
        // The attributes end 14 bytes after the version starts. An empty string and its padding
        // put the version at offset 2, so 16 bytes are needed; '0x22', its NUL and one byte of
        // padding put it at 6, so 20 are.
        std::size_t whole = value[0] ? 20 : 16;
        for (std::size_t length = 0; length < whole; ++length) {
            Parsed parsed = parse(value, length);
            // The string alone, with its NUL or with some digits and no NUL, is the oldest
            // form and stands.
            bool string_alone = value[0] && length >= 3 && length <= 5;
            EXPECT_EQ(parsed.ok, string_alone) << form << " cut to " << length;
        }
        // From there on each length must parse, so bytes after the attributes, such as the closing
        // ff ff, do no harm.
        for (std::size_t length = whole; length <= value.size(); ++length)
            EXPECT_TRUE(parse(value, length).ok) << form << " cut to " << length;
    }
}

TEST(ParseDosAttrib, AnyBytesGiveOnlyTheFourBits) {
    // Every length of many pseudo-random values, with the leading bytes steered towards
    // the shapes that parse, so that all the paths are run.
    unsigned state = 12345;
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same bytes on each
    // run, so a failure can be repeated.
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<unsigned char>(state >> 16);
    };
    int parsed_some = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<unsigned char> value(1 + round % 40);
        for (auto& b : value)
            b = next();
        if (round % 2)
            value[0] = 0;
        // Puts the same small number, with a zero high byte, at offsets 2 and 4, because a level
        // that differs from the version is refused. The size test keeps offset 5 inside the value.
        if (value.size() > 5 && round % 3) {
            value[2] = value[4] = static_cast<unsigned char>(1 + round % 6);
            value[3] = value[5] = 0;
        }
        for (std::size_t length = 0; length <= value.size(); ++length) {
            Parsed parsed = parse(value, length);
            if (parsed.ok) {
                ++parsed_some;
                EXPECT_EQ(parsed.attributes & ~DOS_ATTRIBUTE_BITS, 0u);
            } else {
                EXPECT_EQ(parsed.attributes, UNTOUCHED);
            }
        }
    }
    // Without one success the check of the bits would never have run, and the test would pass
    // while showing nothing.
    EXPECT_GT(parsed_some, 0);
}

class ReadDosAttrib : public testing::Test {
  protected:
    void SetUp() override {
        // An array, not a pointer to the literal, because mkdtemp writes the name it chose over
        // the X's.
        char pattern[] = "/tmp/dos_attributes_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // An O_PATH descriptor only names the directory: calls such as fgetxattr fail on it with
        // EBADF. check_entries therefore repeats its table through a readable descriptor.
        directory = open(pattern, O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
    }
    void TearDown() override {
        close(directory);
        std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const char* name) const { return root + "/" + name; }
    // Gives the entry the value; false when the file system keeps no such attributes.
    bool set(const char* name, const std::vector<unsigned char>& value) {
        int rc = lsetxattr(path(name).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0);
        // ENOTSUP alone stays silent, since it leads to a skip; any other error is a test failure
        // as well as a false result.
        if (rc != 0 && errno != ENOTSUP)
            ADD_FAILURE() << name << ": " << std::strerror(errno);
        return rc == 0;
    }
    Parsed read(int in, const char* name) {
        Parsed parsed{false, UNTOUCHED};
        parsed.ok = read_dos_attrib(in, name, &parsed.attributes);
        return parsed;
    }
    // Entries of every kind with and without values; false when the file system keeps no user
    // attributes.
    bool make_entries() {
        close(open(path("file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        close(open(path("plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        close(open(path("bad").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        close(open(path("long").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        EXPECT_EQ(mkdir(path("dir").c_str(), 0755), 0);
        EXPECT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
        EXPECT_EQ(symlink("file", path("link").c_str()), 0);
        // The first value doubles as the probe for support, which is why the later ones are
        // expected to succeed.
        if (!set("file", bytes(VERSION_5)))
            return false;
        EXPECT_TRUE(set("dir", bytes("'0x16' 00")));
        // The empty name makes the path root + "/", so this value lands on the temporary directory
        // itself and is read back below through "..".
        EXPECT_TRUE(set("", bytes("'0x1' 00")));
        EXPECT_TRUE(set("bad", bytes("00 00 07 00 07 00 00 00 01 00 00 00 02 00 00 00")));
        std::vector<unsigned char> long_value = bytes("'0x2' 00");
        // The four bytes alone would parse as 0x02; stretched with zeros to 300 they must be
        // refused.
        long_value.resize(300, 0);
        EXPECT_TRUE(set("long", long_value));
        return true;
    }
    void check_entries() {
        int listing = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(listing, 0);
        // "dir/../file" would resolve to an entry that has a value, so its false shows that a name
        // with separators is refused.
        const struct {
            const char* name;
            bool ok;
            ULONG attributes;
        } cases[] = {
            {"file", true, 0x20}, {"dir", true, 0x06},       {"plain", false, 0}, {"bad", false, 0},
            {"long", false, 0},   {"link", false, 0}, // the link's own attributes, not its target's
            {"fifo", false, 0}, // read without opening it, so nothing waits for a writer
            {"none", false, 0},   {"dir/../file", false, 0}, {"", false, 0},
        };
        for (int in : {directory, listing}) {
            for (const auto& c : cases) {
                Parsed parsed = read(in, c.name);
                EXPECT_EQ(parsed.ok, c.ok) << c.name;
                EXPECT_EQ(parsed.attributes, c.ok ? c.attributes : UNTOUCHED) << c.name;
            }
        }
        close(listing);

        // Longer than the 255 bytes Linux allows in a name.
        std::string name(300, 'n');
        EXPECT_FALSE(read(directory, name.c_str()).ok);

        // A directory's own value is reached through "." in it.
        int inner = open(path("dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(inner, 0);
        EXPECT_EQ(read(inner, ".").attributes, 0x06u);
        EXPECT_EQ(read(inner, "..").attributes, 0x01u);
        close(inner);

        // The working directory belongs to the whole process, so it is put back before the result
        // is checked.
        int saved = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(saved, 0);
        ASSERT_EQ(chdir(root.c_str()), 0);
        Parsed here = read(AT_FDCWD, "file");
        ASSERT_EQ(fchdir(saved), 0);
        close(saved);
        EXPECT_TRUE(here.ok);
        EXPECT_EQ(here.attributes, 0x20u);
    }
    std::string root;
    int directory = -1;
};

TEST_F(ReadDosAttrib, EntriesOfADirectory) {
    if (!make_entries())
        GTEST_SKIP() << "no user extended attributes in /tmp";
    check_entries();
}

// Kernels before 6.13, and filters that do not know getxattrat, refuse it: the values are read
// the older way, the same.
TEST_F(ReadDosAttrib, EntriesOfADirectoryWhenTheRelativeCallIsRefused) {
    if (!make_entries())
        GTEST_SKIP() << "no user extended attributes in /tmp";
    for (int refusal : {ENOSYS, EPERM}) {
        // The refusal is made in a child and ends with it, so neither the next round nor later
        // tests run under it.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Status 2 tells a refusal that could not be set up from a failed check, which gives
            // 1.
            if (!refuse_system_call(464, refusal))
                _exit(2);
            check_entries();
            // Failures recorded in the child stay in its own memory; only the exit status carries
            // them to the parent. Leaving by _exit also skips TearDown, which would delete the
            // tree the parent and the next round still use.
            bool failed = HasFailure();
            close(directory); // a memory checker counts what a child leaves open
            _exit(failed ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "refused with " << std::strerror(refusal);
    }
}

TEST(ReadDosAttribWithoutSupport, FileSystemWithoutAttributes) {
    // Procfs keeps no user attributes and refuses them with ENOTSUP.
    errno = 0;
    char value[8];
    // Confirms with a direct call that this entry really gives ENOTSUP, so that the false expected
    // below is known to come from that case.
    ASSERT_LT(lgetxattr("/proc/self/status", "user.DOSATTRIB", value, sizeof value), 0);
    ASSERT_EQ(errno, ENOTSUP);
    int proc = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    ULONG attributes = UNTOUCHED;
    EXPECT_FALSE(read_dos_attrib(proc, "status", &attributes));
    EXPECT_EQ(attributes, UNTOUCHED);
    close(proc);
}

} // namespace
