// The descriptors of the read-ahead at the count's limit, brought about by the engine's own steps
// on one thread: a directory whose descriptor was given up is opened again for the walker, but
// not for a worker, which leaves it until a descriptor comes back, and one whose listing had not
// ended is read on from where it was left, or ends saying why it can't be. A worker that the
// system refuses a descriptor leaves the listing as at the count's limit. The walker waits for a
// descriptor held elsewhere only until such a wait has come to nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/read_ahead/descriptors.h"
#include "platform/read_ahead/reading.h"
#include "platform/read_ahead/scheduler.h"
#include "platform/read_ahead/state.h"
#include "support/host_tree.h"
#include "support/refuse_system_call.h"

namespace {

using Directory = ReadAhead::Directory;
using read_ahead::Lock;

// Of the directories below the root, only `inner` is entered: the root's chunk starts nothing,
// and `listed` keeps its descriptor for its subdirectory once its listing has ended.
bool enters_inner(const char* name, std::size_t, std::size_t) {
    return std::strcmp(name, "inner") == 0;
}

// Four descriptors for the walker, three for the workers, and no worker threads.
const read_ahead::Limits FOUR_DESCRIPTORS{
    4, 3, read_ahead::DIRECTORY_WINDOW, read_ahead::BYTE_WINDOW, false, 0, 0};

// The names that getdents64 gives from where the descriptor stands.
std::set<std::string> names_from(int fd) {
    std::set<std::string> names;
    alignas(8) char buffer[4096];
    long got;
    while ((got = getdents64(fd, buffer, sizeof buffer)) > 0)
        for (long at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + at);
            names.insert(entry->d_name);
            at += entry->d_reclen;
        }
    return names;
}

std::set<std::string> names_in(read_ahead::Chunk* chunk) {
    std::set<std::string> names;
    for (std::uint32_t at = 0; at < chunk->used;
         at += listing::record_length(chunk->records() + at))
        names.insert(listing::record_name(chunk->records() + at));
    return names;
}

class DescriptorLimitTest : public HostTreeTest {
  protected:
    void SetUp() override {
        HostTreeTest::SetUp();
        dir("listed");
        dir("listed/inner");
        dir("part_listed"); // a listing of several chunks
        for (int i = 0; i < 1500; ++i)
            file("part_listed/a_name_of_forty_bytes_or_so_" + std::to_string(100000 + i));
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Lock lock(state.lock);
        top = read_ahead::make_root(&state, fd, root.size());
        ASSERT_NE(top, nullptr);
        read_ahead::list_directory(&state, top, &spare, lock, true);
        ASSERT_TRUE(top->first_chunk.load() && top->ended.load());
    }
    void TearDown() override {
        {
            Lock lock(state.lock);
            if (child)
                read_ahead::drop_directory(&state, child);
            read_ahead::drop_directory(&state, top);
            read_ahead::close_queued_now(&state);
        }
        std::free(spare.block);
        HostTreeTest::TearDown();
    }

    // Opens the root's subdirectory `name` as the walker does and reads its first chunk, or all
    // of it; then every descriptor the count allows is taken by work that can't give one up,
    // and the subdirectory's, which may be given up, is given up for it.
    void given_up(const char* name, bool to_the_end) {
        read_ahead::Chunk* chunk = top->first_chunk.load();
        char* record = nullptr;
        for (std::uint32_t at = 0; at < chunk->used && !record;
             at += listing::record_length(chunk->records() + at))
            if (std::strcmp(listing::record_name(chunk->records() + at), name) == 0)
                record = chunk->records() + at;
        ASSERT_NE(record, nullptr) << name;
        Lock lock(state.lock);
        child = read_ahead::start_for_walker(&state, top, chunk, record);
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(read_ahead::open_directory(&state, child, lock));
        do
            read_ahead::list_directory(&state, child, &spare, lock, true);
        while (to_the_end && !child->ended.load());
        ASSERT_EQ(child->ended.load(), to_the_end);
        ASSERT_GE(child->fd, 0); // kept: for its subdirectory, or to read on
        while (child->fd >= 0) {
            ASSERT_TRUE(read_ahead::reserve_descriptor(&state, state.descriptors.fd_limit()));
            ++reserved;
        }
        ASSERT_EQ(state.descriptors.held(), state.descriptors.fd_limit());
    }
    // Gives back what given_up took, so that the count has room again.
    void release_reserved() {
        Lock lock(state.lock);
        for (; reserved; --reserved)
            read_ahead::release_descriptor(&state);
    }

    ReadAhead::State state{FOUR_DESCRIPTORS, enters_inner, nullptr};
    read_ahead::Spare spare;
    Directory* top = nullptr;
    Directory* child = nullptr;
    unsigned reserved = 0;
};

TEST_F(DescriptorLimitTest, WalkerOpensAGivenUpDirectoryAgainPastTheCount) {
    ASSERT_NO_FATAL_FAILURE(given_up("listed", true));
    Lock lock(state.lock);
    int fd = read_ahead::directory_descriptor(&state, child, true);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fd, child->fd);
    // Counted, to be released when closed.
    EXPECT_EQ(state.descriptors.held(), state.descriptors.fd_limit() + 1);
    EXPECT_EQ(child->busy, 0u);
}

