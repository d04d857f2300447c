// Names whose bytes a path can read two ways: directories whose names begin or end with a
// backslash, code-page-932 names whose second bytes are 0x5C, and UTF-8 names ending in a
// byte that code page 932 reads as a lead byte. Each is found and printed where it is.
#include <string>
#include <vector>

#include "temp_tree.h"

namespace {

class Names : public TreeTest {
  protected:
    struct Run {
        std::string cwd; // below the root
        std::vector<std::string> specs;
        std::vector<std::string> files; // below the root
        long long total;
        bool relative = false; // printed below the working directory, as the spec is written
    };

    void expect_runs(const std::vector<Run>& runs) {
        for (const Run& r : runs) {
            std::string label = r.cwd + " [" + (r.specs.empty() ? "" : r.specs[0]) + "]";
            Outcome outcome = run(root + "/" + r.cwd, r.specs);
            EXPECT_EQ(outcome.status, 0) << label;
            std::string expected = listing(r.files, r.total, dos);
            for (std::size_t at; r.relative && (at = expected.find(dos + "\\")) != expected.npos;)
                expected.erase(at, dos.size() + 1);
            EXPECT_EQ(outcome.out, expected) << label;
        }
    }
};

// A directory named "\x" is walked: the first component of a walk's path is its whole name.
TEST_F(Names, DirectoryWhoseNameBeginsWithABackslashIsWalked) {
    dir("d");
    dir("d/\\x");
    file("d/g.txt", 1);
    file("d/\\x/f.txt", 3);
    const std::vector<std::string> all = {"d/g.txt", "d/\\x/f.txt"};
    expect_runs({
        {"", {"d"}, all, 4},
        {"", {"d\\*"}, all, 4, true},
        {"", {dos + "\\d"}, all, 4},
        {"d", {}, all, 4},
    });
}

// The default spec puts its separator after a current directory whose last byte is 0x5C,
// the second byte of 表 or a plain backslash in a host name, as "*.*" and "C:" do.
TEST_F(Names, CurrentDirectoryEndingIn5CKeepsItsSeparator) {
    for (const std::string name : {"\x95\x5C", "end\\"}) {
        dir(name);
        dir(name + "/sub");
        file(name + "/a.txt", 1);
        file(name + "/sub/b.txt", 2);
        const std::vector<std::string> all = {name + "/a.txt", name + "/sub/b.txt"};
        expect_runs({
            {name, {}, all, 3},
            {name, {"*.*"}, all, 3},
            {name, {"C:"}, all, 3},
        });
    }
}

// Code-page-932 names holding ソ (0x83 0x5C), 表 (0x95 0x5C) and 能 (0x94 0x5C): a pattern or
// name holding such a character anywhere finds them, the 0x5C staying part of the character.
TEST_F(Names, PatternsAndNamesHoldingA5CSecondByteFindTheirEntries) {
    const std::string so = "\x83\x5C";
    const std::string hyo = "\x95\x5C";
    file("a" + so, 1);
    file(hyo + "1.txt", 2);
    file(hyo + "2.txt", 4);
    file(so + "\x83\x74\x83\x67.txt", 8); // ソフト.txt
    dir("jp");
    file("jp/x" + so, 16);
    dir(hyo + "dir");
    file(hyo + "dir/in", 32);
    expect_runs({
        {"", {"*" + so}, {"a" + so}, 1},
        {"", {"?" + so}, {"a" + so}, 1},
        {"", {"a*" + so}, {"a" + so}, 1},
        {"", {dos + "\\*" + so}, {"a" + so}, 1},
        {"", {"A" + so}, {"a" + so}, 1},
        {"", {hyo + "*.txt"}, {hyo + "1.txt", hyo + "2.txt"}, 6},
        {"", {hyo + "?.TXT"}, {hyo + "1.txt", hyo + "2.txt"}, 6},
        {"", {so + "\x83\x74\x83\x67.txt"}, {so + "\x83\x74\x83\x67.txt"}, 8},
        {"", {"jp\\*" + so}, {"jp/x" + so}, 16, true},
        {"", {dos + "\\jp\\X" + so}, {"jp/x" + so}, 16},
        {"", {hyo + "dir"}, {hyo + "dir/in"}, 32},
        {"", {dos + "\\" + hyo + "dir"}, {hyo + "dir/in"}, 32},
        {"", {hyo + "dir\\*"}, {hyo + "dir/in"}, 32, true},
    });
}

// ダウンロード in UTF-8 ends in 0x89, a lead byte in code page 932, so the backslash after it
// reads as that character's second byte; where nothing has that name, it is a separator.
TEST_F(Names, UTF8NamesEndingInALeadByteAreDirectoriesOfTheirPaths) {
    const std::string downloads = "\xE3\x83\x80\xE3\x82\xA6\xE3\x83\xB3\xE3\x83\xAD\xE3\x83\xBC"
                                  "\xE3\x83\x89";
    dir(downloads);
    file(downloads + "/a.txt", 1);
    file(downloads + "/b.doc", 2);
    file(downloads + "/.hidden.txt", 4);
    dir(downloads + "/sub");
    file(downloads + "/sub/c.txt", 8);
    dir(downloads + "/jp");
    const std::string hyo2 = "\x95\x5C\x95\x5C"; // 表表, a code-page-932 name below it
    file(downloads + "/jp/" + hyo2, 16);
    const std::vector<std::string> all = {downloads + "/a.txt", downloads + "/b.doc",
                                          downloads + "/sub/c.txt", downloads + "/jp/" + hyo2};
    expect_runs({
        {"", {downloads + "\\*.txt"}, {downloads + "/a.txt"}, 1},
        {"", {downloads + "\\a.txt"}, {downloads + "/a.txt"}, 1},
        {"", {downloads + "\\"}, all, 27},
        {"", {downloads + "\\jp\\" + hyo2}, {downloads + "/jp/" + hyo2}, 16, true},
        {"", {dos + "\\" + downloads + "\\jp\\" + hyo2}, {downloads + "/jp/" + hyo2}, 16},
        {downloads + "/jp", {hyo2}, {downloads + "/jp/" + hyo2}, 16},
        {downloads + "/jp", {"*"}, {downloads + "/jp/" + hyo2}, 16},
        {"", {downloads + "\\sub"}, {downloads + "/sub/c.txt"}, 8},
        {"", {dos + "\\" + downloads + "\\sub"}, {downloads + "/sub/c.txt"}, 8},
        {"", {dos + "\\" + downloads + "\\*.TXT"}, {downloads + "/a.txt"}, 1},
        {"", {dos + "\\" + downloads}, all, 27},
        {downloads, {}, all, 27},
        {downloads + "/sub", {}, {downloads + "/sub/c.txt"}, 8},
    });
}

// A host name may hold '*' and '?': such a file is listed where a walk or a search reaches
// it, under its own name, and a pattern still stands for the names it matches.
TEST_F(Names, NamesHoldingWildcardsAreListed) {
    dir("w");
    file("w/a*b", 1);
    file("w/what?", 2);
    file("w/aXb", 4);
    const std::vector<std::string> all = {"w/a*b", "w/what?", "w/aXb"};
    expect_runs({
        {"", {"w"}, all, 7},
        {"w", {}, all, 7},
        {"w", {"a*b"}, {"w/a*b", "w/aXb"}, 5},
        {"w", {"*"}, all, 7},
        {"", {dos + "\\w\\what?"}, {"w/what?"}, 2},
    });
}

// A host name may hold line breaks: such a file is listed and counted, and its line feed,
// like every line feed the output writes, goes out as CR LF.
TEST_F(Names, NamesHoldingLineBreaksAreListedAndCounted) {
    dir("n");
    file("n/a\nb", 1);
    file("n/c\rd", 2);
    dir("n/e\nf");
    file("n/e\nf/g", 4);
    std::string expected;
    for (char c : listing({"n/a\nb", "n/c\rd", "n/e\nf/g"}, 7, dos)) {
        if (c == '\n' && (expected.empty() || expected.back() != '\r'))
            expected += '\r';
        expected += c;
    }
    Outcome outcome = run(root + "/n", {});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, expected);
}

} // namespace
