/*
 * Checks the double-byte helpers over every byte value or against small tables: byte classes,
 * upper-casing in place, searching by whole characters, and a plain toupper.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/mbcs.h"

namespace {

TEST(ByteClasses, LeadAndTrailRanges) {
    for (int b = 0; b < 256; ++b) {
        bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        bool trail = (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
        EXPECT_EQ(clib::is_lead_byte(static_cast<unsigned char>(b)), lead) << b;
        EXPECT_EQ(clib::is_trail_byte(static_cast<unsigned char>(b)), trail) << b;
    }
}

TEST(MbUpper, OnlyFullWidthSmallLettersChange) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"c:\\data", "c:\\data"},
        {"\x82\x81", "\x82\x60"},
        {"\x82\x9A", "\x82\x79"},
        {"\x82\x80\x82\x9B", "\x82\x80\x82\x9B"},
        {"\x81\x82\x81", "\x81\x82\x81"}, // 0x82 here is the second byte of a pair
        {"a\x82", "a\x82"},               // a lead byte last
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        // The text is changed in place and the same pointer comes back, so the pointer is checked
        // first and the contents after it.
        EXPECT_EQ(clib::mb_upper(text.data()), text.data());
        EXPECT_EQ(text, c.out);
    }
}

TEST(MbFindChar, FindsOnlyWholeCharacters) {
    const char text[] = "\x95\x5C\x5C";
    // The first 0x5C is the second byte of the pair 0x95 0x5C, so the match is at offset 2.
    EXPECT_EQ(clib::mb_find_char(text, 0x5C), text + 2);
    EXPECT_EQ(clib::mb_find_char(text, 0x955C), text);
    EXPECT_EQ(clib::mb_find_char("\x95\x5C", 0x5C), nullptr);
    // A lead byte with only the terminator after it isn't found, even by its own value.
    EXPECT_EQ(clib::mb_find_char("ab\x95", 0x95), nullptr);
    EXPECT_EQ(clib::mb_find_char("", 0x5C), nullptr);
}

TEST(ToUpper, OnlyAtoZ) {
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(clib::toupper(c), c >= 'a' && c <= 'z' ? c - 32 : c) << c;
}

} // namespace
