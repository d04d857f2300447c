// Runs the built program with drives mapped to host directories by SIZELIST_DRIVE_X: the drive
// rules on real drives, several drives in one run, and every value that is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/xattr.h>
#include <vector>

#include "program_run.h"
#include "temp_tree.h"

namespace {

// Ends in 0x89, a lead byte to code page 932.
const std::string DOWNLOADS =
    "\xE3\x83\x80\xE3\x82\xA6\xE3\x83\xB3\xE3\x83\xAD\xE3\x83\xBC\xE3\x83\x89";

const char* const VARIABLES[] = {"SIZELIST_DRIVE_A", "SIZELIST_DRIVE_B", "SIZELIST_DRIVE_C",
                                 "SIZELIST_DRIVE_D", "SIZELIST_DRIVE_F", "SIZELIST_DRIVE_Z"};

// d/ is drive D:, f/ drive F:; the tree's root is the working directory, C:'s current one.
class Drives : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        dir("d");
        file("d/a.txt", 1);
        dir("d/Sub");
        file("d/Sub/b.TXT", 2);
        dir("d/deep");
        dir("d/deep/x");
        file("d/deep/x/y.doc", 4);
        dir("d/" + DOWNLOADS);
        file("d/" + DOWNLOADS + "/u.txt", 8);
        // A link in a spec's path is followed, wherever it leads; below a match it is an
        // entry of its own size (the length of its target).
        dir("outside");
        file("outside/o.txt", 16);
        link("../outside", "d/out");
        dir("f");
        file("f/f.txt", 32);
        file("c.txt", 64);
        dir("csub");
        file("csub/s.txt", 128);
        for (const char* variable : VARIABLES)
            unsetenv(variable);
        setenv("SIZELIST_DRIVE_D", (root + "/d").c_str(), 1);
        setenv("SIZELIST_DRIVE_F", (root + "/f/").c_str(), 1);
    }

    void TearDown() override {
        for (const char* variable : VARIABLES)
            unsetenv(variable);
        TreeTest::TearDown();
    }

    // Every file of D: as its walk lists it, and their total.
    const std::vector<std::string> d_files = {"a.txt", "Sub/b.TXT", "deep/x/y.doc",
                                              DOWNLOADS + "/u.txt", "out"};
    const long long d_total = 1 + 2 + 4 + 8 + 10;
};

// The lines of a listing without its total line.
std::string lines_only(const std::string& listing) {
    return listing.substr(0, listing.rfind("Total File Size"));
}

