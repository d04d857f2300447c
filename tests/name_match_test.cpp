#include <gtest/gtest.h>

#include "platform/name_match.h"

namespace {

TEST(NameMatch, Patterns) {
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.*", "README", true},
        {"*.*", ".", true},
        {"*", "A.TXT", true},
        {"*.TXT", "a.txt", true},
        {"*.TXT", "A.TXT.BAK", false},
        {"*.TXT", "A.TXTX", false},
        {"A?C", "abc", true},
        {"A?C", "AC", false},
        {"A?C",
         "A\x95\x5C"
         "C",
         true}, // a double-byte character is one character for '?'
        {"A??C",
         "A\x95\x5C"
         "C",
         false},
        {"*\x95\x5C", "X\x95\x5C", true},
        // Full-width letters match in either case; other double-byte characters exactly.
        {"\x82\x60", "\x82\x81", true},
        {"*\x82\x79", "x\x82\x9A", true},
        {"\x82\x60", "\x82\x5F", false},
        {"\x83\x41", "\x83\x62", false},
        // A lead byte before a dot, a wildcard or a digit is a character of its own: so the
        // last bytes of these UTF-8 names (я, ッ) are.
        {"*.TXT", "\xD1\x8F.txt", true},
        {"*.TXT", "\xE3\x83\x83.txt", true},
        {"\xE3\x83\x83*", "\xE3\x83\x83.txt", true},
        {"\xE3\x83\x83?TXT", "\xE3\x83\x83.txt", true},
        {"*1",
         "\x83"
         "1",
         true},
        {"*A*B*C", "xAyyBzzC", true},
        {"*A*B*C", "xAyyBzzCz", false},
        {"A*", "", false},
        {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(NameMatch, OnlyNamesHoldingLettersHaveOtherSpellings) {
    const struct {
        const char* name;
        bool others;
    } cases[] = {
        {"2024-01.07", false}, {"", false},
        {"#[]{}_~", false},    {"\x95\x5C\x83\x41", false}, // 表ア
        {"\xD1\x8F.1", false}, // я: a lead byte before a dot stays a byte of its own
        {"1a", true},          {"Z9", true},
        {"\x82\x60", true}, // full-width A
        {"\x82\x9A", true}, // full-width z
        {"\x83\x61x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_other_spellings(c.name), c.others) << c.name;
}

TEST(NameMatch, EqualIgnoresOnlyLetterCase) {
    EXPECT_TRUE(names_equal("ReadMe.Txt", "README.TXT"));
    EXPECT_FALSE(names_equal("README", "README.TXT"));
    EXPECT_FALSE(names_equal("\x83\x61", "\x83\x41"));
    EXPECT_TRUE(names_equal("\x82\x81.txt", "\x82\x60.TXT"));
    EXPECT_FALSE(names_equal("[", "{"));
}

TEST(NameMatch, ManyStarsStayLinear) {
    std::string pattern(200, '*');
    pattern += "B";
    std::string name(250, 'a');
    EXPECT_FALSE(pattern_matches(pattern.c_str(), name.c_str()));
}

} // namespace
