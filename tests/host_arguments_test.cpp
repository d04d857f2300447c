#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/doscalls.h"
#include "platform/host/host_arguments.h"

namespace {

// A capacity's worth of buffer and a guard behind it, to catch a write past the capacity.
constexpr char GUARD = '\x7F';

std::string translated(const std::string& argument, std::size_t capacity, bool* fits) {
    std::vector<char> buffer(capacity + 16, GUARD);
    *fits = host_spec(argument.data(), argument.size(), buffer.data(), capacity);
    for (std::size_t i = capacity; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], GUARD) << argument << " wrote past " << capacity;
    if (capacity == 0)
        return "(nothing)";
    const void* end = std::memchr(buffer.data(), 0, capacity);
    EXPECT_NE(end, nullptr) << argument << " left unterminated in " << capacity;
    return end ? std::string(buffer.data()) : "";
}

TEST(HostSpec, TranslatesUnixSpellings) {
    const struct {
        std::string argument;
        std::string spec;
    } cases[] = {
        {"/tmp", "C:\\tmp"},
        {"/", "C:\\"},
        {"/var/log/*.log", "C:\\var\\log\\*.log"},
        {"//usr///lib//", "C:\\usr\\lib\\*.*"},
        {"C:/tmp", "C:\\tmp"},
        {"src/platform", "src\\platform"},
        {"src/", "src\\*.*"},
        {"//", "C:\\"},
        {"src/*.h", "src\\*.h"},
        {"../other", "..\\other"},
        {".", ".\\*.*"},
        {"..", "..\\*.*"},
        {"src/.", "src\\.\\*.*"},
        {"src/..", "src\\..\\*.*"},
        {"src//..", "src\\..\\*.*"},
        {"/.", "C:\\.\\*.*"},
        {"/..", "C:\\..\\*.*"},
        {"src/./", "src\\.\\*.*"},
        {"...", "..."},
        {"src/...", "src\\..."},
        {"a.", "a."},
        {"src/a..", "src\\a.."},
        {".profile", ".profile"},
        {"rel/dir\\sub", "rel\\dir\\sub"},
        {"/tmp\\x/*.txt", "C:\\tmp\\x\\*.txt"},
        // Written with backslashes only: every OS/2 rule keeps its meaning.
        {"C:\\WORK\\*.TXT", "C:\\WORK\\*.TXT"},
        {"\\SUB", "\\SUB"},
        {"SUB", "SUB"},
        {".\\", ".\\"},
        {"src\\.", "src\\."},
        {"C:", "C:"},
        {"-h", "-h"},
        {"--help", "--help"},
        {"", ""},
        // '/' is never a second byte: a pair ending in 0x5C, and UTF-8 ending in a lead byte.
        // Where the lister would read every '/' as such a second byte, ".\\" keeps a relative
        // path a path.
        {"\x95\x5C/x", "\x95\x5C\\x"},
        {"\xE3\x83\x89/", ".\\\xE3\x83\x89\\*.*"},
        {"\xE3\x83\x89/*.txt", ".\\\xE3\x83\x89\\*.txt"},
        {"\xE3\x83\x89/x/y", "\xE3\x83\x89\\x\\y"},
        {"/t/\xE3\x83\x89/x", "C:\\t\\\xE3\x83\x89\\x"},
        {"C:\xE3\x83\x89/x", "C:\xE3\x83\x89\\x"},
        {"\xE3\x83\x89", "\xE3\x83\x89"},
    };
    for (const auto& c : cases) {
        bool fits = false;
        EXPECT_EQ(translated(c.argument, c.spec.size() + 1, &fits), c.spec) << c.argument;
        EXPECT_TRUE(fits) << c.argument;
        EXPECT_LE(c.spec.size(), c.argument.size() + HOST_SPEC_GROWTH) << c.argument;
        // One byte short: refused, and the buffer holds an empty string.
        if (c.spec.empty())
            continue;
        EXPECT_EQ(translated(c.argument, c.spec.size(), &fits), "") << c.argument;
        EXPECT_FALSE(fits) << c.argument;
    }
}

TEST(HostSpec, NothingFitsInNoRoom) {
    bool fits = true;
    EXPECT_EQ(translated("/", 0, &fits), "(nothing)");
    EXPECT_FALSE(fits);
    EXPECT_EQ(translated("", 0, &fits), "(nothing)");
    EXPECT_FALSE(fits);
}

TEST(HostSpecs, EveryArgumentTranslatedOrPassedOnToBeRefused) {
    std::string name = "sizelist";
    std::string slash = "/";
    std::string dot = ".";
    std::string fills_limit = "/" + std::string(PATH_CHARS - 1, 'a'); // 261 bytes translated
    std::string too_long = std::string(PATH_CHARS + 1, '/');
    std::vector<char*> argv = {name.data(),        slash.data(),    dot.data(),
                               fills_limit.data(), too_long.data(), nullptr};
    char** specs = host_specs(static_cast<int>(argv.size() - 1), argv.data());
    ASSERT_NE(specs, nullptr);
    EXPECT_EQ(specs[0], argv[0]);
    EXPECT_STREQ(specs[1], "C:\\");
    EXPECT_STREQ(specs[2], ".\\*.*");
    EXPECT_EQ(std::string(specs[3]), "C:\\" + std::string(PATH_CHARS - 1, 'a'));
    // Longer than a path may be: left as it is, for the lister to refuse.
    EXPECT_EQ(specs[4], argv[4]);
    EXPECT_EQ(specs[5], nullptr);
    // The lister may change its specs in place.
    specs[1][0] = 'c';
    EXPECT_EQ(slash, "/");
    std::free(specs);
}

TEST(HostRequest, OnlyALoneOptionIsAnswered) {
    const struct {
        std::vector<std::string> args;
        HostRequest request;
    } cases[] = {
        {{"--help"}, HostRequest::help},
        {{"--version"}, HostRequest::version},
        {{}, HostRequest::list},
        {{"-h"}, HostRequest::list},
        {{"--HELP"}, HostRequest::list},
        {{"--help", "x"}, HostRequest::list},
        {{"x", "--version"}, HostRequest::list},
        {{"--version", "--version"}, HostRequest::list},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"sizelist"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        EXPECT_EQ(host_request(static_cast<int>(words.size()), argv.data()), c.request)
            << testing::PrintToString(c.args);
    }
}

} // namespace