TEST_F(Drives, EachDriveRuleListsFromTheMappedDirectory) {
    const ListingCase cases[] = {
        // A drive alone, and its root, list it whole.
        {"D:", "D:", "d", d_files, d_total},
        {"d:", "D:", "d", d_files, d_total},
        {"D:\\", "D:", "d", d_files, d_total},
        {"D:/", "D:", "d", d_files, d_total},
        // A drive and a relative name: from its current directory, its root.
        {"D:*.TXT", "D:", "d", {"a.txt"}, 1},
        {"D:SUB", "D:", "d", {"Sub/b.TXT"}, 2},
        {"D:deep\\X", "D:\\deep", "d/deep", {"x/y.doc"}, 4},
        // From the root; names in any case of a-z; either separator.
        {"D:\\SUB", "D:", "d", {"Sub/b.TXT"}, 2},
        {"d:\\sub", "D:", "d", {"Sub/b.TXT"}, 2},
        {"D:\\sub\\*.txt", "D:\\sub", "d/Sub", {"b.TXT"}, 2},
        {"D:/deep/x/", "D:\\deep\\x", "d/deep/x", {"y.doc"}, 4},
        {"D:\\DEEP\\X\\Y.DOC", "D:\\DEEP\\X", "d/deep/x", {"y.doc"}, 4},
        // A UTF-8 name whose last byte code page 932 reads as a lead byte.
        {"D:\\" + DOWNLOADS + "\\*.TXT", "D:\\" + DOWNLOADS, "d/" + DOWNLOADS, {"u.txt"}, 8},
        {"D:/" + DOWNLOADS + "/", "D:\\" + DOWNLOADS, "d/" + DOWNLOADS, {"u.txt"}, 8},
        // A link on the way is followed, out of the drive too.
        {"D:\\out\\*.TXT", "D:\\out", "outside", {"o.txt"}, 16},
        // ".." after a link climbs from where the link led, as the kernel reads a path.
        {"D:\\OUT\\..\\C.TXT", "D:\\OUT\\..", "", {"c.txt"}, 64},
        // ".." climbs no higher than the drive's root.
        {"D:\\..", "D:\\..", "d", d_files, d_total},
        {"D:\\..\\..\\sub", "D:\\..\\..", "d", {"Sub/b.TXT"}, 2},
        {"D:..\\*.TXT", "D:\\..", "d", {"a.txt"}, 1},
        {"D:/../..", "D:\\..\\..", "d", d_files, d_total},
        {"D:\\deep\\..\\..\\..\\deep\\x\\*.*",
         "D:\\deep\\..\\..\\..\\deep\\x",
         "d/deep/x",
         {"y.doc"},
         4},
        {"F:", "F:", "f", {"f.txt"}, 32},
        // What isn't there is said, with the drive's prefix.
        {"D:\\none", "D:", "d", {}, 0, {"cannot access 'D:\\none': No such file or directory"}},
        {"D:\\..\\f", "D:", "d", {}, 0, {"cannot access 'D:\\..\\f': No such file or directory"}},
        {"F:\\SUB\\*.*", "F:", "f", {}, 0, {"cannot access 'F:\\SUB\\*.*'"}},
        // A drive that isn't mapped names nothing there is, as before there were drives.
        {"E:\\X", "E:", "", {}, 0, {"cannot access 'E:\\X': No such device"}},
        {"e:\\x", "E:", "", {}, 0, {"cannot access 'e:\\x': No such device"}},
    };
    expect_listings(cases);
}

// Directly in a spec's directory, a hidden entry of the drive is left out, as on C:; below a
// matched directory it is listed.
TEST_F(Drives, DosAttributesApplyOnADrive) {
    file("d/Sub/h.txt", 256);
    if (lsetxattr((root + "/d/a.txt").c_str(), "user.DOSATTRIB", "0x2", 3, 0) != 0 ||
        lsetxattr((root + "/d/Sub/h.txt").c_str(), "user.DOSATTRIB", "0x2", 3, 0) != 0)
        GTEST_SKIP() << "no user extended attributes in " << root;
    const ListingCase cases[] = {
        {"D:*.TXT", "D:", "d", {}, 0},
        {"D:\\SUB\\*.TXT", "D:\\SUB", "d/Sub", {"b.TXT"}, 2},
        {"D:\\",
         "D:",
         "d",
         {"Sub/b.TXT", "Sub/h.txt", "deep/x/y.doc", DOWNLOADS + "/u.txt", "out"},
         d_total - 1 + 256},
    };
    expect_listings(cases);
}

// The path limits count a drive's own paths, from its letter: a name that would pass the limit
// below the host's path fits on the drive, and one that passes it there is said.
TEST_F(Drives, PathLimitsCountTheDrivesPaths) {
    const std::string fits(250, 'n');   // D:\Sub\ and 250 bytes: 257
    const std::string passes(253, 'm'); // 260
    file("d/Sub/" + fits, 512);
    file("d/Sub/" + passes, 1024);
    const ListingCase cases[] = {
        {"D:\\SUB",
         "D:",
         "d",
         {"Sub/b.TXT", "Sub/" + fits},
         2 + 512,
         {"'D:\\SUB\\" + passes + "' left out: its path would pass 259 bytes"}},
    };
    expect_listings(cases);
}

