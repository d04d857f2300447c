// Runs the lister in-process on a modelled volume and captures what it writes.
#pragma once

#include <string>
#include <vector>

#include "model/model_volume.h"

struct ListerRun {
    std::string output;
    int status;
};

// Runs the driver on the volume with these specs (the program name is added) and returns its
// output.
ListerRun run_lister(Volume& volume, const std::vector<std::string>& specs);

// The expected output: each line and the total line, each ending in CR LF.
std::string listing(const std::vector<std::string>& lines, long total);

// Captures standard output written through the library while it lives.
class CapturedStdout {
  public:
    CapturedStdout();
    ~CapturedStdout();
    std::string text();

  private:
    int fd;
};
