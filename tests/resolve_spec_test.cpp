#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "lister.h"
#include "model/model_volume.h"

namespace {

// The default drive is C; C's current directory is \WORK and D's is \DATA; C:\WORK\SUB is a
// plain directory and C:\WORK\A.TXT a file.
void build_work_volume(ModelVolume& volume) {
    volume.add_drive('C', "WORK");
    volume.add_drive('D', "DATA");
    volume.add_directory("C:\\WORK\\SUB");
    volume.add_file("C:\\WORK\\A.TXT", 10);
}

struct Resolved {
    int result;
    std::string directory_part;
    std::string pattern_part;
    std::string spec_after;
    std::vector<std::string> calls;
};

Resolved resolve(ModelVolume& volume, const char* spec_text) {
    std::string spec_copy = spec_text ? spec_text : "";
    char directory_part[260];
    char pattern_part[260];
    // Left-overs from an earlier spec must never show through.
    std::memset(directory_part, 'x', sizeof directory_part);
    std::memset(pattern_part, 'x', sizeof pattern_part);
    set_active_volume(&volume);
    volume.clear_calls();
    int result = sizelist::resolve_spec(directory_part, pattern_part,
                                        spec_text ? spec_copy.data() : nullptr);
    set_active_volume(nullptr);
    return {result, directory_part, pattern_part, spec_copy, volume.calls()};
}

const std::vector<std::string> DEFAULT_DRIVE_CALLS = {"DosQueryCurrentDisk",
                                                      "DosQueryCurrentDir 0"};

std::vector<std::string> drive_switch(int drive) {
    return {"DosQueryCurrentDisk", "DosSetDefaultDisk " + std::to_string(drive),
            "DosQueryCurrentDir 0", "DosSetDefaultDisk 3"};
}

struct Case {
    const char* spec;
    const char* directory_part;
    const char* pattern_part;
    std::vector<std::string> calls;
};

TEST(ResolveSpec, WorkedExamples) {
    const Case cases[] = {
        {nullptr, "C:\\WORK\\", "*.*", DEFAULT_DRIVE_CALLS},
        {"", "C:\\WORK\\", "*.*", DEFAULT_DRIVE_CALLS},
        {"C:", "C:\\WORK\\", "*.*", drive_switch(3)},
        {"D:", "D:\\DATA\\", "*.*", drive_switch(4)},
        {"D:*.TXT", "D:\\DATA\\", "*.TXT", drive_switch(4)},
        {"C:SUB", "C:\\WORK\\", "SUB", drive_switch(3)},
        {"*.TXT", "C:\\WORK\\", "*.TXT", DEFAULT_DRIVE_CALLS},
        {"SUB", "C:\\WORK\\", "SUB", DEFAULT_DRIVE_CALLS},
        {"\\SUB", "C:\\WORK\\", "SUB", DEFAULT_DRIVE_CALLS},
        {"SUB\\*.TXT", "SUB\\", "*.TXT", {}},
        {"C:\\WORK\\*.TXT", "C:\\WORK\\", "*.TXT", {}},
        {"C:\\WORK\\SUB",
         "C:\\WORK\\SUB\\",
         "*.*",
         {"DosFindFirst C:\\WORK\\SUB 0x10", "DosFindClose 1"}},
        {"C:\\WORK\\SUB\\*.*", "C:\\WORK\\SUB\\", "*.*", {}},
        {"C:\\WORK\\A.TXT",
         "C:\\WORK\\",
         "A.TXT",
         {"DosFindFirst C:\\WORK\\A.TXT 0x10", "DosFindClose 1"}},
        {"C:\\WORK\\NONE",
         "C:\\WORK\\",
         "NONE",
         {"DosFindFirst C:\\WORK\\NONE 0x10", "DosFindClose HDIR_CREATE"}},
        {"S*\\A.TXT", "S*\\", "A.TXT", {"DosFindFirst S*\\A.TXT 0x10", "DosFindClose HDIR_CREATE"}},
        // A drive root has an empty final component and passes the directory test.
        {"C:\\", "C:\\", "*.*", {"DosFindFirst C:\\ 0x10", "DosFindClose 1"}},
        // A spec ending in a backslash that names no directory keeps an empty pattern.
        {"C:\\NONE\\",
         "C:\\NONE\\",
         "",
         {"DosFindFirst C:\\NONE\\ 0x10", "DosFindClose HDIR_CREATE"}},
        // Single-byte letters keep their case; a lower-case drive letter still names its drive.
        {"sub", "C:\\WORK\\", "sub", DEFAULT_DRIVE_CALLS},
        {"d:", "d:\\DATA\\", "*.*", drive_switch(4)},
        // A letter naming no drive pairs with the default drive's directory; nothing changes.
        {"Q:", "Q:\\WORK\\", "*.*", drive_switch(17)},
        // A colon elsewhere and no backslash: taken as a bare name.
        {"AB:C", "C:\\WORK\\", "AB:C", DEFAULT_DRIVE_CALLS},
        {":", "C:\\WORK\\", ":", DEFAULT_DRIVE_CALLS},
        // A relative path after a drive is split at its last backslash too.
        {"C:SUB\\*.TXT", "C:\\WORK\\SUB\\", "*.TXT", drive_switch(3)},
        {"D:A\\B\\C", "D:\\DATA\\A\\B\\", "C", drive_switch(4)},
    };
    for (const Case& c : cases) {
        ModelVolume volume;
        build_work_volume(volume);
        SCOPED_TRACE(c.spec ? c.spec : "(null)");
        Resolved r = resolve(volume, c.spec);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.directory_part, c.directory_part);
        EXPECT_EQ(r.pattern_part, c.pattern_part);
        EXPECT_EQ(r.calls, c.calls);
        EXPECT_EQ(volume.default_drive(), 3u);
        EXPECT_EQ(volume.open_searches(), 0);
    }
}

