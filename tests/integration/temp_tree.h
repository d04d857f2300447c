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

// A spec run in the tree's root, and what its listing must hold (as TreeTest::listing takes it);
// passed_over holds, for each line on standard error in turn, text that the line must hold.
struct ListingCase {
    std::string spec;
    std::string prefix;
    std::string below;
    std::vector<std::string> files;
    long long total;
    std::vector<std::string> passed_over = {};
};

// The names in the host directory, in the order its listing yields them, . and .. left out.
std::vector<std::string> names_in(const std::string& directory);

// The lines of the text, such as what went to standard error, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// Checks that standard error holds one line for each expected text, in order, each starting
// with "sizelist: " and holding its text.
void expect_reports(const std::string& err, const std::vector<std::string>& expected,
                    const std::string& context);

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

    // Runs each case's spec in the root and checks its listing, and that the program says what
    // it passed over, one line each, and exits 1, or says nothing and exits 0.
    void expect_listings(std::span<const ListingCase> cases);

    std::string dos;
};