TEST_F(DescriptorLimitTest, WorkerWaitsForADescriptorInstead) {
    ASSERT_NO_FATAL_FAILURE(given_up("listed", true));
    Lock lock(state.lock);
    EXPECT_EQ(read_ahead::directory_descriptor(&state, child, false), read_ahead::NO_ROOM);
    EXPECT_EQ(child->fd, -1);
    EXPECT_EQ(state.descriptors.held(), state.descriptors.fd_limit());
    EXPECT_EQ(child->busy, 0u);
}

TEST_F(DescriptorLimitTest, WorkerThatFindsNoDescriptorToReadOnLeavesTheListingUntilOneComesBack) {
    // Its listing has not ended, so its next chunk is work on offer; reading it needs the
    // descriptor opened again, for which there is no room.
    ASSERT_NO_FATAL_FAILURE(given_up("part_listed", false));
    read_ahead::Spare worker_spare;
    {
        Lock lock(state.lock);
        read_ahead::Work* work = read_ahead::pick_work(&state);
        ASSERT_EQ(work, &child->list_work);
        read_ahead::run_work(&state, work, &worker_spare, lock);
        EXPECT_EQ(child->fd, -1);
        EXPECT_FALSE(child->listing);
        EXPECT_FALSE(child->ended.load());
        // Picked again at once, it would find no room again, round and round under the lock.
        EXPECT_EQ(read_ahead::pick_work(&state), nullptr);
        read_ahead::release_descriptor(&state);
        EXPECT_EQ(read_ahead::pick_work(&state), &child->list_work);
    }
    std::free(worker_spare.block);
}

TEST_F(DescriptorLimitTest, WaitForADescriptorHeldElsewhereThatCameToNothingIsNotMadeAgain) {
    // Nothing that the read-ahead holds can come back, only one held elsewhere for a moment.
    ASSERT_NO_FATAL_FAILURE(given_up("listed", true));
    Lock lock(state.lock);
    unsigned tries = 1;
    while (read_ahead::room_may_come(&state, tries))
        ++tries;
    EXPECT_GT(tries, 1u);
    // Under a limit that leaves none, every directory would wait as long again.
    EXPECT_FALSE(read_ahead::room_may_come(&state, 1));
    // An open that succeeds shows that descriptors come back: waiting is worth it again.
    ASSERT_GE(read_ahead::directory_descriptor(&state, child, true), 0);
    EXPECT_TRUE(read_ahead::room_may_come(&state, 1));
}

TEST_F(DescriptorLimitTest, ListingThatCannotBeOpenedAgainEndsSayingWhy) {
    // Its listing had not ended when its descriptor was given up, and it has been renamed
    // since: what it still held is out of reach, which its failure says, ENOENT as it is.
    ASSERT_NO_FATAL_FAILURE(given_up("part_listed", false));
    ASSERT_EQ(rename((root + "/part_listed").c_str(), (root + "/renamed_away").c_str()), 0);
    read_ahead::Chunk* first = child->first_chunk.load();
    {
        Lock lock(state.lock);
        read_ahead::list_directory(&state, child, &spare, lock, true);
    }
    EXPECT_TRUE(child->ended.load());
    EXPECT_EQ(first->next.load(), nullptr); // nothing more was read
    EXPECT_EQ(child->listing_error, ENOENT);
    EXPECT_EQ(state.descriptors.held(), state.descriptors.fd_limit());
}

TEST_F(DescriptorLimitTest,
       WorkerThatTheSystemRefusesADescriptorLeavesTheListingUntilOneComesBack) {
    // The count has room, but the system refuses the descriptor (held elsewhere, or kept by
    // the kernel for want of memory): the listing is not ended for that, and waits for one.
    ASSERT_NO_FATAL_FAILURE(given_up("part_listed", false));
    release_reserved();
    unsigned held = state.descriptors.held();
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!refuse_system_call(SYS_openat, error))
                _exit(2);
            read_ahead::Spare worker_spare;
            Lock lock(state.lock);
            read_ahead::list_directory(&state, child, &worker_spare, lock, false);
            bool waits = !child->ended.load() && !child->listing && child->fd == -1 &&
                         state.descriptors.workers_held() && state.descriptors.held() == held;
            close(top->fd); // a memory checker counts what is left open at exit
            _exit(waits ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << std::strerror(error) << ": status " << status;
    }
}

TEST_F(DescriptorLimitTest, ListingGivenUpBeforeItEndedGoesOnWhereItWasLeft) {
    ASSERT_NO_FATAL_FAILURE(given_up("part_listed", false));
    std::set<std::string> first = names_in(child->first_chunk.load());
    int fresh = open((root + "/part_listed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fresh, 0);
    std::set<std::string> all = names_from(fresh);
    close(fresh);
    std::set<std::string> rest;
    for (const std::string& name : all)
        if (!first.count(name))
            rest.insert(name);
    ASSERT_FALSE(rest.empty());
    ASSERT_EQ(first.size() + rest.size(), all.size());

    Lock lock(state.lock);
    int fd = read_ahead::directory_descriptor(&state, child, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(names_from(fd), rest);
}

} // namespace
