// Runs the built program on real trees and compares what it writes, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "program_run.h"
#include "temp_tree.h"

namespace {

class Integration : public TreeTest {};

TEST_F(Integration, DefaultSpecListsTheCurrentDirectoryAndSkipsDotNames) {
    file("a.txt", 3);
    file(".profile", 100);
    dir("sub");
    file("sub/c.txt", 5);
    dir("sub/.cache");
    file("sub/.cache/y", 1000);
    dir("sub/deep");
    file("sub/deep/d", 7);
    file("sub/deep/.x", 10000);
    dir(".git");
    file(".git/config", 100000);
    Outcome r = run(root, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, listing({"a.txt", "sub/c.txt", "sub/deep/d"}, 15, dos));
}

TEST_F(Integration, PatternSelectsFilesAndWalksMatchingDirectories) {
    file("a.txt", 1);
    file("B.TXT", 2);
    file("b.doc", 4);
    dir("old.txt");
    file("old.txt/x.doc", 8);
    dir("new");
    file("new/y.txt", 16);
    const ListingCase cases[] = {
        {dos + "\\*.TXT", dos, "", {"a.txt", "B.TXT", "old.txt/x.doc"}, 11},
        {dos + "\\*.txt", dos, "", {"a.txt", "B.TXT", "old.txt/x.doc"}, 11},
        {dos + "\\?.doc", dos, "", {"b.doc"}, 4},
        {dos + "\\*", dos, "", {"a.txt", "B.TXT", "b.doc", "old.txt/x.doc", "new/y.txt"}, 31},
        {dos + "\\*.none", dos, "", {}, 0},
    };
    expect_listings(cases);
}

TEST_F(Integration, SpecsResolveAgainstTheWorkingDirectory) {
    dir("Data");
    file("Data/f.txt", 5);
    dir("Data/In");
    file("Data/In/g", 6);
    std::string lower = "c:" + root;
    std::replace(lower.begin(), lower.end(), '/', '\\');
    const ListingCase cases[] = {
        // A relative directory part stays relative in what is printed.
        {"Data\\*.*", "Data", "Data", {"f.txt", "In/g"}, 11},
        {"data/in\\*", "data\\in", "Data/In", {"g"}, 6},
        {"Data\\In\\G", "Data\\In", "Data/In", {"g"}, 6},
        // A directory named in another letter case is walked under the name as written.
        {dos + "\\DATA", dos + "\\DATA", "Data", {"f.txt", "In/g"}, 11},
        {lower + "\\data", dos + "\\DATA", "Data", {"f.txt", "In/g"}, 11},
        {"DATA", dos + "\\DATA", "Data", {"f.txt", "In/g"}, 11},
        {"D:\\Data", "", "", {}, 0, {"cannot access 'D:\\Data': No such device"}},
    };
    expect_listings(cases);
}

// A link is a file of its own size, so a loop ends; a FIFO is a file that is never opened.
TEST_F(Integration, LinksAndFifosAreFilesOfTheirOwnSize) {
    dir("loop");
    ASSERT_EQ(mkfifo((root + "/loop/fifo").c_str(), 0644), 0);
    link(".", "loop/self");
    link("..", "loop/up");
    link(root + "/loop", "loop/abs");
    file("loop/real", 9);
    Outcome r = run(root, {"loop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing({"loop/fifo", "loop/self", "loop/up", "loop/abs", "loop/real"},
                             1 + 2 + static_cast<long long>(root.size() + 5) + 9, dos));
}

// Names that hold the byte 0x5C: as the second byte of a double-byte character, as a plain
// backslash, and UTF-8 whose last byte reads as a lead byte; every file below is reached.
TEST_F(Integration, NamesHoldingBackslashBytesAreListed) {
    file("\x95\x5C", 2);
    file("a\\b", 3);
    dir("x\\y");
    file("x\\y/f", 5);
    dir("\x96\x5C");
    file("\x96\x5C/g", 7);
    dir("\xC4\x81");
    file("\xC4\x81/h", 11);
    Outcome r = run(root, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing({"\x95\x5C", "a\\b", "x\\y/f", "\x96\x5C/g", "\xC4\x81/h"}, 28, dos));
}

TEST_F(Integration, SparseFilesPast4GiBCountInFull) {
    file("big", off_t{3} << 30);
    dir("sub");
    file("sub/bigger", (off_t{2} << 30) + 1);
    Outcome r = run(root, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing({"big", "sub/bigger"}, (3LL << 30) + (2LL << 30) + 1, dos));
}

// A directory whose path has 256 bytes or more isn't listed; a file whose path would pass 259
// bytes isn't reached.
TEST_F(Integration, PathsPastTheLimitYieldNothingAndAreSaid) {
    std::size_t base = dos.size();
    std::string a(100, 'a');
    std::string b(254 - base - 102, 'b');
    std::string deep = a + "/" + b; // its path has 254 bytes
    dir(a);
    dir(deep);
    ASSERT_EQ(dos_upper(dos + "\\" + deep).size(), 254u);
    file(deep + "/" + std::string(4, 'f'), 1); // 259 bytes: listed
    file(deep + "/" + std::string(5, 'g'), 2); // 260 bytes: not
    dir(deep + "/c");                          // 256 bytes: not listed
    file(deep + "/c/z", 4);
    std::string shallow = a + "/" + std::string(254 - base - 102 - 1, 's');
    dir(shallow);              // 253 bytes
    dir(shallow + "/d");       // 255 bytes: listed
    file(shallow + "/d/z", 8); // 257 bytes
    dir(deep + "/e");          // 256 bytes, but empty: nothing is left out
    dir(deep + "/.dots");
    Outcome r = run(root, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, listing({deep + "/ffff", shallow + "/d/z"}, 9, dos));
    // Reports spell paths as the lister has them, the working directory as the host does.
    std::string cwd = "C:" + root;
    std::replace(cwd.begin(), cwd.end(), '/', '\\');
    std::string head = cwd + "\\" + a + "\\" + b + "\\";
    std::vector<std::string> said;
    // In the order of the directory's own listing.
    for (const std::string& name : names_in(root + "/" + deep))
        if (name == "ggggg")
            said.push_back("'" + head + "ggggg' left out: its path would pass 259 bytes");
        else if (name == "c")
            said.push_back("cannot read directory '" + head + "c': its path passes 255 bytes");
    expect_reports(r.err, said, "no spec");

    std::string spec_head = dos + "\\" + a + "\\" + b + "\\";
    Outcome spec = run(root, {spec_head + "ggggg"});
    EXPECT_EQ(spec.status, 1);
    EXPECT_EQ(spec.out, listing({}, 0, dos));
    expect_reports(spec.err, {"cannot access '" + spec_head + "ggggg': File name too long"},
                   "spec");

    // A drive-relative spec that names such a directory can't list it either, and says so; an
    // empty one leaves nothing out.
    std::string relative = "C:" + a + "\\" + b + "\\";
    Outcome named = run(root, {relative + "c", relative + "e"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, listing({}, 0, dos));
    expect_reports(named.err, {"cannot read directory '" + head + "c': its path passes 255 bytes"},
                   "named");
}

TEST_F(Integration, OutputThatCannotBeWrittenFailsWithOneLine) {
    file("a.txt", 1);
    Outcome r = run(root, {}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(r.err.back(), '\n');
}

// The repository's own sources, as find counts them: every file that is not below a name
// starting with a dot. Build trees are left out, since tests write into them meanwhile.
TEST(RepositoryTree, AgreesWithFind) {
    std::vector<std::string> tops;
    DIR* source = opendir(SOURCE_DIR);
    ASSERT_NE(source, nullptr);
    while (dirent* entry = readdir(source)) {
        std::string name = entry->d_name;
        struct stat status;
        if (name[0] != '.' &&
            stat((std::string(SOURCE_DIR) + "/" + name + "/CMakeCache.txt").c_str(), &status) != 0)
            tops.push_back(name);
    }
    closedir(source);

    std::string command = "cd '" SOURCE_DIR "' && find";
    for (const std::string& top : tops)
        command += " '" + top + "'";
    command += " -path '*/.*' -prune -o ! -type d -printf '%s %p\\n'";
    FILE* find = popen(command.c_str(), "r");
    ASSERT_NE(find, nullptr);
    char real[4096];
    ASSERT_NE(realpath(SOURCE_DIR, real), nullptr);
    std::vector<std::string> expected;
    long long total = 0;
    char line[4096];
    while (fgets(line, sizeof line, find)) {
        char* space = std::strchr(line, ' ');
        total += std::atoll(line);
        expected.push_back(dos_upper("C:" + std::string(real) + "/" +
                                     std::string(space + 1, std::strcspn(space + 1, "\n"))));
    }
    ASSERT_EQ(pclose(find), 0);

    Outcome r = run(SOURCE_DIR, tops);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> listed;
    ASSERT_TRUE(split_lines(r.out, &listed));
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "Total File Size : " + std::to_string(total));
    listed.pop_back();
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_GT(expected.size(), 10u);
}

} // namespace
