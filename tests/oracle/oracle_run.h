// Builds a random case both on the modelled volume and in a temporary host directory, runs the
// lister in-process on each with the same specs, and compares what they print.
#pragma once

#include <string>

#include "oracle/random_case.h"

// A description of every run whose outputs differ (the tree, the specs, both outputs); empty
// when all agree. The host tree is made under $TMPDIR (or /tmp) and removed again; the
// working directory is the same afterwards. The host volume reads ahead on that many workers.
std::string compare_volumes(const RandomCase& made, unsigned read_ahead_workers);
