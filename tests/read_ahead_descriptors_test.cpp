// The descriptors of the read-ahead at the count's limit, set up directly: a directory whose
// descriptor was given up is opened again for the walker, but not for a worker, which leaves
// it until a descriptor comes back, and one whose listing had not ended is read on from where
// it was left, or ends saying why it can't be. A worker that the system refuses a descriptor
// leaves the listing as at the count's limit. The walker waits for a descriptor held elsewhere
// only until such a wait has come to nothing.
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

#include "platform/host/read_ahead/read_ahead_state.h"
#include "support/host_tree.h"
#include "support/refuse_system_call.h"

namespace {

using Directory = ReadAhead::Directory;

class DescriptorLimitTest : public HostTreeTest {
  protected:
    void SetUp() override {
        HostTreeTest::SetUp();
        dir("given_up");
        state.fd_limit = 4;
        state.worker_fd_limit = 3;
        top.parent = nullptr;
        top.is_root = true;
        top.fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(top.fd, 0);
        top.open_state.store(read_ahead::OPENED);
        // Opened once and listed to its end, its descriptor since given up to make room.
        child.parent = &top;
        child.is_root = false;
        std::strcpy(child.name, "given_up");
        child.open_state.store(read_ahead::OPENED);
        child.ended.store(true);
        // Every descriptor the count allows is held, by work that can't give one up.
        state.open_fds = state.fd_limit;
    }
    void TearDown() override {
        if (child.fd >= 0)
            close(child.fd);
        close(top.fd);
        HostTreeTest::TearDown();
    }

    ReadAhead::State state;
    Directory top{};
    Directory child{};
};

TEST_F(DescriptorLimitTest, WalkerOpensAGivenUpDirectoryAgainPastTheCount) {
    int fd = read_ahead::directory_descriptor(&state, &child, true);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fd, child.fd);
    EXPECT_EQ(state.open_fds, state.fd_limit + 1); // counted, to be released when closed
    EXPECT_EQ(child.busy, 0u);
}

TEST_F(DescriptorLimitTest, WorkerWaitsForADescriptorInstead) {
    EXPECT_EQ(read_ahead::directory_descriptor(&state, &child, false), read_ahead::NO_ROOM);
    EXPECT_EQ(child.fd, -1);
    EXPECT_EQ(state.open_fds, state.fd_limit);
    EXPECT_EQ(child.busy, 0u);
}

TEST_F(DescriptorLimitTest, WorkerThatFindsNoDescriptorToReadOnLeavesTheListingUntilOneComesBack) {
    // Its listing has not ended, so its next chunk is work on offer; reading it needs the
    // descriptor opened again, for which there is no room.
    child.ended.store(false);
    child.resume = 0;
    child.list_work.directory = &child;
    read_ahead::link_before(&state, &child.list_work, nullptr);
    read_ahead::Spare spare;
    {
        read_ahead::Lock lock(state.lock);
        read_ahead::Work* work = read_ahead::pick_work(&state);
        ASSERT_EQ(work, &child.list_work);
        read_ahead::run_work(&state, work, &spare, lock);
        EXPECT_EQ(child.fd, -1);
        EXPECT_FALSE(child.listing);
        // Picked again at once, it would find no room again, round and round under the lock.
        EXPECT_EQ(read_ahead::pick_work(&state), nullptr);
        read_ahead::release_descriptor(&state);
        EXPECT_EQ(read_ahead::pick_work(&state), &child.list_work);
        read_ahead::unlink_work(&state, &child.list_work);
    }
    std::free(spare.block);
}

TEST_F(DescriptorLimitTest, WaitForADescriptorHeldElsewhereThatCameToNothingIsNotMadeAgain) {
    // Nothing that the read-ahead holds can come back, only one held elsewhere for a moment.
    unsigned tries = 1;
    while (read_ahead::room_may_come(&state, tries))
        ++tries;
    EXPECT_GT(tries, 1u);
    // Under a limit that leaves none, every directory would wait as long again.
    EXPECT_FALSE(read_ahead::room_may_come(&state, 1));
    // An open that succeeds shows that descriptors come back: waiting is worth it again.
    ASSERT_GE(read_ahead::directory_descriptor(&state, &child, true), 0);
    EXPECT_TRUE(read_ahead::room_may_come(&state, 1));
}

TEST_F(DescriptorLimitTest, ListingThatCannotBeOpenedAgainEndsSayingWhy) {
    // Its listing had not ended when its descriptor was given up, and it has been renamed
    // since: what it still holds is out of reach, which its failure says, ENOENT as it is.
    std::strcpy(child.name, "renamed_away");
    child.ended.store(false);
    child.resume = 0;
    read_ahead::Spare spare;
    {
        read_ahead::Lock lock(state.lock);
        read_ahead::begin_listing(&state, &child);
        ++child.busy;
        read_ahead::list_chunk(&state, &child, &spare, lock, true);
        read_ahead::release_busy(&state, &child);
    }
    EXPECT_TRUE(child.ended.load());
    EXPECT_EQ(child.first_chunk.load(), nullptr);
    EXPECT_EQ(child.listing_error, ENOENT);
    EXPECT_EQ(state.open_fds, state.fd_limit);
    std::free(spare.block);
}

TEST_F(DescriptorLimitTest,
       WorkerThatTheSystemRefusesADescriptorLeavesTheListingUntilOneComesBack) {
    // The count has room, but the system refuses the descriptor (held elsewhere, or kept by
    // the kernel for want of memory): the listing is not ended for that, and waits for one.
    state.open_fds = 0;
    child.ended.store(false);
    child.resume = 0;
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!refuse_system_call(SYS_openat, error))
                _exit(2);
            read_ahead::Spare spare;
            read_ahead::Lock lock(state.lock);
            read_ahead::begin_listing(&state, &child);
            ++child.busy;
            read_ahead::list_chunk(&state, &child, &spare, lock, false);
            read_ahead::release_busy(&state, &child);
            bool waits = !child.ended.load() && !child.listing && child.fd == -1 &&
                         state.held_by_descriptors && state.open_fds == 0;
            close(top.fd); // a memory checker counts what is left open at exit
            _exit(waits ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << std::strerror(error) << ": status " << status;
    }
}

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

TEST_F(DescriptorLimitTest, ListingGivenUpBeforeItEndedGoesOnWhereItWasLeft) {
    for (const char* name : {"a", "b", "c", "d"})
        file(std::string("given_up/") + name);
    // Read its first record only, as a chunk would end there, and keep the position.
    int first_read = open((root + "/given_up").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(first_read, 0);
    alignas(8) char record[sizeof(dirent64) + 256];
    ASSERT_GT(getdents64(first_read, record, offsetof(dirent64, d_name) + 8), 0);
    std::string first = reinterpret_cast<dirent64*>(record)->d_name;
    child.resume = lseek(first_read, 0, SEEK_CUR);
    std::set<std::string> rest = names_from(first_read);
    close(first_read);
    child.ended.store(false);

    int fd = read_ahead::directory_descriptor(&state, &child, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(names_from(fd), rest);
    EXPECT_EQ(rest.count(first), 0u);
    EXPECT_EQ(rest.size(), 5u); // of ., .., a, b, c, d: all but the one read
}

} // namespace
