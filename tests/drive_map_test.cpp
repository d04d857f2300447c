// The drive map over modelled volumes: which drive each call reaches, what spec that drive is
// given, and how the lister's drive rules run across drives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/diagnostics.h"
#include "platform/drives/drive_map.h"
#include "support/model_run.h"

namespace {

// C: with \WORK as its current directory; D: and F: of their own, each a volume that holds
// only that drive.
class DriveMapTest : public testing::Test {
  protected:
    void SetUp() override {
        c.add_drive('C', "WORK");
        c.add_file("C:\\WORK\\W.TXT", 1);
        c.add_file("C:\\WORK\\SUB\\S.TXT", 2);
        auto d_volume = std::make_unique<ModelVolume>();
        d = d_volume.get();
        d->add_drive('D');
        d->add_file("D:\\A.TXT", 4);
        d->add_file("D:\\SUB\\B.TXT", 8);
        d->add_file("D:\\SUB\\DEEP\\C.DOC", 16);
        ASSERT_TRUE(map.map_drive(4, std::move(d_volume)));
        auto f_volume = std::make_unique<ModelVolume>();
        f = f_volume.get();
        f->add_drive('F');
        f->add_file("F:\\F.TXT", 32);
        ASSERT_TRUE(map.map_drive(6, std::move(f_volume)));
    }

