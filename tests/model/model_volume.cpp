/*
 * Holds each drive as a tree of nodes and answers the volume calls from it, logging each call
 * before doing anything else. A search is worked out in full when it starts: find_first splits the
 * spec into components, walks from the drive's root to the directory, and copies the matches into
 * a Search. From then on take_next hands out one match at a time, for find_first and find_next
 * alike, until find_close drops the Search. Entries added while a search is open therefore don't
 * show up in it. The faults a test sets are looked up by the exact text of the spec, before any
 * path is resolved.
 */
#include "model/model_volume.h"

#include <cstdio>
#include <cstring>

#include "platform/mbcs.h"
#include "platform/name_match.h"

// A node owns its children, and parent points back without owning; it is null only for a drive's
// root, which is how find_first tells a root. Children stay in the order added, which is also the
// order a search reports them.
struct ModelVolume::Node {
    std::string name;
    ULONG attributes;
    std::int64_t size;
    Node* parent;
    std::vector<std::unique_ptr<Node>> children;
};

namespace {

// A copy of what an entry held when the search started. The name is kept apart from the node
// because "." and ".." report a directory under a name that isn't its own.
struct Match {
    std::string name;
    ULONG attributes;
    std::int64_t size;
};

// The child named so: its exact spelling first, else the first, in the order the entries were
// added, that equals it ignoring the case of a-z, as the host finds names. A volume may hold
// names that differ only in case, as a host can; only directories when want_directory.
template <typename Children>
auto find_child(const Children& children, const std::string& name, bool want_directory)
    -> decltype(children.front().get()) {
    decltype(children.front().get()) folded = nullptr;
    for (auto& child : children) {
        // A file is passed over rather than ending the lookup: with a file abc and a directory
        // ABC, a path through abc still reaches ABC.
        if (want_directory && !(child->attributes & FILE_DIRECTORY))
            continue;
        if (child->name == name)
            return child.get();
        // Only the first such child is remembered, and the loop goes on, since an exact spelling
        // may still come later.
        if (!folded && names_equal(child->name.c_str(), name.c_str()))
            folded = child.get();
    }
    return folded;
}

std::string format_hex(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

} // namespace

// The result has at least one component, and separators at either end or side by side give empty
// ones: "\WORK\" becomes "", "WORK", "". Callers skip the empty ones, but find_first needs the
// last to see that a spec ended in a separator.
std::vector<std::string> path_components(const char* path) {
    std::vector<std::string> parts(1);
    for (const char* p = path; *p; ++p) {
        if (is_separator(*p)) {
            parts.emplace_back();
            continue;
        }
        parts.back() += *p;
        // The second byte of a double-byte character can have the value of a backslash, so it is
        // taken here, before the loop could test it as a separator. The check of p[1] keeps a lead
        // byte at the very end from stepping over the terminator.
        if (clib::is_lead_byte(static_cast<unsigned char>(*p)) && p[1])
            parts.back() += *++p;
    }
    return parts;
}

struct ModelVolume::Search {
    HDIR handle;
    std::vector<Match> matches;
    std::size_t next;
    int fail_after; // matches yielded before the search fails; -1 for never
};

// Defined here, where Node and Search are complete types, because destroying the unique_ptr
// members needs them.
ModelVolume::ModelVolume() = default;
ModelVolume::~ModelVolume() = default;

void ModelVolume::add_drive(char letter, const char* current_dir) {
    int index = clib::toupper(static_cast<unsigned char>(letter)) - 'A';
    // The root has to be in place before make_path below, which does nothing for a drive without
    // one. Adding a letter again replaces its whole tree.
    drives[index] = std::make_unique<Node>(Node{"", FILE_DIRECTORY, 0, nullptr, {}});
    current_dirs[index] = current_dir;
    if (default_disk == 0)
        default_disk = static_cast<ULONG>(index + 1);
    // The current directory exists as plain directories unless the test says otherwise.
    if (*current_dir) {
        std::string path = std::string(1, letter) + ":\\" + current_dir;
        make_path(path.c_str(), FILE_DIRECTORY, 0, false);
    }
}

void ModelVolume::set_default_drive(char letter) {
    default_disk = static_cast<ULONG>(clib::toupper(static_cast<unsigned char>(letter)) - 'A' + 1);
}

void ModelVolume::add_file(const char* path, std::int64_t size, ULONG attributes) {
    make_path(path, attributes & ~FILE_DIRECTORY, size, true);
}

void ModelVolume::add_directory(const char* path, ULONG attributes) {
    make_path(path, attributes | FILE_DIRECTORY, 0, false);
}

void ModelVolume::fail_search(const char* spec) {
    // A count of 0 makes find_first itself refuse, so no search is opened.
    search_faults.push_back({spec, 0});
}

void ModelVolume::fail_search_after(const char* spec, int matches) {
    search_faults.push_back({spec, matches});
}

void ModelVolume::fail_status(const char* path) {
    status_faults.push_back(path);
}

int ModelVolume::open_searches() const {
    return static_cast<int>(searches.size());
}

// Null both for a number outside 1 to 26 and for a drive not added. A character below 'A' turned
// into a drive number wraps to a huge unsigned value and is refused here too.
ModelVolume::Node* ModelVolume::drive_root(ULONG drive) const {
    if (drive < 1 || drive > 26)
        return nullptr;
    return drives[drive - 1].get();
}

// Expects a full path, as the first two characters are taken for the drive letter and colon
// unchecked. Returns the node of the last component, or null when the drive wasn't added.
ModelVolume::Node* ModelVolume::make_path(const char* path, ULONG attributes, std::int64_t size,
                                          bool is_file) {
    Node* node = drive_root(
        static_cast<ULONG>(clib::toupper(static_cast<unsigned char>(path[0])) - 'A' + 1));
    std::vector<std::string> parts = path_components(path + 2);
    for (std::size_t i = 0; node && i < parts.size(); ++i) {
        if (parts[i].empty())
            continue;
        bool last = i + 1 == parts.size();
        // The entry added is named exactly so; the directories above it may be spelled in
        // another case.
        Node* found = find_child(node->children, parts[i], false);
        if (found && last && found->name != parts[i])
            found = nullptr;
        if (!found) {
            // Each new node starts as a plain directory, which is right for those on the way; the
            // last one gets its real attributes just below.
            node->children.push_back(
                std::make_unique<Node>(Node{parts[i], FILE_DIRECTORY, 0, node, {}}));
            found = node->children.back().get();
        }
        if (last) {
            // Adding the same spelling twice ends here with the existing node, so it changes that
            // entry instead of making a second.
            found->attributes = attributes;
            found->size = is_file ? size : 0;
        }
        node = found;
    }
    return node;
}

void ModelVolume::query_current_disk(ULONG* drive, ULONG* drive_map) {
    call_log.push_back("DosQueryCurrentDisk");
    *drive = default_disk;
    *drive_map = 0;
    // Bit 0 stands for A, so drives C and D give 0x0C.
    for (int i = 0; i < 26; ++i)
        if (drives[i])
            *drive_map |= 1u << i;
}

APIRET ModelVolume::set_default_disk(ULONG drive) {
    call_log.push_back("DosSetDefaultDisk " +
                       std::to_string(static_cast<long>(static_cast<std::int32_t>(drive))));
    if (!drive_root(drive))
        return ERROR_INVALID_DRIVE;
    default_disk = drive;
    return NO_ERROR;
}

APIRET ModelVolume::query_current_dir(ULONG drive, char* buffer, ULONG* length) {
    call_log.push_back("DosQueryCurrentDir " + std::to_string(drive));
    // Drive 0 means the default drive; the log keeps the 0 as it was asked.
    ULONG disk = drive ? drive : default_disk;
    if (!drive_root(disk))
        return ERROR_INVALID_DRIVE;
    const std::string& dir = current_dirs[disk - 1];
    // The length counts the terminating null, so "WORK" needs 5. When the buffer is too small it
    // is left untouched and the size needed goes back through length.
    if (dir.size() + 1 > *length) {
        *length = static_cast<ULONG>(dir.size() + 1);
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return NO_ERROR;
}

APIRET ModelVolume::find_first(const char* spec, std::size_t, ULONG mask, FILEFINDBUF3* match,
                               HDIR* handle) {
    call_log.push_back("DosFindFirst " + std::string(spec) + " " + format_hex(mask));
    int fail_after = -1;
    for (const Fault& fault : search_faults) {
        if (fault.spec == spec) {
            if (fault.after == 0)
                return ERROR_ACCESS_DENIED;
            fail_after = fault.after;
        }
    }
    // The same path searched with another mask isn't affected.
    if (mask == FILE_ALL_ATTRIBUTES)
        for (const std::string& path : status_faults)
            if (path == spec)
                return ERROR_ACCESS_DENIED;
    if (std::strlen(spec) >= CCHMAXPATH)
        return ERROR_FILENAME_EXCED_RANGE;

    ULONG drive = default_disk;
    const char* rest = spec;
    if (spec[0] && spec[1] == ':') {
        drive = static_cast<ULONG>(clib::toupper(static_cast<unsigned char>(spec[0])) - 'A' + 1);
        rest = spec + 2;
    }
    Node* dir = drive_root(drive);
    if (!dir)
        return ERROR_INVALID_DRIVE;
    std::vector<std::string> parts;
    // Without a leading separator the rest is relative to that drive's own current directory, even
    // after a drive letter: "D:*.*" starts from the current directory of D, not of the default
    // drive.
    if (!is_separator(*rest))
        parts = path_components(current_dirs[drive - 1].c_str());
    for (std::string& part : path_components(rest))
        parts.push_back(part);
    // A name that ends in a separator names the directory itself, as its entry ".".
    std::string final = parts.back().empty() && parts.size() > 1 ? "." : parts.back();
    // What remains leads to the directory to search. For "C:\WORK\SUB\" that is "", "WORK", "SUB",
    // with "." as the name to find in it.
    parts.pop_back();

    for (const std::string& part : parts) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // At a root ".." stays where it is.
            if (dir->parent)
                dir = dir->parent;
            continue;
        }
        Node* next = find_child(dir->children, part, true);
        if (!next)
            return ERROR_PATH_NOT_FOUND;
        dir = next;
    }

