// A temporary tree for a test to build, and the output expected from listing parts of it.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "program_run.h"
#include "support/host_tree.h"

// Upper-cases a-z as the program prints paths: a byte from 0x81 to 0x9F or 0xE0 to 0xFC
// opens a double-byte character, whose second byte stays as it is.
std::string upper(std::string text);

// A host path as the program prints it.
std::string dos_upper(std::string path);

// A spec run in the tree's root, and what its listing must hold (as TreeTest::listing takes it).
struct ListingCase {
    std::string spec;
    std::string prefix;
    std::string below;
    std::vector<std::string> files;
    long long total;
};

class TreeTest : public HostTreeTest {
  protected:
    void SetUp() override;

    // The expected output for these files (paths below the directory below, '/' between
    // components): depth first in the directories' own order, each line the prefix, a
    // backslash and the path, upper-cased; then the total line. Every line ends in CR LF.
    std::string listing(std::vector<std::string> paths, long long total, const std::string& prefix,
                        const std::string& below = "");

    // Copies the program into the tree's directory .bin (a dot-name, so never listed), both of
    // mode 0755: any user can run the copy, wherever the build lies. Returns its path.
    std::string program_copy();

    // Runs each case's spec in the root and checks that the program exits 0 with its listing.
    void expect_listings(std::span<const ListingCase> cases);

    std::string dos;
};
