#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "lister.h"
#include "platform/output.h"
#include "support/model_run.h"

namespace {

TEST(Driver, PatternListsMatchingFilesAndWalksMatchingDirectories) {
    ModelVolume volume;
    volume.add_drive('C', "");
    volume.add_file("C:\\DATA\\A.TXT", 100);
    volume.add_file("C:\\DATA\\B.DOC", 7);
    volume.add_file("C:\\DATA\\OLD.TXT\\X.DOC", 20);
    volume.add_file("C:\\DATA\\NEW\\Y.TXT", 3);
    ListerRun run = run_lister(volume, {"C:\\DATA\\*.TXT"});
    EXPECT_EQ(run.output, listing({"C:\\DATA\\A.TXT", "C:\\DATA\\OLD.TXT\\X.DOC"}, 120));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(volume.open_searches(), 0);
    // The spec is searched once at the top with the directory mask; the walk reads status and
    // lists with every attribute.
    const std::vector<std::string>& calls = volume.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "DosFindFirst C:\\DATA\\*.TXT 0x10");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DosFindFirst C:\\DATA\\OLD.TXT\\*.* 0x37"),
              calls.end());
}

// C:\WORK with hidden and system entries at the top and below.
void build_work(ModelVolume& volume, const char* current_dir) {
    volume.add_drive('C', current_dir);
    volume.add_file("C:\\WORK\\A.TXT", 1);
    volume.add_file("C:\\WORK\\HIDDEN.TXT", 2, FILE_HIDDEN);
    volume.add_file("C:\\WORK\\SYSTEM.TXT", 4, FILE_SYSTEM);
    volume.add_file("C:\\WORK\\RO.TXT", 8, FILE_READONLY | FILE_ARCHIVED);
    volume.add_file("C:\\WORK\\HIDDIR\\IN.TXT", 16);
    volume.add_directory("C:\\WORK\\HIDDIR", FILE_DIRECTORY | FILE_HIDDEN);
    volume.add_file("C:\\WORK\\SUB\\H.TXT", 32, FILE_HIDDEN);
    volume.add_file("C:\\WORK\\SUB\\S.TXT", 64, FILE_SYSTEM);
    volume.add_file("C:\\WORK\\SUB\\DEEP\\HS.TXT", 128, FILE_HIDDEN | FILE_SYSTEM);
    volume.add_file("C:\\WORK\\.profile", 256);
    volume.add_file("C:\\WORK\\SUB\\.cache\\C.TXT", 512);
}

TEST(Driver, DefaultSpecLeavesOutHiddenAndSystemOnlyAtTheTop) {
    ModelVolume volume;
    build_work(volume, "WORK");
    ListerRun run = run_lister(volume, {});
    EXPECT_EQ(run.output, listing({"C:\\WORK\\A.TXT", "C:\\WORK\\RO.TXT", "C:\\WORK\\SUB\\H.TXT",
                                   "C:\\WORK\\SUB\\S.TXT", "C:\\WORK\\SUB\\DEEP\\HS.TXT"},
                                  1 + 8 + 32 + 64 + 128));
    EXPECT_EQ(volume.calls()[0], "DosQueryCurrentDisk");
    // The default spec names its directory, so resolving it asks the platform nothing more.
    ASSERT_GE(volume.calls().size(), 3u);
    EXPECT_EQ(volume.calls()[2], "DosFindFirst C:\\WORK\\*.* 0x10");
}

TEST(Driver, DefaultSpecAtTheRootHasNoDoubledBackslash) {
    ModelVolume volume;
    volume.add_drive('C', "");
    volume.add_file("C:\\NAME.TXT", 5);
    volume.add_file("C:\\DIR\\IN.TXT", 6);
    ListerRun run = run_lister(volume, {});
    EXPECT_EQ(run.output, listing({"C:\\NAME.TXT", "C:\\DIR\\IN.TXT"}, 11));
    EXPECT_NE(std::find(volume.calls().begin(), volume.calls().end(), "DosFindFirst C:\\*.* 0x10"),
              volume.calls().end());
}

TEST(Driver, CurrentDirectoryFillingTheBufferExactly) {
    // "C:\" and 252 bytes make 255 characters; the default spec then has 259.
    std::string dir(252, 'D');
    ModelVolume volume;
    volume.add_drive('C', dir.c_str());
    volume.add_file(("C:\\" + dir + "\\ABC").c_str(), 9);
    ListerRun run = run_lister(volume, {});
    EXPECT_EQ(run.output, listing({"C:\\" + dir + "\\ABC"}, 9));
    EXPECT_NE(std::find(volume.calls().begin(), volume.calls().end(),
                        "DosFindFirst C:\\" + dir + "\\*.* 0x10"),
              volume.calls().end());
}

TEST(Driver, CurrentDirectoryTooLongForTheDefaultSpecYieldsOnlyTheTotal) {
    ModelVolume volume;
    volume.add_drive('C', std::string(253, 'D').c_str());
    EXPECT_EQ(run_lister(volume, {}).output, listing({}, 0));
}

TEST(Driver, BareNameWalksTheDirectoryWholeButItsPathSearchesInsideIt) {
    ModelVolume volume;
    build_work(volume, "WORK");
    EXPECT_EQ(
        run_lister(volume, {"SUB"}).output,
        listing({"C:\\WORK\\SUB\\H.TXT", "C:\\WORK\\SUB\\S.TXT", "C:\\WORK\\SUB\\DEEP\\HS.TXT"},
                32 + 64 + 128));
    EXPECT_EQ(run_lister(volume, {"C:\\WORK\\SUB"}).output,
              listing({"C:\\WORK\\SUB\\DEEP\\HS.TXT"}, 128));
}

