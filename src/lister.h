// The size lister: the driver, spec resolution and the tree walk.
#pragma once

namespace sizelist {

// Sum of the sizes of every listed file, over all specs. A sparse file may claim up to
// 2^63 - 1 bytes, so the sum is kept in 128 bits, which no tree's total can pass.
extern unsigned __int128 total_size;

// Lists the specs of the command line and the total; returns the exit status.
int main(int argc, char** argv);

// Splits a spec into the directory part and the pattern part (260 bytes each). Returns 0,
// or -1 for a spec that can't be resolved within the buffers; it then yields nothing.
int resolve_spec(char* directory_part, char* pattern_part, char* spec);

// Prints and counts the file the path names, or every file below the directory it names.
void visit_path(char* path);

// Upper-cases a-z in place, leaving double-byte characters whole; returns the path.
char* upper_path(char* path);

} // namespace sizelist