    std::vector<Match> found;
    bool wildcard = has_wildcard(final.c_str());
    auto consider = [&](const std::string& name, const Node& node) {
        bool wanted = wildcard ? pattern_matches(final.c_str(), name.c_str())
                               : names_equal(final.c_str(), name.c_str());
        if (wanted && mask_admits(mask, node.attributes))
            found.push_back({name, node.attributes, node.size});
    };
    // A root has no "." and ".." for a pattern to find; it answers only to "." itself, which a
    // spec such as "C:\" turns into.
    if (dir->parent) {
        consider(".", *dir);
        consider("..", *dir->parent);
    } else if (final == ".") {
        consider(".", *dir);
    }
    if (wildcard) {
        for (auto& child : dir->children)
            consider(child->name, *child);
    } else if (found.empty()) {
        // A name without a wildcard finds one entry.
        if (Node* child = find_child(dir->children, final, false))
            consider(child->name, *child);
    }
    // Neither error opens a search or sets the handle.
    if (found.empty())
        return has_wildcard(final.c_str()) ? ERROR_NO_MORE_FILES : ERROR_FILE_NOT_FOUND;

    // Handles count up and aren't reused after a close, so a stale one is refused instead of
    // reaching a later search.
    auto search = std::make_unique<Search>(Search{next_handle++, std::move(found), 0, fail_after});
    *handle = search->handle;
    searches.push_back(std::move(search));
    // This first step succeeds: there is at least one match, and a fault count of 0 has already
    // returned above.
    return take_next(*searches.back(), match);
}

