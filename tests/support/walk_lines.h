// What the read-ahead's tests walk and how they write down what a walk saw.
#pragma once

#include <cstddef>
#include <string>

// Enters every subdirectory but the dot-names, as the lister does.
inline bool enters_non_dot(const char* name, std::size_t, std::size_t) {
    return name[0] != '.';
}

// One line per entry: depth, name, kind and size, as a walk sees it.
inline std::string line(int depth, const std::string& name, bool is_directory, long long size) {
    return std::to_string(depth) + " " + name + (is_directory ? " D " : " F ") +
           std::to_string(size);
}
