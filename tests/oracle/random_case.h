// Random small trees and specs, made from a seed or from fuzz bytes, for comparing the
// modelled volume with the host volume (oracle_run.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Where the generator's decisions come from.
class Choices {
  public:
    virtual ~Choices() = default;
    // A number from 0 to n - 1; n is from 1 to 256.
    virtual unsigned below(unsigned n) = 0;
    // True once in so many times.
    bool one_in(unsigned times) { return below(times) == 0; }
};

class SeededChoices : public Choices {
  public:
    explicit SeededChoices(std::uint32_t seed) : random(seed) {}
    unsigned below(unsigned n) override;

  private:
    std::mt19937 random;
};

// Takes one byte per decision, and zeros once the bytes run out, so that a small change of
// the input makes a small change of the case.
class ByteChoices : public Choices {
  public:
    ByteChoices(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    unsigned below(unsigned n) override;

  private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

enum class EntryKind { file, directory, link };

struct TreeEntry {
    std::vector<std::string> path; // host names from the tree's root down, one per level
    EntryKind kind;
    std::int64_t size;  // a file's size
    std::string target; // a link's target
};

// A piece of a spec. Tree names (and patterns made from them) and the tree's absolute path
// may be told to the model in another spelling than the host's (model_view.h).
struct SpecPart {
    enum Kind { text, name, root_path } kind;
    std::string bytes; // the host's bytes; for root_path, whether to upper-case it ("U" or "")
};
using Spec = std::vector<SpecPart>;

struct RandomCase {
    std::string root_name;          // host name of the tree's root, the working directory
    std::vector<TreeEntry> entries; // every directory before what it holds
    // The specs of each run of the lister; a run without specs lists the default spec.
    std::vector<std::vector<Spec>> runs;
};

RandomCase random_case(Choices& choices);
