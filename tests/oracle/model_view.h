// How the modelled volume is told a host tree and a spec, so that its output is what the host
// volume's must be. The one place where the two may legitimately differ: model_view.cpp says
// for each kind of entry which side is right and why.
#pragma once

#include <cstdint>
#include <string>

#include "oracle/random_case.h"

// The name the model holds for a host name.
std::string model_name(const std::string& host_name);

// What the model holds for a host entry, by the host entry's status: whether it is a
// directory and, if not, its size. False for an entry the model leaves out.
bool model_entry(unsigned host_mode, std::int64_t host_size, bool* is_directory,
                 std::int64_t* size);

// A spec as the host gets it and as the model gets it; root_path is the tree's absolute path
// as the host spells it ("C:\tmp\...\root") and as the model does.
std::string host_spec(const Spec& spec, const std::string& host_root);
std::string model_spec(const Spec& spec, const std::string& host_root,
                       const std::string& model_root);

// The model's output as the host must print it: its stand-in bytes back to the host's.
std::string host_output(const std::string& model_output);
