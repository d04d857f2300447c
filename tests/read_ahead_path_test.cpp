// The read-ahead over a source of listings by path, with a double of a server's connections
// over a host tree: walks give the host's listings in its order whatever the workers, and
// connections that can't be had, are lost or whose server stops never leave a listing short
// without saying so.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/read_ahead/path_source.h"
#include "platform/read_ahead/read_ahead.h"
#include "support/host_path_source.h"
#include "support/host_tree.h"
#include "support/walk_lines.h"

namespace {

// One directory as a walk listed it.
struct Listed {
    // Relative to the root, which is itself empty; a directory below it begins with a slash, as in
    // "/big/sub".
    std::string path;
    std::vector<std::string> lines;
    // An errno value, or 0 when the listing ended whole. The reference walk leaves it 0.
    int failure;
};

// The independent reference: readdir and lstat, entering what enters_non_dot admits.
void reference_walk(const std::string& root, const std::string& path, int depth,
                    std::vector<std::string>* out, std::vector<Listed>* directories) {
    DIR* dir = opendir((root + path).c_str());
    if (!dir)
        return;
    // An index and not a reference: the calls below push to the same vector, which may move its
    // elements. Taking the place before going down also puts a directory ahead of those below it.
    std::size_t mine = directories->size();
    directories->push_back({path, {}, 0});
    while (dirent* entry = readdir(dir)) {
        std::string child = path + "/" + entry->d_name;
        struct stat status;
        if (lstat((root + child).c_str(), &status) != 0)
            continue;
        // From lstat, so a link to a directory counts as a file and is not entered.
        bool is_directory = S_ISDIR(status.st_mode);
        // A directory's size on the host is replaced by 0, so the lines match only if the source
        // gives 0 for directories too.
        std::string text =
            line(depth, entry->d_name, is_directory, is_directory ? 0 : status.st_size);
        out->push_back(text);
        (*directories)[mine].lines.push_back(text);
        // Names with a leading dot are listed but not entered. This also keeps the walk out of "."
        // and "..", which would have it go round without end.
        if (is_directory && entry->d_name[0] != '.')
            reference_walk(root, child, depth + 1, out, directories);
    }
    closedir(dir);
}

// The walker as a volume drives the read-ahead: depth first, one thread.
void path_walk(ReadAhead& reader, ReadAhead::Directory* directory, const std::string& path,
               int depth, std::vector<std::string>* out, std::vector<Listed>* directories) {
    std::size_t mine = directories->size();
    directories->push_back({path, {}, 0});
    const ListedEntry* entry;
    // The loop ends alike when the listing is complete and when it is cut short; failure(), asked
    // after it, tells the two apart.
    while (reader.next(directory, &entry)) {
        std::string name(entry->name, entry->length);
        std::string text = line(depth, name, entry->is_directory, entry->size);
        out->push_back(text);
        (*directories)[mine].lines.push_back(text);
        if (!entry->is_directory || !enters_non_dot(entry->name, entry->length, 0))
            continue;
        // open_child is given no name: it opens the entry that next() gave last, so it has to come
        // before the following next(). When it gives null the directory gets no Listed of its own.
        if (ReadAhead::Directory* child = reader.open_child(directory)) {
            path_walk(reader, child, path + "/" + name, depth + 1, out, directories);
            reader.close(child);
        }
    }
    (*directories)[mine].failure = reader.failure(directory);
}

// What one walk gave: the lines of the whole tree in the order met, and the same lines again by
// directory, each directory before those below it.
struct Walk {
    std::vector<std::string> lines;
    std::vector<Listed> directories;
};

// The reader is destroyed before the caller has the result, so the tests read the source's
// counters when this reader is gone. A root that can't be opened gives an empty Walk, which
// doesn't equal a reference that has lines.
Walk walk_source(HostPathSource* source, unsigned workers) {
    Walk walk;
    ReadAhead reader(source, workers, enters_non_dot);
    if (ReadAhead::Directory* root = reader.open_root("", 0)) {
        path_walk(reader, root, "", 0, &walk.lines, &walk.directories);
        reader.close(root);
    }
    return walk;
}

// The name with a number after it. Built by appending: GCC 12 warns falsely about some
// concatenations of literals and strings.
std::string numbered(const std::string& prefix, int n) {
    std::string name = prefix;
    name += std::to_string(n);
    return name;
}

class ReadAheadPathTest : public HostTreeTest {
  protected:
    // Wide and deep, with a directory of several chunks and empty ones.
    void make_tree() {
        // The sizes tell the files apart: w12/f3 gets 12 * 10 + 3 = 123, and no other f file under
        // the w directories has that, so a listing given for the wrong directory shows in the
        // lines.
        for (int d = 0; d < 40; ++d) {
            std::string sub = numbered("w", d);
            dir(sub);
            for (int f = 0; f < 4; ++f)
                file(numbered(sub + "/f", f), d * 10 + f);
            dir(sub + "/inner");
            file(sub + "/inner/leaf", d);
        }
        // A chain of 30 directories: deep, then deep/c and so on. The path appended to in the last
        // round is never made.
        std::string at = "deep";
        for (int level = 0; level < 30; ++level) {
            dir(at);
            file(at + "/x", level);
            at += "/c";
        }
        dir("big");
        for (int i = 0; i < 3000; ++i)
            file(numbered("big/entry-with-a-longer-name-", i), i);
        // A directory to enter from within the long listing, so the walk has to go down and then
        // carry on where it was in big.
        dir("big/sub");
        file("big/sub/inside", 5);
        dir("empty");
        // Taken last, from the finished tree: the host's order is not sorted, and can be compared
        // only while the tree stays as it is.
        reference_walk(root, "", 0, &reference.lines, &reference.directories);
    }

