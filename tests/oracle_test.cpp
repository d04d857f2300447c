// The host volume against the modelled volume over random trees of odd names, with specs of
// every shape: a fixed set of seeds, each a tree and several runs of the lister.
#include <gtest/gtest.h>

#include "oracle/oracle_run.h"

namespace {

// Among these trees are directories whose names begin with a backslash (seeds 51, 59, 60),
// working directories whose names end in 0x5C (1, 3, 30), specs holding double-byte characters
// with a 0x5C second byte (4, 38) or going through UTF-8 names (10, 13, 26), and a file and a
// directory whose names differ only in case (45).
constexpr std::uint32_t FIRST_SEED = 1;
constexpr std::uint32_t SEEDS = 200;

TEST(Oracle, HostVolumeListsWhatTheModelDoes) {
    for (std::uint32_t seed = FIRST_SEED; seed < FIRST_SEED + SEEDS; ++seed) {
        SeededChoices choices(seed);
        std::string report = compare_volumes(random_case(choices), 2);
        if (!report.empty())
            ADD_FAILURE() << "seed " << seed << ": the volumes differ " << report;
    }
}

} // namespace
