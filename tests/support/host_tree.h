// A temporary tree on the host for a test to build, removed again at the end, and the count of
// descriptors the process holds, for tests that check none is left open.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

// Descriptors the process has open now.
int open_descriptors();

class HostTreeTest : public testing::Test {
  protected:
    // root: a fresh directory under /tmp that every user may enter.
    void SetUp() override;
    // Gives the locked directories their mode back, then removes the tree.
    void TearDown() override;

    void file(const std::string& path, off_t size = 0);
    void dir(const std::string& path);
    void link(const std::string& target, const std::string& path);
    // Takes every permission from the entry; TearDown gives them back.
    void lock_out(const std::string& path);

    std::string root;

  private:
    std::vector<std::string> locked;
};
