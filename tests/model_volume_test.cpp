/*
 * Checks the in-memory volume through the Dos calls, with a ModelVolume set as the active one.
 * Most tests share a fixture with drives C and D and use find_all, which runs a whole search from
 * start to close and returns the names in order. The fixture also checks after each test that no
 * search was left open. The last test builds its own volume, for names that differ only in case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model_volume.h"

namespace {

// The code is that of the first call alone; what ended the search later isn't kept. After an error
// the names are empty.
struct Found {
    APIRET rc;
    std::vector<std::string> names;
};

Found find_all(const char* spec, ULONG mask) {
    HDIR handle = HDIR_CREATE;
    ULONG count = 1;
    FILEFINDBUF3 match;
    Found found{DosFindFirst(spec, &handle, mask, &match, sizeof match, &count, FIL_STANDARD), {}};
    if (found.rc == NO_ERROR) {
        // DosFindFirst has already filled in the first match, so it is stored before the next is
        // asked for.
        do
            found.names.push_back(match.achName);
        while (DosFindNext(handle, &match, sizeof match, &count) == NO_ERROR);
    }
    // Runs after a failed start as well, with its result ignored.
    DosFindClose(handle);
    return found;
}

class ModelVolumeTest : public testing::Test {
  protected:
    void SetUp() override {
        // C comes first and so becomes the default drive, which the specs without a letter rely
        // on.
        volume.add_drive('C', "WORK");
        volume.add_drive('D', "");
        // The lower-case name shows that a search returns the spelling stored, not the one asked
        // for. The order of these additions is the order of the names expected below.
        volume.add_file("C:\\WORK\\a.txt", 1);
        volume.add_file("C:\\WORK\\H.TXT", 2, FILE_HIDDEN);
        volume.add_file("C:\\WORK\\S.TXT", 4, FILE_SYSTEM);
        volume.add_directory("C:\\WORK\\SUB");
        volume.add_file("D:\\ROOT.TXT", 8);
        set_active_volume(&volume);
    }
    void TearDown() override {
        EXPECT_EQ(volume.open_searches(), 0);
        // The volume is a member and is destroyed after this, so it must no longer be the active
        // one.
        set_active_volume(nullptr);
    }
    ModelVolume volume;
};

TEST_F(ModelVolumeTest, MasksAndDotEntries) {
    // A mask adds to the plain files instead of selecting: FILE_HIDDEN gives a.txt as well as
    // H.TXT. "." and ".." are directories, so FILE_NORMAL leaves them out.
    const struct {
        const char* spec;
        ULONG mask;
        std::vector<std::string> names;
    } cases[] = {
        {"C:\\WORK\\*.*", FILE_DIRECTORY, {".", "..", "a.txt", "SUB"}},
        {"C:\\WORK\\*.*", FILE_ALL_ATTRIBUTES, {".", "..", "a.txt", "H.TXT", "S.TXT", "SUB"}},
        {"C:\\WORK\\*", FILE_NORMAL, {"a.txt"}},
        {"*.TXT", FILE_HIDDEN, {"a.txt", "H.TXT"}},
        {"c:\\work\\A.TXT", FILE_NORMAL, {"a.txt"}},
        {"C:/WORK/./SUB/../a.txt", FILE_NORMAL, {"a.txt"}},
        {"C:\\WORK\\SUB\\", FILE_DIRECTORY, {"."}},
        {"D:*.*", FILE_DIRECTORY, {"ROOT.TXT"}}, // a root reports no . and ..
        {"\\WORK\\S?B", FILE_DIRECTORY, {"SUB"}},
    };
    for (const auto& c : cases) {
        Found found = find_all(c.spec, c.mask);
        EXPECT_EQ(found.rc, NO_ERROR) << c.spec;
        EXPECT_EQ(found.names, c.names) << c.spec;
    }
}

TEST_F(ModelVolumeTest, WhatFindsNothing) {
    // In turn: no such entry, no such directory, no such drive, a file used as a directory, and a
    // hidden file that the mask doesn't admit.
    for (const char* spec : {"C:\\WORK\\NONE", "C:\\NOPE\\*.*", "E:\\*.*", "C:\\WORK\\a.txt\\*.*",
                             "C:\\WORK\\H.TXT"}) {
        EXPECT_NE(find_all(spec, FILE_DIRECTORY).rc, NO_ERROR) << spec;
    }
}

TEST_F(ModelVolumeTest, DrivesAndCurrentDirectories) {
    ULONG drive = 0, map = 0;
    EXPECT_EQ(DosQueryCurrentDisk(&drive, &map), NO_ERROR);
    EXPECT_EQ(drive, 3u);
    EXPECT_EQ(map, 0x0Cu); // C and D
    char buffer[8];
    ULONG length = sizeof buffer;
    EXPECT_EQ(DosQueryCurrentDir(0, buffer, &length), NO_ERROR);
    EXPECT_STREQ(buffer, "WORK");
    // One byte short, as "WORK" takes 5 with its null; the call must report that size.
    length = 4;
    EXPECT_EQ(DosQueryCurrentDir(0, buffer, &length), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 5u);
    // Drive 26, Z, was never added. The refused call still appears in the log below.
    EXPECT_EQ(DosSetDefaultDisk(26), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosSetDefaultDisk(4), NO_ERROR);
    // The failed call overwrote length, so it is set again before the next use.
    length = sizeof buffer;
    EXPECT_EQ(DosQueryCurrentDir(0, buffer, &length), NO_ERROR);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(volume.calls(),
              (std::vector<std::string>{"DosQueryCurrentDisk", "DosQueryCurrentDir 0",
                                        "DosQueryCurrentDir 0", "DosSetDefaultDisk 26",
                                        "DosSetDefaultDisk 4", "DosQueryCurrentDir 0"}));
}

TEST_F(ModelVolumeTest, InjectedFaults) {
    volume.fail_search("C:\\WORK\\*.*");
    EXPECT_EQ(find_all("C:\\WORK\\*.*", FILE_DIRECTORY).rc, ERROR_ACCESS_DENIED);
    // The earlier fault is for "*.*" and doesn't touch "*", since faults go by the exact text.
    // This search yields "." and ".." and then fails, which find_all sees as its end.
    volume.fail_search_after("C:\\WORK\\*", 2);
    EXPECT_EQ(find_all("C:\\WORK\\*", FILE_DIRECTORY).names, (std::vector<std::string>{".", ".."}));
    volume.fail_status("C:\\WORK\\a.txt");
    EXPECT_NE(find_all("C:\\WORK\\a.txt", FILE_ALL_ATTRIBUTES).rc, NO_ERROR);
    // The same path is found here because a status fault applies only to the mask
    // FILE_ALL_ATTRIBUTES.
    EXPECT_EQ(find_all("C:\\WORK\\a.txt", FILE_DIRECTORY).rc, NO_ERROR);
}

TEST_F(ModelVolumeTest, ClosingAnUnopenedHandleDoesNoHarm) {
    HDIR handle = HDIR_CREATE;
    ULONG count = 1;
    FILEFINDBUF3 match;
    ASSERT_EQ(DosFindFirst("C:\\WORK\\*.*", &handle, FILE_DIRECTORY, &match, sizeof match, &count,
                           FIL_STANDARD),
              NO_ERROR);
    EXPECT_NE(DosFindClose(HDIR_CREATE), NO_ERROR);
    // The refused close must leave the real search open.
    EXPECT_EQ(volume.open_searches(), 1);
    EXPECT_EQ(DosFindClose(handle), NO_ERROR);
    EXPECT_NE(DosFindNext(handle, &match, sizeof match, &count), NO_ERROR);
}

} // namespace

// Names that differ only in case, as a host holds them: each is found by its exact spelling,
// another spelling finds the first added, and a path goes through a directory only.
TEST(ModelVolumeCase, NamesThatDifferOnlyInCase) {
    ModelVolume volume;
    volume.add_drive('C', "");
    // The file abc goes in before the directory ABC, so "Abc", which matches neither exactly,
    // finds the file.
    volume.add_file("C:\\T\\abc", 1);
    volume.add_directory("C:\\T\\ABC");
    volume.add_file("C:\\T\\ABC\\IN.TXT", 2);
    volume.add_file("C:\\T\\x.txt", 3);
    volume.add_file("C:\\T\\X.TXT", 4);
    set_active_volume(&volume);
    const struct {
        const char* spec;
        std::vector<std::string> names;
        // The size of the first match, which tells the entries apart: "x.TXT" gives 3, from x.txt,
        // the first added. In "abc\I*" the file abc is passed over for the directory ABC.
        std::int64_t size;
    } cases[] = {
        {"C:\\T\\abc", {"abc"}, 1},
        {"C:\\T\\ABC", {"ABC"}, 0},
        {"C:\\T\\Abc", {"abc"}, 1},
        {"C:\\T\\X.TXT", {"X.TXT"}, 4},
        {"C:\\T\\x.TXT", {"x.txt"}, 3},
        {"C:\\T\\abc\\I*", {"IN.TXT"}, 2},
        {"C:\\T\\?.txt", {"x.txt", "X.TXT"}, 3},
    };
    for (const auto& c : cases) {
        Found found = find_all(c.spec, FILE_ALL_ATTRIBUTES);
        EXPECT_EQ(found.rc, NO_ERROR) << c.spec;
        EXPECT_EQ(found.names, c.names) << c.spec;
        // A second search, because find_all returns names but no sizes.
        HDIR handle = HDIR_CREATE;
        ULONG count = 1;
        FILEFINDBUF3 match;
        ASSERT_EQ(DosFindFirst(c.spec, &handle, FILE_ALL_ATTRIBUTES, &match, sizeof match, &count,
                               FIL_STANDARD),
                  NO_ERROR);
        DosFindClose(handle);
        EXPECT_EQ(match.cbFile, c.size) << c.spec;
    }
    set_active_volume(nullptr);
}