TEST(ResolveSpec, RootAsCurrentDirectoryGivesOneBackslash) {
    ModelVolume volume;
    volume.add_drive('C', "");
    EXPECT_EQ(resolve(volume, "").directory_part, "C:\\");
    EXPECT_EQ(resolve(volume, "*.TXT").directory_part, "C:\\");
}

TEST(ResolveSpec, DirectoryWithFurtherAttributesFailsTheTest) {
    for (ULONG attributes : {FILE_DIRECTORY | FILE_ARCHIVED, FILE_DIRECTORY | FILE_READONLY}) {
        ModelVolume volume;
        build_work_volume(volume);
        volume.add_directory("C:\\WORK\\OLD", attributes);
        Resolved r = resolve(volume, "C:\\WORK\\OLD");
        EXPECT_EQ(r.directory_part, "C:\\WORK\\");
        EXPECT_EQ(r.pattern_part, "OLD");
    }
}

TEST(ResolveSpec, HiddenDirectoryFailsTheTest) {
    ModelVolume volume;
    build_work_volume(volume);
    volume.add_directory("C:\\WORK\\HID", FILE_DIRECTORY | FILE_HIDDEN);
    Resolved r = resolve(volume, "C:\\WORK\\HID");
    EXPECT_EQ(r.directory_part, "C:\\WORK\\");
    EXPECT_EQ(r.pattern_part, "HID");
}

// 0x95 0x5C is one double-byte character whose second byte is the backslash's code.
const std::string HYO = "\x95\x5C";

TEST(ResolveSpec, SecondByteBackslashIsNoSeparator) {
    ModelVolume volume;
    build_work_volume(volume);
    volume.add_directory(("C:\\WORK\\" + HYO).c_str());

    Resolved bare = resolve(volume, (HYO + HYO).c_str());
    EXPECT_EQ(bare.directory_part, "C:\\WORK\\");
    EXPECT_EQ(bare.pattern_part, HYO + HYO);

    Resolved split = resolve(volume, ("C:\\WORK\\" + HYO + "\\A" + HYO + ".TXT").c_str());
    EXPECT_EQ(split.directory_part, "C:\\WORK\\" + HYO + "\\");
    EXPECT_EQ(split.pattern_part, "A" + HYO + ".TXT");

    // A directory whose name ends in such a character still gets its own separator.
    Resolved directory = resolve(volume, ("C:\\WORK\\" + HYO).c_str());
    EXPECT_EQ(directory.directory_part, "C:\\WORK\\" + HYO + "\\");
    EXPECT_EQ(directory.pattern_part, "*.*");
}

TEST(ResolveSpec, CurrentDirectoryEndingInSecondByteBackslashIsClosed) {
    ModelVolume volume;
    volume.add_drive('C', ("WORK\\" + HYO).c_str());
    EXPECT_EQ(resolve(volume, "*.*").directory_part, "C:\\WORK\\" + HYO + "\\");
}

TEST(ResolveSpec, FullWidthSmallLettersBecomeCapitalsInTheCallersSpec) {
    ModelVolume volume;
    build_work_volume(volume);
    // Full-width a (0x8281) and z (0x829A), then single-byte b.
    Resolved r = resolve(volume, "C:\\WORK\\\x82\x81\x82\x9A"
                                 "b*");
    EXPECT_EQ(r.spec_after, "C:\\WORK\\\x82\x60\x82\x79"
                            "b*");
    EXPECT_EQ(r.pattern_part, "\x82\x60\x82\x79"
                              "b*");
}

TEST(ResolveSpec, RefusesWhatDoesNotFit) {
    ModelVolume volume;
    build_work_volume(volume);
    std::string too_long = "C:\\" + std::string(257, 'A');
    Resolved r = resolve(volume, too_long.c_str());
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.directory_part, "");
    EXPECT_EQ(r.pattern_part, "");
    EXPECT_TRUE(r.calls.empty());

    std::string longest = "C:\\" + std::string(256, 'A');
    EXPECT_EQ(resolve(volume, longest.c_str()).result, 0);

    // A current directory whose closing backslash would not fit.
    ModelVolume deep;
    deep.add_drive('C', std::string(256, 'D').c_str());
    EXPECT_EQ(resolve(deep, "*.TXT").result, -1);
    ModelVolume fits;
    fits.add_drive('C', std::string(255, 'D').c_str());
    Resolved ok = resolve(fits, "*.TXT");
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(ok.directory_part.size(), 259u);

    // One that the query can't deliver at all is refused, not taken for the root.
    ModelVolume deeper;
    deeper.add_drive('C', std::string(300, 'D').c_str());
    EXPECT_EQ(resolve(deeper, "").result, -1);
}

} // namespace
