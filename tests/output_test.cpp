/*
 * Checks what clib's sprintf writes into a buffer and what its printf sends to a descriptor: CR LF
 * line ends, when buffered bytes go out, and how a failed write is reported. printf keeps its
 * target between calls, so a test that attaches a pipe, terminal or device flushes, then attaches
 * descriptor 1 again before closing its own. The pipe and terminal tests count, through readable,
 * the bytes that have arrived after each step.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "platform/output.h"
#include "support/model_run.h"

namespace {

TEST(Sprintf, ConversionsAndTerminator) {
    char buffer[64];
    // Filled with 'x' so that a missing terminator would show as trailing text in the comparison.
    std::memset(buffer, 'x', sizeof buffer);
    // The count leaves out the terminator: 6 for C:\DIR, 1 for the backslash, 5 for A.TXT.
    EXPECT_EQ(clib::sprintf(buffer, "%s\\%s", "C:\\DIR", "A.TXT"), 12);
    EXPECT_STREQ(buffer, "C:\\DIR\\A.TXT");
    const struct {
        long value;
        // 8589934592 is 2 to the 33rd, too wide for 32 bits; LONG_MIN has no positive counterpart
        // in a long, so negating it first would overflow.
        const char* text;
    } cases[] = {
        {0, "0"}, {-7, "-7"}, {8589934592L, "8589934592"}, {LONG_MIN, "-9223372036854775808"}};
    for (const auto& c : cases) {
        clib::sprintf(buffer, "%ld", c.value);
        EXPECT_STREQ(buffer, c.text);
    }
    clib::sprintf(buffer, "100%% %s\n", "x");
    EXPECT_STREQ(buffer, "100% x\n"); // no line-end translation into a buffer
}

TEST(Stdout, NewlinesBecomeCrLf) {
    CapturedStdout out;
    clib::printf("Total File Size : %ld\n", 42L);
    clib::printf("%s\n\n", "a\nb");
    EXPECT_EQ(out.text(), "Total File Size : 42\r\na\r\nb\r\n\r\n");
}

// Lines of every length around the 4096-byte buffer, so that a CR or an LF, or the text of a
// line, falls on each side of every boundary; newlines come from the format and from the text.
TEST(Stdout, CrLfIntactAcrossBufferBoundaries) {
    CapturedStdout out;
    std::string expected;
    // 44850 characters and 300 line ends of two bytes make 45450 bytes, which cross 11 buffer
    // boundaries.
    for (std::size_t length = 0; length < 300; ++length) {
        std::string line(length, static_cast<char>('a' + length % 26));
        if (length % 3 == 0) {
            clib::printf("%s\n", line.c_str());
        } else {
            line += '\n';
            clib::printf("%s", line.c_str());
            line.pop_back();
        }
        expected += line + "\r\n";
    }
    EXPECT_EQ(out.text(), expected);
}

TEST(Sprintf, TextAroundConversionsAndStrayPercent) {
    char buffer[64];
    const struct {
        const char* format;
        // A lone, unknown or unfinished conversion is copied as it stands, and arguments left over
        // are ignored.
        const char* text;
    } cases[] = {{"[%s]", "[mid]"}, {"%s%s", "midmid"}, {"%", "%"}, {"a%qb", "a%qb"}, {"%l", "%l"}};
    for (const auto& c : cases) {
        int n = clib::sprintf(buffer, c.format, "mid", "mid");
        EXPECT_STREQ(buffer, c.text) << c.format;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.format;
    }
}

// Drains what has arrived without waiting, so each call counts only the bytes since the one
// before.
std::size_t readable(int fd) {
    std::string all;
    char chunk[8192];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<std::size_t>(n));
    }
    return all.size();
}

TEST(Stdout, FullyBufferedInWholeBuffersOnAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    clib::stdout_attach(fds[1]);
    std::string line(99, 'x');
    for (int i = 0; i < 40; ++i)
        clib::printf("%s\n", line.c_str()); // 40 lines of 101 bytes: 4040
    EXPECT_EQ(readable(fds[0]), 0u);
    for (int i = 0; i < 1; ++i)
        clib::printf("%s\n", line.c_str()); // 4141: one whole buffer goes out
    EXPECT_EQ(readable(fds[0]), 4096u);
    EXPECT_EQ(clib::stdout_flush(), 0);
    // The rest of the 4141 bytes after the 4096 already written.
    EXPECT_EQ(readable(fds[0]), 45u);
    clib::stdout_attach(1);
    close(fds[0]);
    close(fds[1]);
}

TEST(Stdout, LineBufferedWith134BytesOnATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw;
    tcgetattr(terminal, &raw);
    // Raw mode stops the terminal from translating line ends itself, which would change the
    // counts.
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);

    clib::stdout_attach(terminal);
    clib::printf("%s", "abc");
    EXPECT_EQ(readable(master), 0u);
    clib::printf("%s", "\n");
    usleep(10000);
    EXPECT_EQ(readable(master), 5u);
    clib::printf("%s", std::string(200, 'y').c_str());
    usleep(10000);
    // 66 of the 200 stay buffered; with CR LF they make the 68 below.
    EXPECT_EQ(readable(master), 134u);
    clib::printf("\n"); // a newline in the format writes the line out too
    usleep(10000);
    EXPECT_EQ(readable(master), 68u);
    clib::stdout_flush();
    clib::stdout_attach(1);
    close(terminal);
    close(master);
}

TEST(Stdout, FailureIsKeptAndReported) {
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    clib::stdout_attach(full);
    clib::printf("%s\n", "lost");
    EXPECT_EQ(clib::stdout_flush(), ENOSPC);
    // The first flush doesn't clear the error.
    EXPECT_EQ(clib::stdout_flush(), ENOSPC);
    clib::stdout_attach(1);
    close(full);
}

} // namespace
