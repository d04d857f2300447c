// Makes a small random tree and random specs from any bytes, builds the tree both on the
// modelled volume and under $TMPDIR, runs the lister on each, and aborts with the tree, the
// specs and both outputs when they differ, or when a descriptor is left open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>

#include "oracle/oracle_run.h"

namespace {

int open_descriptors() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing)
        std::abort();
    int count = 0;
    while (::readdir(listing))
        ++count;
    ::closedir(listing);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int before = open_descriptors();
    ByteChoices choices(data, size);
    // The lister's thread reads everything, so that a run costs no threads: the threads'
    // output is checked against it in the host walk test.
    std::string report = compare_volumes(random_case(choices), 0);
    if (!report.empty()) {
        std::fprintf(stderr, "the host volume and the modelled volume differ %s", report.c_str());
        std::abort();
    }
    if (open_descriptors() != before) {
        std::fprintf(stderr, "a descriptor was left open\n");
        std::abort();
    }
    return 0;
}
