#include <gtest/gtest.h>

#include <cstring>

#include "lister.h"
#include "support/model_run.h"

namespace {

TEST(UpperPath, ChangesOnlySingleByteLetters) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"c:\\data\\readme.txt", "C:\\DATA\\README.TXT"},
        {"\x83\x61\x61", "\x83\x61\x41"}, // the pair stays, the letter after it changes
        {"\x82\x81z", "\x82\x81Z"},       // full-width letters are not single-byte letters
        {"\xB1\xE0\x7A", "\xB1\xE0\x7A"}, // katakana stays; 0xE0 leads a pair
        {"{|}~\x7F@[`", "{|}~\x7F@[`"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(sizelist::upper_path(text.data()), text.data());
        EXPECT_EQ(text, c.out);
    }
}

// What upper_path must make of the text, a byte at a time.
std::string upper_bytewise(const std::string& text) {
    std::string upper;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x83 || c == 0xE0) {
            upper.append(text, i, 2);
            ++i;
        } else {
            upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
    }
    return upper;
}

TEST(UpperPath, LongPathsConvertEveryByteAsTheShortOnesDo) {
    std::string every;
    for (int c = 1; c < 0x80; ++c)
        every += static_cast<char>(c);
    // Pairs and katakana at each offset, also across eight- and sixteen-byte boundaries.
    for (int offset = 0; offset < 17; ++offset)
        every += std::string(static_cast<std::size_t>(offset), 'q') + "\x83\x61z\xB1y\xE0\x7A";
    // Cut at every length too, so that the last run ends at every offset from a pair's second
    // byte, which a run's last block must not reach back to.
    for (std::size_t length = 0; length <= every.size(); ++length) {
        std::string text = every.substr(0, length);
        sizelist::upper_path(text.data());
        EXPECT_EQ(text, upper_bytewise(every.substr(0, length))) << length;
    }
}

TEST(UpperPath, LeadByteLastReadsNothingPastTheTerminator) {
    char buffer[] = {'a', 'b', '\x81', 0, 'z', 0};
    sizelist::upper_path(buffer);
    EXPECT_EQ(std::memcmp(buffer, "AB\x81\0z", 6), 0);
}

TEST(VisitPath, WalksDepthFirstInListingOrder) {
    ModelVolume volume;
    volume.add_drive('C', "");
    volume.add_file("C:\\D\\A.TXT", 1);
    volume.add_file("C:\\D\\SUB\\C.TXT", 2);
    volume.add_file("C:\\D\\SUB\\EMPTY\\.keep", 4);
    volume.add_file("C:\\D\\zero.txt", 0);
    volume.add_file("C:\\D\\B.TXT", 8);
    volume.add_file("C:\\D\\.profile", 16);
    volume.add_file("C:\\D\\.cache\\IN.TXT", 32);
    volume.add_file("C:\\D\\HS.SYS", 64, FILE_HIDDEN | FILE_SYSTEM);
    ListerRun run = run_lister(volume, {"C:\\D*"});
    EXPECT_EQ(run.output, listing({"C:\\D\\A.TXT", "C:\\D\\SUB\\C.TXT", "C:\\D\\ZERO.TXT",
                                   "C:\\D\\B.TXT", "C:\\D\\HS.SYS"},
                                  75));
    EXPECT_EQ(volume.open_searches(), 0);
}

TEST(VisitPath, LongPathsAreRefusedWithoutOverrun) {
    ModelVolume volume;
    volume.add_drive('C', "");
    // Directory paths of 255 characters can be listed, of 256 not.
    std::string listable = "C:\\" + std::string(252, 'L');
    std::string unlistable = "C:\\" + std::string(253, 'U');
    volume.add_file((listable + "\\F").c_str(), 1);
    volume.add_file((unlistable + "\\F").c_str(), 2);
    // In C:\N a name of 254 bytes makes a child path of 259 characters; 255 bytes, one more.
    volume.add_file(("C:\\N\\" + std::string(254, 'A')).c_str(), 4);
    volume.add_file(("C:\\N\\" + std::string(255, 'B')).c_str(), 8);
    ListerRun run = run_lister(volume, {"C:\\*"});
    EXPECT_EQ(run.output, listing({listable + "\\F", "C:\\N\\" + std::string(254, 'A')}, 5));
}

TEST(VisitPath, DoubleByteNamesKeepTheirBytes) {
    ModelVolume volume;
    volume.add_drive('C', "");
    // 0x95 0x5C ends the directory's name; 0x83 0x61 is a pair followed by a letter.
    volume.add_file("C:\\x\x95\x5C\\\x83\x61"
                    "a.txt",
                    3);
    ListerRun run = run_lister(volume, {"C:\\X*"});
    EXPECT_EQ(run.output, listing({"C:\\X\x95\x5C\\\x83\x61"
                                   "A.TXT"},
                                  3));
}

} // namespace