    ModelVolume c;
    DriveMap map{c};
    ModelVolume* d = nullptr;
    ModelVolume* f = nullptr;
};

TEST_F(DriveMapTest, HoldsCAndTheMappedDrivesWithTheDefaultAmongThem) {
    ULONG drive = 0, drives = 0;
    map.query_current_disk(&drive, &drives);
    EXPECT_EQ(drive, 3u);
    EXPECT_EQ(drives, (1u << 2) | (1u << 3) | (1u << 5));
    EXPECT_EQ(map.set_default_disk(4), NO_ERROR);
    map.query_current_disk(&drive, &drives);
    EXPECT_EQ(drive, 4u);
    // A number naming no drive is refused and changes nothing.
    for (ULONG absent : {0u, 1u, 2u, 5u, 26u, 27u, 1000u}) {
        EXPECT_EQ(map.set_default_disk(absent), ERROR_INVALID_DRIVE) << absent;
        map.query_current_disk(&drive, &drives);
        EXPECT_EQ(drive, 4u) << absent;
    }
    EXPECT_EQ(map.set_default_disk(3), NO_ERROR);
    map.query_current_disk(&drive, &drives);
    EXPECT_EQ(drive, 3u);
}

TEST_F(DriveMapTest, OnlyDrivesDToZCanBeMappedAndEachOnce) {
    for (ULONG drive : {0u, 1u, 2u, 3u, 4u, 27u})
        EXPECT_FALSE(map.map_drive(drive, std::make_unique<ModelVolume>())) << drive;
    EXPECT_TRUE(map.map_drive(26, std::make_unique<ModelVolume>()));
    EXPECT_FALSE(map.map_drive(5, nullptr));
}

TEST_F(DriveMapTest, CurrentDirectoryOfCIsItsVolumesAndOfEveryOtherDriveItsRoot) {
    char buffer[CCHMAXPATH];
    ULONG length = sizeof buffer;
    ASSERT_EQ(map.query_current_dir(0, buffer, &length), NO_ERROR);
    EXPECT_STREQ(buffer, "WORK");
    length = sizeof buffer;
    ASSERT_EQ(map.query_current_dir(3, buffer, &length), NO_ERROR);
    EXPECT_STREQ(buffer, "WORK");
    std::strcpy(buffer, "left over");
    length = sizeof buffer;
    ASSERT_EQ(map.query_current_dir(4, buffer, &length), NO_ERROR);
    EXPECT_STREQ(buffer, "");
    ASSERT_EQ(map.set_default_disk(6), NO_ERROR);
    std::strcpy(buffer, "left over");
    length = sizeof buffer;
    ASSERT_EQ(map.query_current_dir(0, buffer, &length), NO_ERROR);
    EXPECT_STREQ(buffer, "");
    length = 0;
    EXPECT_EQ(map.query_current_dir(4, buffer, &length), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 1u);
    length = sizeof buffer;
    EXPECT_EQ(map.query_current_dir(5, buffer, &length), ERROR_INVALID_DRIVE);
    // Nothing of the other drives reached C:'s volume or theirs.
    EXPECT_TRUE(d->calls().empty());
}

// What each search reaches: the drive its prefix names, in either case, given the spec without
// the prefix; a spec without one, the default drive as it is; a drive not mapped, C:.
TEST_F(DriveMapTest, RoutesEachSearchByItsPrefixOrToTheDefaultDrive) {
    struct Case {
        const char* spec;
        std::size_t directory_length;
        ModelVolume* reached;
        const char* as_given;
    };
    const Case cases[] = {
        {"D:\\SUB\\*.*", 7, nullptr, "DosFindFirst \\SUB\\*.* 0x37"},
        {"d:\\sub\\b.txt", DIRECTORY_BY_SCAN, nullptr, "DosFindFirst \\sub\\b.txt 0x37"},
        {"F:*.TXT", 2, nullptr, "DosFindFirst *.TXT 0x37"},
        {"C:\\WORK\\*.*", 8, &c, "DosFindFirst C:\\WORK\\*.* 0x37"},
        {"SUB\\*.*", 4, &c, "DosFindFirst SUB\\*.* 0x37"},
        {"E:\\X", DIRECTORY_BY_SCAN, &c, "DosFindFirst E:\\X 0x37"},
        // Nothing to read a prefix from.
        {"", DIRECTORY_BY_SCAN, &c, "DosFindFirst  0x37"},
        {"D", DIRECTORY_BY_SCAN, &c, "DosFindFirst D 0x37"},
    };
    for (const Case& k : cases) {
        ModelVolume* reached = k.reached ? k.reached : (k.spec[0] == 'F' ? f : d);
        c.clear_calls();
        d->clear_calls();
        f->clear_calls();
        FILEFINDBUF3 match;
        HDIR handle = HDIR_CREATE;
        APIRET rc =
            map.find_first(k.spec, k.directory_length, FILE_ALL_ATTRIBUTES, &match, &handle);
        for (ModelVolume* volume : {&c, d, f})
            EXPECT_EQ(volume->calls().size(), volume == reached ? 1u : 0u) << k.spec;
        ASSERT_FALSE(reached->calls().empty()) << k.spec;
        EXPECT_EQ(reached->calls()[0], k.as_given) << k.spec;
        if (rc == NO_ERROR) {
            EXPECT_EQ(map.find_close(handle), NO_ERROR) << k.spec;
        }
    }
    // With D: the default, a spec without a prefix is D:'s.
    ASSERT_EQ(map.set_default_disk(4), NO_ERROR);
    d->clear_calls();
    FILEFINDBUF3 match;
    HDIR handle = HDIR_CREATE;
    ASSERT_EQ(map.find_first("SUB\\*.*", 4, FILE_ALL_ATTRIBUTES, &match, &handle), NO_ERROR);
    EXPECT_EQ(d->calls()[0], "DosFindFirst SUB\\*.* 0x37");
    EXPECT_EQ(map.find_close(handle), NO_ERROR);
}

// Searches open on three drives at once step each on its own, and no handle of one drive is
// another's: the model numbers every volume's handles from 1.
TEST_F(DriveMapTest, HandlesOfDifferentDrivesNeverMeet) {
    FILEFINDBUF3 on_c_first, on_d_first, on_f_first;
    HDIR on_c = HDIR_CREATE, on_d = HDIR_CREATE, on_f = HDIR_CREATE;
    ASSERT_EQ(map.find_first("C:\\WORK\\*.*", FILE_ALL_ATTRIBUTES, &on_c_first, &on_c), NO_ERROR);
    ASSERT_EQ(map.find_first("D:\\*.*", FILE_ALL_ATTRIBUTES, &on_d_first, &on_d), NO_ERROR);
    ASSERT_EQ(map.find_first("F:\\*.*", FILE_ALL_ATTRIBUTES, &on_f_first, &on_f), NO_ERROR);
    EXPECT_NE(on_c, on_d);
    EXPECT_NE(on_d, on_f);
    EXPECT_NE(on_c, on_f);
    EXPECT_EQ(c.open_searches(), 1);
    EXPECT_EQ(d->open_searches(), 1);
    EXPECT_EQ(f->open_searches(), 1);
    auto names = [&](HDIR handle, const FILEFINDBUF3& first) {
        std::string all = first.achName;
        FILEFINDBUF3 next;
        while (map.find_next(handle, &next) == NO_ERROR)
            all += std::string(" ") + next.achName;
        return all;
    };
    EXPECT_EQ(names(on_d, on_d_first), "A.TXT SUB");
    EXPECT_EQ(names(on_c, on_c_first), ". .. W.TXT SUB");
    EXPECT_EQ(names(on_f, on_f_first), "F.TXT");
    ASSERT_EQ(map.find_close(on_f), NO_ERROR);
    EXPECT_EQ(f->open_searches(), 0);
    EXPECT_EQ(d->open_searches(), 1);
    ASSERT_EQ(map.find_close(on_d), NO_ERROR);
    ASSERT_EQ(map.find_close(on_c), NO_ERROR);
    EXPECT_EQ(c.open_searches() + d->open_searches() + f->open_searches(), 0);
    // Closed, and never opened: no drive's handle.
    FILEFINDBUF3 match;
    for (HDIR stale : {on_d, on_f, DriveMap::C_HANDLE_LIMIT, DriveMap::C_HANDLE_LIMIT | 77u}) {
        EXPECT_EQ(map.find_next(stale, &match), ERROR_INVALID_HANDLE) << stale;
        EXPECT_EQ(map.find_close(stale), ERROR_INVALID_HANDLE) << stale;
    }
    EXPECT_EQ(map.find_close(HDIR_CREATE), NO_ERROR);
}

TEST_F(DriveMapTest, AFullTableOfSearchesRefusesOneMore) {
    std::vector<HDIR> handles;
    FILEFINDBUF3 match;
    for (unsigned i = 0; i < DriveMap::MAX_SEARCHES; ++i) {
        HDIR handle = HDIR_CREATE;
        ASSERT_EQ(map.find_first("D:\\A.TXT", FILE_ALL_ATTRIBUTES, &match, &handle), NO_ERROR);
        handles.push_back(handle);
    }
    HDIR handle = HDIR_CREATE;
    EXPECT_EQ(map.find_first("D:\\A.TXT", FILE_ALL_ATTRIBUTES, &match, &handle),
              ERROR_NO_MORE_SEARCH_HANDLES);
    EXPECT_EQ(handle, HDIR_CREATE);
    // C: keeps its own.
    EXPECT_EQ(map.find_first("C:\\WORK\\W.TXT", FILE_ALL_ATTRIBUTES, &match, &handle), NO_ERROR);
    EXPECT_EQ(map.find_close(handle), NO_ERROR);
    for (HDIR open : handles)
        EXPECT_EQ(map.find_close(open), NO_ERROR);
    EXPECT_EQ(d->open_searches(), 0);
    handle = HDIR_CREATE;
    EXPECT_EQ(map.find_first("D:\\A.TXT", FILE_ALL_ATTRIBUTES, &match, &handle), NO_ERROR);
    EXPECT_EQ(map.find_close(handle), NO_ERROR);
}

// The lister's drive rules across drives: a drive alone, a drive and a relative name, a root,
// a spec that names none; the default drive restored after each, so the last spec's directory
// is C:'s current directory again.
TEST_F(DriveMapTest, TheListersDriveRulesRunOnEveryDrive) {
    ListerRun run = run_lister(map, {"D:", "D:*.TXT", "d:sub", "F:\\", "E:", "W.TXT", "SUB"});
    EXPECT_EQ(run.output, listing({"D:\\A.TXT", "D:\\SUB\\B.TXT", "D:\\SUB\\DEEP\\C.DOC",
                                   "D:\\A.TXT", "D:\\SUB\\B.TXT", "D:\\SUB\\DEEP\\C.DOC",
                                   "F:\\F.TXT", "C:\\WORK\\W.TXT", "C:\\WORK\\SUB\\S.TXT"},
                                  4 + 8 + 16 + 4 + 8 + 16 + 32 + 1 + 2));
    ULONG drive = 0, drives = 0;
    map.query_current_disk(&drive, &drives);
    EXPECT_EQ(drive, 3u);
    EXPECT_EQ(c.open_searches() + d->open_searches() + f->open_searches(), 0);
}

// A volume that says, for every search, that its spec names nothing, as a volume does on
// standard error.
class SayingVolume : public ModelVolume {
  public:
    using ModelVolume::find_first;
    APIRET find_first(const char* spec, std::size_t, ULONG, FILEFINDBUF3*, HDIR*) override {
        clib::report_inaccessible(spec, ENOENT);
        return ERROR_FILE_NOT_FOUND;
    }
};

std::string standard_error_of(const std::function<void()>& action) {
    int file = memfd_create("stderr", 0);
    int saved = dup(2);
    dup2(file, 2);
    action();
    dup2(saved, 2);
    close(saved);
    std::string text(4096, 0);
    ssize_t n = pread(file, text.data(), text.size(), 0);
    close(file);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// What a drive's volume given specs without their prefix says names the paths as the lister
// spells them, prefix and all; what a volume given them as written says, and what is said
// after, is left as it is.
TEST_F(DriveMapTest, ReportsOfADriveGivenSpecsWithoutPrefixNameThePathWithIt) {
    ASSERT_TRUE(map.map_drive(7, std::make_unique<SayingVolume>()));
    ASSERT_TRUE(map.map_drive(8, std::make_unique<SayingVolume>(), DriveMap::SpecForm::as_written));
    std::string said = standard_error_of([&] {
        FILEFINDBUF3 match;
        HDIR handle = HDIR_CREATE;
        map.find_first("g:\\NONE", FILE_DIRECTORY, &match, &handle);
        map.find_first("H:\\NONE", FILE_DIRECTORY, &match, &handle);
        clib::report_inaccessible("C:\\AFTER", ENOENT);
    });
    EXPECT_EQ(said, "sizelist: cannot access 'g:\\NONE': No such file or directory\n"
                    "sizelist: cannot access 'H:\\NONE': No such file or directory\n"
                    "sizelist: cannot access 'C:\\AFTER': No such file or directory\n");
}

} // namespace