// Drives, C: and Unix specs in one run: each listed where its drive is, the total over all, and
// the default drive back to C: after each drive's spec, so that a relative spec after it lists
// from C:'s current directory.
TEST_F(Drives, SeveralDrivesInOneRunWithOneTotal) {
    Outcome r = run(root, {"D:*.TXT", "*.txt", "F:", "csub\\*.TXT", "D:SUB", root + "/c.txt",
                           "D:", "csub/", "d:\\deep"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected =
        lines_only(listing({"a.txt"}, 0, "D:", "d")) + lines_only(listing({"c.txt"}, 0, dos)) +
        lines_only(listing({"f.txt"}, 0, "F:", "f")) +
        lines_only(listing({"s.txt"}, 0, "csub", "csub")) +
        lines_only(listing({"Sub/b.TXT"}, 0, "D:", "d")) + lines_only(listing({"c.txt"}, 0, dos)) +
        lines_only(listing(d_files, 0, "D:", "d")) +
        lines_only(listing({"s.txt"}, 0, "csub", "csub")) +
        lines_only(listing({"x/y.doc"}, 0, "D:\\deep", "d/deep")) +
        "Total File Size : " + std::to_string(1 + 64 + 32 + 128 + 2 + 64 + d_total + 128 + 4) +
        "\r\n";
    EXPECT_EQ(r.out, expected);
}

// A value that can't be used is one line naming its variable, and nothing is listed.
TEST_F(Drives, EveryUnusableValueIsSaidAndNothingIsListed) {
    struct Case {
        const char* variable;
        std::string value;
        std::string said;
    };
    const Case cases[] = {
        {"SIZELIST_DRIVE_D", "", "SIZELIST_DRIVE_D is empty"},
        {"SIZELIST_DRIVE_D", "d", "SIZELIST_DRIVE_D: 'd' is neither an absolute directory"},
        {"SIZELIST_DRIVE_D", "./d", "SIZELIST_DRIVE_D: './d' is neither"},
        {"SIZELIST_DRIVE_D", "D:\\", "SIZELIST_DRIVE_D: 'D:\\' is neither"},
        {"SIZELIST_DRIVE_D", root + "/none",
         "SIZELIST_DRIVE_D: '" + root + "/none': No such file or directory"},
        {"SIZELIST_DRIVE_D", root + "/c.txt", "SIZELIST_DRIVE_D: '" + root + "/c.txt': Not a"},
        {"SIZELIST_DRIVE_Z", root + "/c.txt/d", "SIZELIST_DRIVE_Z: '" + root + "/c.txt/d': Not"},
        // A URL that the SMB drive refuses, whichever its reason: nothing listens on port 1.
        {"SIZELIST_DRIVE_D", "smb://127.0.0.1:1/none", "SIZELIST_DRIVE_D: "},
        {"SIZELIST_DRIVE_C", root + "/d", "SIZELIST_DRIVE_C: C: is the host's root"},
        {"SIZELIST_DRIVE_C", "/", "SIZELIST_DRIVE_C: C: is the host's root"},
        {"SIZELIST_DRIVE_A", root + "/d", "SIZELIST_DRIVE_A: drives A: and B: can't be mapped"},
        {"SIZELIST_DRIVE_B", "", "SIZELIST_DRIVE_B: drives A: and B: can't be mapped"},
    };
    for (const Case& c : cases) {
        unsetenv("SIZELIST_DRIVE_F");
        setenv("SIZELIST_DRIVE_D", (root + "/d").c_str(), 1);
        setenv(c.variable, c.value.c_str(), 1);
        Outcome r = run(root, {"c.txt", "D:"});
        EXPECT_EQ(r.status, 1) << c.variable << "=" << c.value;
        EXPECT_EQ(r.out, "") << c.variable << "=" << c.value;
        expect_reports(r.err, {c.said}, std::string(c.variable) + "=" + c.value);
        unsetenv(c.variable);
    }
    // Each is said, in the drives' order.
    setenv("SIZELIST_DRIVE_Z", "rel", 1);
    setenv("SIZELIST_DRIVE_C", "/", 1);
    setenv("SIZELIST_DRIVE_D", "", 1);
    Outcome r = run(root, {"c.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expect_reports(r.err, {"SIZELIST_DRIVE_C", "SIZELIST_DRIVE_D", "SIZELIST_DRIVE_Z"}, "three");
}

} // namespace
