// The descriptor count of the read-ahead at its limit, set up directly: a directory whose
// descriptor was given up is opened again for the walker, but not for a worker.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/read_ahead_state.h"
#include "support/host_tree.h"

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
        // Opened once, its descriptor since given up to make room.
        child.parent = &top;
        child.is_root = false;
        std::strcpy(child.name, "given_up");
        child.open_state.store(read_ahead::OPENED);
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
    int fd = read_ahead::descriptor_for_child(&state, &child, true);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fd, child.fd);
    EXPECT_EQ(state.open_fds, state.fd_limit + 1); // counted, to be released when closed
    EXPECT_EQ(child.busy, 0u);
}

TEST_F(DescriptorLimitTest, WorkerWaitsForADescriptorInstead) {
    EXPECT_EQ(read_ahead::descriptor_for_child(&state, &child, false), -1);
    EXPECT_EQ(child.fd, -1);
    EXPECT_EQ(state.open_fds, state.fd_limit);
    EXPECT_EQ(child.busy, 0u);
}

} // namespace
