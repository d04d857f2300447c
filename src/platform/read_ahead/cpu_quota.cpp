#include "platform/read_ahead/cpu_quota.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t LINE_BYTES = 4096;
constexpr std::size_t PATH_BYTES = PATH_MAX;

// A group's directory below a mount of its hierarchy.
struct Hierarchy {
    bool found = false;
    char group[PATH_BYTES] = {};      // as /proc/self/cgroup names it
    char mount_root[PATH_BYTES] = {}; // the group that the mount shows at its mount point
    char mount_point[PATH_BYTES] = {};
};

// All that a reading needs: off the stack, which a small RLIMIT_STACK leaves small.
struct Reading {
    Hierarchy v2, v1;
    char line[LINE_BYTES];
    char path[PATH_BYTES + 32];
    char directory[PATH_BYTES];
};

// Reads the next line whole into line; false at the end. A longer line is passed over.
bool next_line(std::FILE* file, char* line) {
    while (std::fgets(line, LINE_BYTES, file)) {
        std::size_t length = std::strlen(line);
        if (length && line[length - 1] == '\n') {
            line[length - 1] = 0;
            return true;
        }
        if (std::feof(file))
            return true;
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
        }
    }
    return false;
}

bool copy(char* to, const char* from, std::size_t length) {
    if (length >= PATH_BYTES)
        return false;
    std::memcpy(to, from, length);
    to[length] = 0;
    return true;
}

// Whether the comma-separated list holds the word.
bool lists(const char* list, const char* word) {
    std::size_t length = std::strlen(word);
    for (const char* at = list; at;) {
        const char* end = std::strchr(at, ',');
        std::size_t item = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
        if (item == length && std::memcmp(at, word, length) == 0)
            return true;
        at = end ? end + 1 : nullptr;
    }
    return false;
}

// From lines "id:controllers:path": the v2 group ("0::path") and the v1 group of "cpu".
void read_groups(const char* cgroup_file, Reading* r) {
    std::FILE* file = std::fopen(cgroup_file, "re");
    if (!file)
        return;
    char* line = r->line;
    Hierarchy* v2 = &r->v2;
    Hierarchy* v1 = &r->v1;
    while (next_line(file, line)) {
        char* first = std::strchr(line, ':');
        char* second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second)
            continue;
        *first = *second = 0;
        const char* controllers = first + 1;
        const char* path = second + 1;
        Hierarchy* hierarchy = std::strcmp(line, "0") == 0 && !*controllers ? v2
                               : lists(controllers, "cpu")                  ? v1
                                                                            : nullptr;
        if (hierarchy)
            copy(hierarchy->group, path, std::strlen(path));
    }
    std::fclose(file);
}

// Undoes mountinfo's octal escapes (\040 for a blank) in place.
void unescape(char* text) {
    char* to = text;
    for (const char* at = text; *at; ++to) {
        if (at[0] == '\\' && at[1] >= '0' && at[1] <= '3' && at[2] >= '0' && at[2] <= '7' &&
            at[3] >= '0' && at[3] <= '7') {
            *to = static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0'));
            at += 4;
        } else {
            *to = *at++;
        }
    }
    *to = 0;
}

// From lines "id parent major:minor root mount-point options [tags] - type source super":
// the mounts of the v2 hierarchy and of the v1 one that holds "cpu".
void read_mounts(const char* mountinfo_file, Reading* r) {
    std::FILE* file = std::fopen(mountinfo_file, "re");
    if (!file)
        return;
    char* line = r->line;
    Hierarchy* v2 = &r->v2;
    Hierarchy* v1 = &r->v1;
    while (next_line(file, line)) {
        char* fields[6] = {};
        char* save = nullptr;
        unsigned count = 0;
        for (char* field = strtok_r(line, " ", &save); field && count < 5;
             field = strtok_r(nullptr, " ", &save))
            fields[count++] = field;
        char* field = nullptr;
        while ((field = strtok_r(nullptr, " ", &save)) && std::strcmp(field, "-") != 0) {
        }
        char* type = field ? strtok_r(nullptr, " ", &save) : nullptr;
        char* source = type ? strtok_r(nullptr, " ", &save) : nullptr;
        char* super = source ? strtok_r(nullptr, " ", &save) : nullptr;
        if (count < 5 || !super)
            continue;
        Hierarchy* hierarchy = std::strcmp(type, "cgroup2") == 0                         ? v2
                               : std::strcmp(type, "cgroup") == 0 && lists(super, "cpu") ? v1
                                                                                         : nullptr;
        if (!hierarchy || hierarchy->found)
            continue;
        unescape(fields[3]);
        unescape(fields[4]);
        hierarchy->found = copy(hierarchy->mount_root, fields[3], std::strlen(fields[3])) &&
                           copy(hierarchy->mount_point, fields[4], std::strlen(fields[4]));
    }
    std::fclose(file);
}

