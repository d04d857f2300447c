// Random trees listed through C: and through the share's drive, which must agree but for the
// drive prefix: the same files, sizes and total, the same entries left out by the attributes
// that the server wrote. The trees keep to what both sides show alike: names that a Windows
// client can hold (no ':', '*', '?', '"', '<', '>', '|', '\', no closing dot or blank, so none
// is mangled), no two names of a directory alike but for case, nothing vetoed. Where the
// share shows otherwise (mangled names, vetoed or share-hidden entries), the drive is right for
// what a client of the share sees: see docs/smb.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "program_run.h"
#include "samba_server.h"
#include "temp_tree.h"

namespace {

class SmbRandomTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        unsetenv("SIZELIST_SMB_AUTH");
        if (run(root, {"--version"}).out.find("SMB drives: built in") == std::string::npos)
            GTEST_SKIP() << "this sizelist was built without SMB drives";
        if (std::string reason = server.start(root); !reason.empty()) {
            ASSERT_FALSE(server.running()) << reason;
            GTEST_SKIP() << reason;
        }
    }

    void TearDown() override {
        unsetenv("SIZELIST_DRIVE_S");
        server.stop();
        TreeTest::TearDown();
    }

    SambaServer server;
};

// Pieces of names: ASCII of either case, blanks and dots inside, and UTF-8 of two and three
// bytes, among them a character whose last byte code page 932 reads as a lead byte (ド).
const char* const PIECES[] = {"a", "B", "c", "D",  "x", "Y", "0", "7", "_", "-", " ",
                              ".", "é", "Ж", "ド", "ü", "z", "Q", "m", "N", "t", "~"};

struct Tree {
    std::vector<std::string> directories; // '/' paths below the root
    std::vector<std::string> modes;       // smbclient setmode commands
};

std::string random_name(std::mt19937& random, std::set<std::string>* taken) {
    for (;;) {
        std::string name;
        if (random() % 8 == 0)
            name.push_back('.');
        int pieces = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < pieces; ++i)
            name += PIECES[random() % std::size(PIECES)];
        if (random() % 2)
            name += random() % 2 ? ".txt" : ".Dat";
        // A closing dot or blank is mangled by the server, and so is a leading blank's name.
        if (name.back() == '.' || name.back() == ' ' || name.front() == ' ')
            continue;
        std::string folded = upper(name);
        if (taken->insert(folded).second)
            return name;
    }
}

TEST_F(SmbRandomTest, TheShareListsThroughItsDriveAsThroughC) {
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::string top = "t";
        top += std::to_string(seed);
        dir(top);
        std::vector<std::string> directories = {top};
        std::string modes;
        for (std::size_t at = 0; at < directories.size() && directories.size() < 30; ++at) {
            std::set<std::string> taken;
            int files = static_cast<int>(random() % 10);
            int subdirectories = directories[at].size() < 60 ? static_cast<int>(random() % 4) : 0;
            auto mode = [&](const std::string& path) {
                static const char* const CHANGES[] = {"+h", "+s", "+r", "-a", "+a", "+hs"};
                if (random() % 3 == 0)
                    modes +=
                        "setmode \"" + path + "\" " + CHANGES[random() % std::size(CHANGES)] + "; ";
            };
            for (int f = 0; f < files; ++f) {
                std::string path = directories[at] + "/" + random_name(random, &taken);
                file(path, static_cast<off_t>(random() % 5000));
                mode(path);
            }
            for (int d = 0; d < subdirectories; ++d) {
                std::string path = directories[at] + "/" + random_name(random, &taken);
                dir(path);
                directories.push_back(path);
                mode(path);
            }
        }
        if (!modes.empty()) {
            std::string out;
            ASSERT_TRUE(server.client(modes, &out)) << out;
        }
        // The drive's root searched for every name, for a pattern, and as a directory named
        // with its closing backslash; one of its subdirectories searched.
        std::vector<std::string> specs = {"\\*.*", "\\*.TXT", "\\"};
        if (directories.size() > 1) {
            std::string sub(1, '\\');
            sub += directories[1].substr(top.size() + 1) + "\\*.*";
            specs.push_back(sub);
        }
        for (const std::string& tail : specs) {
            SCOPED_TRACE("spec " + top + tail);
            Outcome through_c = run(root, {dos + "\\" + upper(top) + tail});
            setenv("SIZELIST_DRIVE_S", (server.url() + "/" + top).c_str(), 1);
            Outcome through_s = run(root, {"S:" + tail});
            unsetenv("SIZELIST_DRIVE_S");
            EXPECT_EQ(through_c.status, 0) << through_c.err;
            EXPECT_EQ(through_s.status, 0) << through_s.err;
            EXPECT_EQ(through_s.err, through_c.err);
            std::vector<std::string> c_lines, s_lines;
            ASSERT_TRUE(split_lines(through_c.out, &c_lines));
            ASSERT_TRUE(split_lines(through_s.out, &s_lines));
            ASSERT_FALSE(c_lines.empty());
            ASSERT_FALSE(s_lines.empty());
            EXPECT_EQ(c_lines.back(), s_lines.back());
            // Each side in its own order: the disk's and the server's may differ.
            std::string c_prefix = dos + "\\" + upper(top);
            std::vector<std::string> c_paths, s_paths;
            for (std::size_t i = 0; i + 1 < c_lines.size(); ++i) {
                ASSERT_TRUE(c_lines[i].starts_with(c_prefix)) << c_lines[i];
                c_paths.push_back(c_lines[i].substr(c_prefix.size()));
            }
            for (std::size_t i = 0; i + 1 < s_lines.size(); ++i) {
                ASSERT_TRUE(s_lines[i].starts_with("S:")) << s_lines[i];
                s_paths.push_back(s_lines[i].substr(2));
            }
            std::sort(c_paths.begin(), c_paths.end());
            std::sort(s_paths.begin(), s_paths.end());
            EXPECT_EQ(s_paths, c_paths);
        }
    }
}

} // namespace