APIRET ModelVolume::take_next(Search& search, FILEFINDBUF3* match) {
    // Tested before the end of the matches, so a search with exactly 2 matches and a count of 2
    // ends in access denied, not in no more files.
    if (search.fail_after >= 0 && search.next >= static_cast<std::size_t>(search.fail_after))
        return ERROR_ACCESS_DENIED;
    if (search.next >= search.matches.size())
        return ERROR_NO_MORE_FILES;
    const Match& m = search.matches[search.next++];
    // The length has to fit the single byte of cchName and leave room for the null.
    std::size_t length = m.name.size() < 255 ? m.name.size() : 255;
    match->oNextEntryOffset = 0;
    match->cbFile = m.size;
    match->attrFile = m.attributes;
    match->cchName = static_cast<unsigned char>(length);
    std::memcpy(match->achName, m.name.data(), length);
    match->achName[length] = 0;
    return NO_ERROR;
}

APIRET ModelVolume::find_next(HDIR handle, FILEFINDBUF3* match) {
    call_log.push_back("DosFindNext " + std::to_string(handle));
    for (auto& search : searches)
        if (search->handle == handle)
            return take_next(*search, match);
    return ERROR_INVALID_HANDLE;
}

APIRET ModelVolume::find_close(HDIR handle) {
    // HDIR_CREATE is logged by name, so a close without an opened search stands out in the log.
    call_log.push_back(handle == HDIR_CREATE ? std::string("DosFindClose HDIR_CREATE")
                                             : "DosFindClose " + std::to_string(handle));
    for (auto it = searches.begin(); it != searches.end(); ++it) {
        if ((*it)->handle == handle) {
            searches.erase(it);
            return NO_ERROR;
        }
    }
    return ERROR_INVALID_HANDLE;
}