TEST(Driver, SeveralSpecsOneTotalAndDuplicatesCountedTwice) {
    ModelVolume volume;
    build_work(volume, "WORK");
    volume.add_file("C:\\OTHER.DAT", 1000);
    ListerRun run =
        run_lister(volume, {"A.TXT", "C:\\WORK\\A.TXT", "NOTHING", "C:\\*.DAT", "SUB\\D*"});
    EXPECT_EQ(run.output,
              listing({"C:\\WORK\\A.TXT", "C:\\WORK\\A.TXT", "C:\\OTHER.DAT", "SUB\\DEEP\\HS.TXT"},
                      1 + 1 + 1000 + 128));
    EXPECT_EQ(volume.open_searches(), 0);
    EXPECT_EQ(volume.default_drive(), 3u);
}

TEST(Driver, FailuresSkipSilently) {
    ModelVolume volume;
    build_work(volume, "WORK");
    volume.add_file("C:\\WORK\\B.TXT", 2048);
    volume.fail_search("C:\\WORK\\*.TXT");        // can't start
    volume.fail_search_after("C:\\WORK\\*.*", 3); // fails after ., .. and A.TXT
    volume.fail_status("C:\\WORK\\B.TXT");        // status can't be read
    volume.fail_status("C:\\WORK\\SUB\\S.TXT");
    ListerRun run = run_lister(volume, {"*.TXT", "*.*", "B.TXT", "SUB"});
    // A walk's entries are answered from their listing, so only the match of the spec B.TXT
    // reads its status from the volume: the walk of SUB lists S.TXT all the same.
    EXPECT_EQ(run.output, listing({"C:\\WORK\\A.TXT", "C:\\WORK\\SUB\\H.TXT",
                                   "C:\\WORK\\SUB\\S.TXT", "C:\\WORK\\SUB\\DEEP\\HS.TXT"},
                                  1 + 32 + 64 + 128));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(volume.open_searches(), 0);
    const std::vector<std::string>& calls = volume.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DosFindFirst C:\\WORK\\B.TXT 0x37"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DosFindFirst C:\\WORK\\SUB\\S.TXT 0x37"), 0);
}

// Code page 932 reads the last byte of я (D1 8F) and of ッ (E3 83 83) as lead bytes; the dot
// after them is still the dot that the pattern asks for.
TEST(Driver, PatternFindsUtf8NamesWhoseLastByteReadsAsALeadByte) {
    ModelVolume volume;
    volume.add_drive('C', "");
    volume.add_file("C:\\D\\\xD1\x8F.txt", 1);
    volume.add_file("C:\\D\\\xE3\x83\x83.txt", 2);
    volume.add_file("C:\\D\\plain.txt", 4);
    EXPECT_EQ(run_lister(volume, {"C:\\D\\*.TXT"}).output,
              listing({"C:\\D\\\xD1\x8F.TXT", "C:\\D\\\xE3\x83\x83.TXT", "C:\\D\\PLAIN.TXT"}, 7));
}

// The spec's full-width small letters are made capitals before it is searched: the bytes 82 81
// of full-width a, and the same bytes inside the UTF-8 name ッめ (E3 83 83 E3 82 81), which code
// page 932 reads as a character there. The names found are printed as they are.
TEST(Driver, SpecsWithFullWidthSmallLettersFindTheirNames) {
    ModelVolume volume;
    volume.add_drive('C', "");
    volume.add_file("C:\\\x82\x81.txt", 1);
    volume.add_file("C:\\\xE3\x83\x83\xE3\x82\x81\\F.TXT", 2);
    EXPECT_EQ(run_lister(volume, {"\x82\x81.txt", "\xE3\x83\x83\xE3\x82\x81"}).output,
              listing({"C:\\\x82\x81.TXT", "C:\\\xE3\x83\x83\xE3\x82\x81\\F.TXT"}, 3));
}

TEST(Driver, TotalsPastThirtyTwoBitsPrintInFull) {
    ModelVolume volume;
    volume.add_drive('C', "");
    volume.add_file("C:\\BIG1", 3LL << 30);
    volume.add_file("C:\\BIG2", 5LL << 30);
    EXPECT_EQ(run_lister(volume, {}).output, listing({"C:\\BIG1", "C:\\BIG2"}, 8L << 30));
}

TEST(Driver, TotalsPastSixtyFourBitsPrintInFull) {
    ModelVolume volume;
    volume.add_drive('C', "");
    for (const char* name : {"C:\\A", "C:\\B", "C:\\C"})
        volume.add_file(name, INT64_MAX); // as large as a sparse file may claim to be
    EXPECT_EQ(run_lister(volume, {}).output,
              "C:\\A\r\nC:\\B\r\nC:\\C\r\nTotal File Size : 27670116110564327421\r\n");
}

TEST(Driver, UnwritableOutputExitsWithOneAndSaysSo) {
    ModelVolume volume;
    volume.add_drive('C', "");
    volume.add_file("C:\\A", 1);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    clib::stdout_attach(full);
    set_active_volume(&volume);
    char program[] = "sizelist";
    char* argv[] = {program, nullptr};
    testing::internal::CaptureStderr();
    int status = sizelist::main(1, argv);
    std::string error = testing::internal::GetCapturedStderr();
    set_active_volume(nullptr);
    clib::stdout_attach(1);
    close(full);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(error, "sizelist: cannot write standard output: No space left on device\n");
}

} // namespace