// The first line of the file, or false.
bool read_first_line(const char* path, char* line) {
    std::FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    bool read = next_line(file, line);
    std::fclose(file);
    return read;
}

// The limit set in the group's directory, in processors; 0 when none is set or it can't be
// read.
double limit_in(const char* directory, bool v2, Reading* r) {
    char* path = r->path;
    constexpr std::size_t path_size = sizeof r->path;
    char* line = r->line;
    if (v2) {
        std::snprintf(path, path_size, "%s/cpu.max", directory);
        if (!read_first_line(path, line))
            return 0;
        char* end = nullptr;
        double quota = std::strtod(line, &end); // "max" reads as nothing: no limit
        if (end == line || *end != ' ')
            return 0;
        double period = std::strtod(end + 1, nullptr);
        return quota > 0 && period > 0 ? quota / period : 0;
    }
    std::snprintf(path, path_size, "%s/cpu.cfs_quota_us", directory);
    if (!read_first_line(path, line))
        return 0;
    double quota = std::strtod(line, nullptr); // -1: no limit
    std::snprintf(path, path_size, "%s/cpu.cfs_period_us", directory);
    if (quota <= 0 || !read_first_line(path, line))
        return 0;
    double period = std::strtod(line, nullptr);
    return period > 0 ? quota / period : 0;
}

// The tightest limit of the group's directory and those above it up to the mount point.
double tightest_limit(const Hierarchy& hierarchy, bool v2, Reading* r) {
    if (!hierarchy.found || !*hierarchy.group)
        return 0;
    // Below the mount point lies the group as seen from the mount's root.
    const char* below = hierarchy.group;
    std::size_t root_length = std::strlen(hierarchy.mount_root);
    if (std::strcmp(hierarchy.mount_root, "/") != 0) {
        if (std::strncmp(below, hierarchy.mount_root, root_length) != 0 ||
            (below[root_length] && below[root_length] != '/'))
            return 0; // the group is not under what the mount shows
        below += root_length;
    }
    char* directory = r->directory;
    constexpr std::size_t directory_size = sizeof r->directory;
    const char* point = std::strcmp(hierarchy.mount_point, "/") == 0 ? "" : hierarchy.mount_point;
    std::size_t point_length = std::strlen(point);
    if (std::snprintf(directory, directory_size, "%s%s", point, below) >=
        static_cast<int>(directory_size))
        return 0;
    std::size_t length = std::strlen(directory);
    while (length > point_length && directory[length - 1] == '/')
        directory[--length] = 0;
    double tightest = 0;
    for (;;) {
        double limit = limit_in(directory, v2, r);
        if (limit > 0 && (tightest == 0 || limit < tightest))
            tightest = limit;
        if (length <= point_length)
            break;
        while (length > point_length && directory[length - 1] != '/')
            --length;
        while (length > point_length && directory[length - 1] == '/')
            --length;
        directory[length] = 0;
    }
    return tightest;
}

} // namespace

unsigned quota_processors(const char* cgroup_file, const char* mountinfo_file) {
    auto* reading = new (std::nothrow) Reading();
    if (!reading)
        return 0;
    read_groups(cgroup_file, reading);
    read_mounts(mountinfo_file, reading);
    double limit = tightest_limit(reading->v2, true, reading);
    double v1_limit = tightest_limit(reading->v1, false, reading);
    delete reading;
    if (v1_limit > 0 && (limit == 0 || v1_limit < limit))
        limit = v1_limit;
    if (limit <= 0)
        return 0;
    if (limit > 4096)
        return 4096;
    auto whole = static_cast<unsigned>(limit);
    return whole < limit ? whole + 1 : whole;
}

unsigned quota_processors() {
    return quota_processors("/proc/self/cgroup", "/proc/self/mountinfo");
}
