// Runs any bytes, cut at zero bytes into specs, through the host volume's searches over a
// small real tree, as C: and, for specs that name it, as drive D:, whose root is the tree's
// SUB, with searches left open so that later specs nest in them, and checks that every match
// is sound, that an entry a search yields can be looked up by its path, and that no descriptor
// outlives its search.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/drives/drive_map.h"
#include "platform/host/host_path.h"
#include "platform/host/host_volume.h"
#include "platform/name_match.h"

namespace {

constexpr std::size_t MAX_SPECS = 8;
constexpr int MAX_MATCHES = 64;

void check(bool holds) {
    if (!holds)
        std::abort();
}

std::string tree_root;

int remove_entry(const char* path, const struct ::stat*, int, struct FTW*) {
    return ::remove(path);
}

void remove_tree() {
    ::nftw(tree_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_file(const std::string& path, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    check(fd >= 0);
    check(::ftruncate(fd, static_cast<off_t>(size)) == 0);
    ::close(fd);
}

void make_dir(const std::string& path) {
    check(::mkdir(path.c_str(), 0755) == 0);
}

// Made once: plain files and directories, mixed case, a double-byte name with a 0x5C trail,
// a name holding a backslash, names of 254 and 255 bytes, dot-names, links (to a directory,
// to itself, to nothing), a pipe and a deep chain.
void make_tree() {
    const char* scratch = std::getenv("TMPDIR");
    std::string name =
        std::string(scratch && *scratch ? scratch : "/tmp") + "/sizelist-fuzz-XXXXXX";
    check(::mkdtemp(name.data()) != nullptr);
    tree_root = name;
    check(::chdir(tree_root.c_str()) == 0);
    std::atexit(remove_tree);
    make_file("A.TXT", 10);
    make_file("b.txt", 20);
    make_file(".hidden", 30);
    make_dir("SUB");
    make_file("SUB/C.TXT", 40);
    make_dir("SUB/Deep");
    make_file("SUB/Deep/D.TXT", 50);
    make_dir("Mixed");
    make_file("Mixed/e.Txt", 60);
    make_dir("\x95\x5C");
    make_file("\x95\x5C/K.TXT", 70);
    make_file("\x95\x5C\x95\x5C", 75);
    make_dir("X\\Y");
    make_file("X\\Y/Z.TXT", 80);
    make_file(std::string(254, 'N'), 90);
    make_file(std::string(255, 'M'), 100);
    check(::symlink("SUB", "LINK") == 0);
    check(::symlink("LOOP", "LOOP") == 0);
    check(::symlink("NOWHERE", "DANGLING") == 0);
    check(::mkfifo("PIPE", 0644) == 0);
    std::string deep = "DEEP";
    make_dir(deep);
    for (int level = 1; level <= 24; ++level) {
        deep += "/LEVEL" + std::to_string(level);
        make_dir(deep);
    }
    make_file(deep + "/END.TXT", 110);
}

int open_descriptors() {
    DIR* listing = ::opendir("/proc/self/fd");
    check(listing != nullptr);
    int count = 0;
    while (::readdir(listing))
        ++count;
    ::closedir(listing);
    return count;
}

// What every match must be: a name of 1 to 255 bytes, counted right and terminated, known
// attribute bits only, and a directory, hidden or system entry only where the mask admits it.
void check_match(const FILEFINDBUF3& match, ULONG mask) {
    constexpr ULONG EXCLUDING = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;
    check(match.cchName > 0);
    check(match.achName[match.cchName] == 0);
    check(std::strlen(match.achName) == match.cchName);
    check((match.attrFile & ~FILE_ALL_ATTRIBUTES) == 0);
    check((match.attrFile & EXCLUDING & ~mask) == 0);
    check(match.cbFile >= 0);
}

// Where a caller that knows its directory part splits the spec: after the last separator
// byte, as a UTF-8 reading does.
std::size_t after_last_separator_byte(const char* spec) {
    std::size_t split = 0;
    for (std::size_t i = 0; spec[i]; ++i)
        if (spec[i] == '\\' || spec[i] == '/')
            split = i + 1;
    return split;
}

// A match is reported under the bytes that follow the spec's directory part, so the directory
// part and its name are a path that finds the same entry again, as a walk's next step does.
void check_lookup(Volume& volume, const char* spec, std::size_t directory_length,
                  const FILEFINDBUF3& found) {
    if (directory_length == DIRECTORY_BY_SCAN)
        directory_length = scanned_directory_length(spec, std::strlen(spec));
    std::string path = std::string(spec, directory_length) + found.achName;
    if (path.size() > PATH_CHARS)
        return;
    FILEFINDBUF3 again;
    HDIR handle = HDIR_CREATE;
    check(volume.find_first(path.c_str(), FILE_ALL_ATTRIBUTES, &again, &handle) == NO_ERROR);
    volume.find_close(handle);
    check(again.attrFile == found.attrFile && again.cbFile == found.cbFile &&
          std::strcmp(again.achName, found.achName) == 0);
}

struct Open {
    HDIR handle;
    ULONG mask;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool made = (make_tree(), true);
    (void)made;
    int at_start = open_descriptors();
    {
        // Two workers read ahead, as on any machine of several processors, and start quickly.
        HostVolume c_drive(2);
        DriveMap volume(c_drive);
        int sub = ::open("SUB", O_PATH | O_DIRECTORY | O_CLOEXEC);
        check(sub >= 0);
        check(volume.map_drive(4, std::make_unique<HostVolume>(c_drive, 4, sub),
                               DriveMap::SpecForm::as_written));
        int before = open_descriptors();
        std::vector<Open> open;
        const char* bytes = reinterpret_cast<const char*>(data);
        // Each spec's first byte picks the mask (bits 0, 1 and 3: directory, hidden, system),
        // whether the search is left open for the later specs to nest in (bit 2) and whether
        // the caller says where the directory part ends (bit 4); the rest is the spec.
        for (std::size_t at = 0; at < size && open.size() < MAX_SPECS;) {
            auto* zero = static_cast<const char*>(std::memchr(bytes + at, 0, size - at));
            std::size_t end = zero ? static_cast<std::size_t>(zero - bytes) : size;
            unsigned char control = end > at ? static_cast<unsigned char>(bytes[at]) : 0;
            std::size_t from = end > at ? at + 1 : at;
            auto spec = std::make_unique<char[]>(end - from + 1);
            std::memcpy(spec.get(), bytes + from, end - from);
            spec[end - from] = 0;
            at = end + 1;

            ULONG mask = (control & 1 ? FILE_DIRECTORY : 0) | (control & 2 ? FILE_HIDDEN : 0) |
                         (control & 8 ? FILE_SYSTEM : 0);
            std::size_t directory_length =
                control & 16 ? after_last_separator_byte(spec.get()) : DIRECTORY_BY_SCAN;
            FILEFINDBUF3 match;
            HDIR handle = HDIR_CREATE;
            APIRET rc = volume.find_first(spec.get(), directory_length, mask, &match, &handle);
            if (rc != NO_ERROR) {
                check(handle == HDIR_CREATE);
                check(volume.find_close(handle) == NO_ERROR);
                continue;
            }
            check_match(match, mask);
            if (has_wildcard(spec.get()))
                check_lookup(volume, spec.get(), directory_length, match);
            if (control & 4) {
                open.push_back({handle, mask});
                continue;
            }
            for (int n = 0; n < MAX_MATCHES && volume.find_next(handle, &match) == NO_ERROR; ++n)
                check_match(match, mask);
            check(volume.find_close(handle) == NO_ERROR);
            check(volume.find_next(handle, &match) != NO_ERROR);
        }
        // The open searches end in the order the input picks: outermost or innermost first.
        bool outermost_first = size > 0 && (data[size - 1] & 1);
        for (std::size_t i = 0; i < open.size(); ++i) {
            Open& search = open[outermost_first ? i : open.size() - 1 - i];
            FILEFINDBUF3 match;
            for (int n = 0; n < MAX_MATCHES && volume.find_next(search.handle, &match) == NO_ERROR;
                 ++n)
                check_match(match, search.mask);
            check(volume.find_close(search.handle) == NO_ERROR);
        }
        check(open_descriptors() == before);
    }
    // D:'s root ends with its drive.
    check(open_descriptors() == at_start);
    return 0;
}