    Walk reference;
};

TEST_F(ReadAheadPathTest, TreeIsWalkedAsTheHostListsItWhateverTheWorkersAndReads) {
    make_tree();
    // big has 3003 entries with sub, "." and "..", so 5000 is more than its whole listing, while 1
    // and 16 split it over many reads.
    for (unsigned records : {1u, 16u, 5000u}) {
        for (unsigned workers : {0u, 1u, 3u, 7u}) {
            // A new source for each pairing, so that the connections counted below are those of
            // one walk.
            HostPathSource source(root);
            source.records_a_read = records;
            Walk walk = walk_source(&source, workers);
            EXPECT_EQ(walk.lines, reference.lines) << workers << " workers, " << records;
            for (const Listed& listed : walk.directories)
                EXPECT_EQ(listed.failure, 0) << listed.path;
            // Each thread connects once.
            EXPECT_LE(source.connections.load(), workers + 1);
        }
    }
}

// A directory larger than the byte window (1.4 MiB of records) is read on by the thread whose
// connection holds its listing, so that it is begun again seldom, where each begin lists it
// whole on the server: one of 32 KiB chunks a thread would begin it 45 times.
TEST_F(ReadAheadPathTest, DirectoryLargerThanTheWindowIsSeldomBegunAgain) {
    dir("huge");
    for (int i = 0; i < 25000; ++i)
        file(numbered("huge/an-entry-with-a-name-long-enough-", i), i);
    reference_walk(root, "", 0, &reference.lines, &reference.directories);
    for (unsigned workers : {0u, 3u, 7u}) {
        HostPathSource source(root);
        source.records_a_read = 400;
        Walk walk = walk_source(&source, workers);
        EXPECT_EQ(walk.lines, reference.lines) << workers << " workers";
        // Two directories, the root and huge, have to be begun once each; the other four allow for
        // beginning again.
        EXPECT_LE(source.begins.load(), 2u + 4u) << workers << " workers";
    }
}

TEST_F(ReadAheadPathTest, EntriesCarryTheAttributesTheSourceGives) {
    file("plain", 3);
    file("readonly", 4);
    ASSERT_EQ(chmod((root + "/readonly").c_str(), 0444), 0);
    dir("sub");
    HostPathSource source(root);
    ReadAhead reader(&source, 0, enters_non_dot);
    ReadAhead::Directory* top = reader.open_root("", 0);
    ASSERT_NE(top, nullptr);
    const ListedEntry* entry;
    int seen = 0;
    while (reader.next(top, &entry)) {
        std::string name(entry->name, entry->length);
        // Whatever else is listed, sub as well as "." and "..", is expected to carry no
        // attributes.
        unsigned expected = name == "plain" ? read_ahead::ENTRY_ARCHIVED
                            : name == "readonly"
                                ? read_ahead::ENTRY_ARCHIVED | read_ahead::ENTRY_READONLY
                                : 0;
        EXPECT_EQ(entry->attributes, expected) << name;
        // Counts the three names made above, so that a listing that left one out fails even though
        // each entry it did give was right.
        seen += name == "plain" || name == "readonly" || name == "sub";
    }
    reader.close(top);
    EXPECT_EQ(seen, 3);
}

TEST_F(ReadAheadPathTest, WorkersWithoutConnectionsLeaveTheWholeWalkToTheWalker) {
    make_tree();
    HostPathSource source(root);
    source.only_maker_connects = true;
    Walk walk = walk_source(&source, 3);
    EXPECT_EQ(walk.lines, reference.lines);
    EXPECT_EQ(source.connections.load(), 1u);
    // Shows that a worker did try to connect and was turned away; without it, workers that never
    // tried would pass too.
    EXPECT_GE(source.refused.load(), 1u);
}

TEST_F(ReadAheadPathTest, ConnectionsLostMidWalkAreMadeUpForAndNothingIsLeftOut) {
    make_tree();
    for (unsigned workers : {0u, 3u}) {
        HostPathSource source(root);
        source.lose_after = 3;
        source.lose_workers = true;
        // The walker loses one connection only, so the one it makes in its place can finish the
        // walk, even with no workers.
        source.walker_connections_to_lose = 1;
        Walk walk = walk_source(&source, workers);
        EXPECT_EQ(walk.lines, reference.lines) << workers << " workers";
        for (const Listed& listed : walk.directories)
            EXPECT_EQ(listed.failure, 0) << listed.path;
        // More connections than threads proves that some were lost and replaced. With 0 workers
        // that means at least 2, with 3 at least 5.
        EXPECT_GT(source.connections.load(), workers + 1);
    }
}

TEST_F(ReadAheadPathTest, ServerThatStopsMidWalkLeavesNoListingShortWithoutAFailure) {
    make_tree();
    for (unsigned workers : {0u, 3u}) {
        for (unsigned stops_after : {1u, 40u, 300u}) {
            HostPathSource source(root);
            source.server_stops_after = stops_after;
            Walk walk = walk_source(&source, workers);
            unsigned failed = 0;
            std::size_t compared = 0;
            for (const Listed& listed : walk.directories) {
                // Looked up by path and not by position: a walk cut short may miss directories
                // that the reference has, which shifts those after them.
                const Listed* full = nullptr;
                for (const Listed& whole : reference.directories)
                    if (whole.path == listed.path)
                        full = &whole;
                ASSERT_NE(full, nullptr) << listed.path;
                // What was given is the listing's beginning, and a shorter one says why.
                ASSERT_LE(listed.lines.size(), full->lines.size()) << listed.path;
                // This form of std::equal reads as many lines from full as listed has, so the
                // sizes have to be asserted first.
                EXPECT_TRUE(
                    std::equal(listed.lines.begin(), listed.lines.end(), full->lines.begin()))
                    << listed.path;
                if (listed.lines.size() < full->lines.size()) {
                    EXPECT_NE(listed.failure, 0) << listed.path;
                    ++compared;
                }
                // Adds 1 for each directory with a failure, including one that failed after giving
                // all its lines, so it can be more than compared.
                failed += listed.failure != 0;
            }
            EXPECT_GE(failed, 1u) << workers << " workers, stopped after " << stops_after;
            // At least one listing must really have come short, or the checks in the loop would
            // have had nothing to prove.
            EXPECT_GE(compared, 1u);
        }
    }
}

TEST_F(ReadAheadPathTest, ListingThatChangedWhenBegunAgainEndsSayingSo) {
    dir("big");
    for (int i = 0; i < 200; ++i)
        file(numbered("big/f", i), i);
    reference_walk(root, "", 0, &reference.lines, &reference.directories);
    // The same loss twice: once the listing begun again is as it was and can be carried on, once
    // its order has changed and it can't.
    for (bool reordered : {false, true}) {
        HostPathSource source(root);
        source.lose_after = 3;
        source.walker_connections_to_lose = 1;
        source.reorder_when_begun_again = reordered;
        // Without workers the walker does all the reading, so the connection lost is its own.
        Walk walk = walk_source(&source, 0);
        ASSERT_EQ(walk.directories.size(), 2u);
        // The root is at 0 and big at 1, as a directory is recorded before those below it.
        const Listed& big = walk.directories[1];
        const Listed& whole = reference.directories[1];
        ASSERT_EQ(big.path, "/big");
        if (!reordered) {
            EXPECT_EQ(big.lines, whole.lines);
            EXPECT_EQ(big.failure, 0);
            continue;
        }
        EXPECT_EQ(big.failure, ESTALE);
        ASSERT_LT(big.lines.size(), whole.lines.size());
        // The lines given before the end are still the first ones in the old order; none from the
        // changed listing is mixed in.
        EXPECT_TRUE(std::equal(big.lines.begin(), big.lines.end(), whole.lines.begin()));
    }
}

TEST_F(ReadAheadPathTest, WalkClosedEarlyLeavesNothingThatTheNextWalkSees) {
    make_tree();
    HostPathSource source(root);
    ReadAhead reader(&source, 3, enters_non_dot);
    // The rounds take 1, 11 and 21 entries of the 3003 in big, so each close leaves most of the
    // listing unread.
    for (int round = 0; round < 3; ++round) {
        ReadAhead::Directory* top = reader.open_root("big", 4);
        ASSERT_NE(top, nullptr);
        const ListedEntry* entry;
        // The count is tested before next() is called, so no entry beyond it is taken.
        for (int i = 0; i < 10 * round + 1 && reader.next(top, &entry); ++i) {
        }
        reader.close(top);
    }
    // The same reader as in the rounds above, so anything they left behind in it would show as
    // lines that differ from the reference.
    ReadAhead::Directory* top = reader.open_root("", 0);
    ASSERT_NE(top, nullptr);
    Walk walk;
    path_walk(reader, top, "", 0, &walk.lines, &walk.directories);
    reader.close(top);
    EXPECT_EQ(walk.lines, reference.lines);
}

TEST_F(ReadAheadPathTest, DirectoriesThatCanNotBeListedSayWhyUnlessTheyHaveGone) {
    dir("sub");
    file("sub/a", 1);
    dir("locked");
    file("locked/b", 2);
    lock_out("locked");
    HostPathSource source(root);
    Walk walk = walk_source(&source, 0);
    // Permissions don't stop root, for whom locked is listed like the others.
    bool root_user = geteuid() == 0;
    for (const Listed& listed : walk.directories) {
        if (listed.path == "/locked")
            EXPECT_EQ(listed.failure, root_user ? 0 : EACCES);
        else
            EXPECT_EQ(listed.failure, 0) << listed.path;
    }
    // A root whose directory has gone ends at once, with ENOENT.
    ReadAhead reader(&source, 0, enters_non_dot);
    ReadAhead::Directory* gone = reader.open_root("no-such", 7);
    // Opening a root by path gives a directory even when the path doesn't exist; the error comes
    // out only through next() and failure(), which is asked before close().
    ASSERT_NE(gone, nullptr);
    const ListedEntry* entry;
    EXPECT_FALSE(reader.next(gone, &entry));
    EXPECT_EQ(reader.failure(gone), ENOENT);
    reader.close(gone);
}

} // namespace
