// Runs any bytes, cut at zero bytes into specs, through the spec resolution and then the whole
// lister on a fixed modelled volume, and checks what every run must keep: parts written and
// terminated, the default drive back, every search closed, CR LF lines, one total line last,
// and a total that is the sum of the sizes of the files listed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lister.h"
#include "platform/mbcs.h"
#include "support/model_run.h"

namespace {

// Specs past the fourth are dropped and the rest of the input goes unread, which bounds the work
// of one run.
constexpr std::size_t MAX_SPECS = 4;
constexpr std::size_t PART_SIZE = 260;
constexpr ULONG DRIVE_C = 3;
// Has to match what the lister prints before the number, final space included. sizeof counts the
// terminator too, so the prefix comparison takes one less.
constexpr char TOTAL_PREFIX[] = "Total File Size : ";

void check(bool holds) {
    if (!holds)
        std::abort();
}

struct FileEntry {
    std::string path;
    std::int64_t size;
    ULONG attributes;
};

// 246 bytes long: 3 for the drive and root, four names of 60 and three separators. With a
// separator and the 12 G's a path has 259 bytes, which fits PART_SIZE with its terminator; with
// the 13 H's it has 260 and does not.
const std::string LONG_BASE = "D:\\" + std::string(60, 'P') + "\\" + std::string(60, 'Q') + "\\" +
                              std::string(60, 'R') + "\\" + std::string(60, 'S');

std::vector<FileEntry> fixture_files() {
    // Two names hold double-byte characters whose second byte looks like ASCII: 0x5C, a backslash,
    // and 0x61, a small letter that upper-casing must leave alone. The literal after \x61 is split
    // because the b would otherwise be read as another hex digit.
    std::vector<FileEntry> files = {
        {"C:\\ROOT.TXT", 1000, FILE_NORMAL},
        {"C:\\WORK\\A.TXT", 100, FILE_NORMAL},
        {"C:\\WORK\\mixed.txt", 9, FILE_NORMAL},
        {"C:\\WORK\\HIDDEN.TXT", 2, FILE_HIDDEN},
        {"C:\\WORK\\SYSTEM.SYS", 4, FILE_SYSTEM},
        {"C:\\WORK\\RO.TXT", 8, FILE_READONLY | FILE_ARCHIVED},
        {"C:\\WORK\\.profile", 256, FILE_NORMAL},
        {"C:\\WORK\\SUB\\C.TXT", 30, FILE_NORMAL},
        {"C:\\WORK\\SUB\\H.TXT", 32, FILE_HIDDEN},
        {"C:\\WORK\\SUB\\.cache\\CACHED.TXT", 512, FILE_NORMAL},
        {"C:\\WORK\\OLD\\X.DOC", 20, FILE_NORMAL},
        {"C:\\WORK\\HIDDIR\\IN.TXT", 16, FILE_NORMAL},
        {"C:\\WORK\\\x95\x5C\\KANJI.TXT", 40, FILE_NORMAL},
        {"C:\\WORK\\\x83\x61"
         "b.txt",
         43, FILE_NORMAL},
        {"C:\\WORK\\EMPTY.TXT", 0, FILE_NORMAL},
        {"D:\\TOP.TXT", 17, FILE_NORMAL},
        {"D:\\DATA\\D1.TXT", 11, FILE_NORMAL},
        {"D:\\DATA\\SUB\\D2.TXT", 13, FILE_HIDDEN},
        {"D:\\DATA\\" + std::string(254, 'N'), 5000, FILE_NORMAL},
        {"D:\\DATA\\" + std::string(255, 'M'), 6000, FILE_NORMAL},
        {LONG_BASE + "\\F.TXT", 3, FILE_NORMAL},
        {LONG_BASE + "\\" + std::string(12, 'G'), 6, FILE_NORMAL},
        {LONG_BASE + "\\" + std::string(13, 'H'), 12, FILE_NORMAL},
        {LONG_BASE + "\\" + std::string(9, 'T') + "\\X", 24, FILE_NORMAL},
    };
    std::string deep = "C:\\DEEP";
    for (int level = 1; level <= 12; ++level)
        deep += "\\L" + std::to_string(level);
    files.push_back({deep + "\\F.TXT", 1, FILE_NORMAL});
    return files;
}

struct Fixture {
    ModelVolume volume;
    // Upper-cased full path of every file, as the lister prints it, to its size.
    std::map<std::string, std::int64_t> sizes;
};

std::string upper(std::string text) {
    sizelist::upper_path(text.data());
    return text;
}

// Built on the first call and then shared by every input in the process, so a run must leave the
// volume as it found it or later inputs start from a different state.
Fixture& fixture() {
    static Fixture* made = [] {
        auto* f = new Fixture;
        f->volume.add_drive('C', "WORK");
        f->volume.add_drive('D', "DATA");
        for (const FileEntry& file : fixture_files()) {
            f->volume.add_file(file.path.c_str(), file.size, file.attributes);
            f->sizes[upper(file.path)] = file.size;
        }
        // Named explicitly, two for their extra attributes and SUB\EMPTY because no file path
        // above mentions it.
        f->volume.add_directory("C:\\WORK\\OLD", FILE_DIRECTORY | FILE_ARCHIVED);
        f->volume.add_directory("C:\\WORK\\HIDDIR", FILE_DIRECTORY | FILE_HIDDEN);
        f->volume.add_directory("C:\\WORK\\SUB\\EMPTY");
        return f;
    }();
    return *made;
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// The full path that a printed line names on the fixture, with ".", ".." and empty
// components resolved; empty for a drive the fixture lacks.
std::string full_path(const std::string& line) {
    const char* rest = line.c_str();
    char drive = 'C';
    if (rest[0] && rest[1] == ':') {
        drive = static_cast<char>(clib::toupper(static_cast<unsigned char>(rest[0])));
        rest += 2;
    }
    // The empty string is no key in the size map, so the caller's lookup fails and the run aborts.
    if (drive != 'C' && drive != 'D')
        return "";
    std::vector<std::string> parts;
    // Without a leading separator the path starts in the drive's current directory, as set up in
    // the fixture: "D:D1.TXT" becomes "D:\DATA\D1.TXT".
    if (!is_separator(*rest))
        parts.push_back(drive == 'C' ? "WORK" : "DATA");
    for (const std::string& part : path_components(rest)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // At the root ".." stays at the root, so "C:\..\ROOT.TXT" still names "C:\ROOT.TXT".
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string path = std::string(1, drive) + ":";
    for (const std::string& part : parts)
        path += "\\" + part;
    return path;
}

void check_resolution(Fixture& f, const std::string& spec) {
    // A writable heap copy of exactly the spec and its terminator, so that the address sanitizer
    // can catch an access past either end.
    auto text = std::make_unique<char[]>(spec.size() + 1);
    std::memcpy(text.get(), spec.c_str(), spec.size() + 1);
    auto directory_part = std::make_unique<char[]>(PART_SIZE);
    auto pattern_part = std::make_unique<char[]>(PART_SIZE);
    // The filler holds no zero byte, so a terminator found afterwards must have been written by
    // resolve_spec. That is required even when it returns -1.
    std::memset(directory_part.get(), 0x5A, PART_SIZE);
    std::memset(pattern_part.get(), 0x5A, PART_SIZE);

    set_active_volume(&f.volume);
    int rc = sizelist::resolve_spec(directory_part.get(), pattern_part.get(), text.get());
    set_active_volume(nullptr);

    check(rc == 0 || rc == -1);
    check(std::memchr(directory_part.get(), 0, PART_SIZE) != nullptr);
    check(std::memchr(pattern_part.get(), 0, PART_SIZE) != nullptr);
    // A resolved directory part is never empty and ends in a backslash; the length is tested first
    // so that the index cannot wrap.
    if (rc == 0) {
        std::size_t length = std::strlen(directory_part.get());
        check(length > 0 && directory_part[length - 1] == '\\');
    }
    check(f.volume.default_drive() == DRIVE_C);
    check(f.volume.open_searches() == 0);
}

void check_listing(Fixture& f, const std::string& output) {
    check(output.size() >= 2 && output.compare(output.size() - 2, 2, "\r\n") == 0);
    std::int64_t sum = 0;
    std::size_t at = 0;
    // Only the total line ends the loop. If it is missing, the search at the end of the output
    // finds no line feed and the check aborts.
    for (;;) {
        std::size_t end = output.find('\n', at);
        // end > at keeps the carriage return within this line, so a bare line feed fails instead
        // of borrowing a byte from the line before.
        check(end != std::string::npos && end > at && output[end - 1] == '\r');
        std::string line = output.substr(at, end - 1 - at);
        at = end + 1;
        if (line.compare(0, sizeof TOTAL_PREFIX - 1, TOTAL_PREFIX) == 0) {
            // Nothing may follow the total. With no files listed, the sum stays 0 and the line
            // must still be there.
            check(at == output.size());
            check(line == TOTAL_PREFIX + std::to_string(sum));
            return;
        }
        // A file that several specs match is listed and added once for each, as the total should
        // count it.
        auto file = f.sizes.find(full_path(line));
        check(file != f.sizes.end());
        sum += file->second;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    std::vector<std::string> specs;
    const char* bytes = reinterpret_cast<const char*>(data);
    // at may equal size, so a trailing zero byte yields a last empty spec: "A" and a zero give "A"
    // and "", while "A" alone gives one spec. Empty input gives none, and the size test keeps
    // memchr off a data pointer that may be null.
    for (std::size_t at = 0; size > 0 && at <= size && specs.size() < MAX_SPECS;) {
        auto* zero = static_cast<const char*>(std::memchr(bytes + at, 0, size - at));
        std::size_t end = zero ? static_cast<std::size_t>(zero - bytes) : size;
        specs.emplace_back(bytes + at, end - at);
        at = end + 1;
    }

    for (const std::string& spec : specs)
        check_resolution(f, spec);

    // Specs that fail to resolve or match nothing are skipped silently, and the lister's status is
    // nonzero only when its output could not be written, so 0 is expected for any input.
    ListerRun run = run_lister(f.volume, specs);
    check(run.status == 0);
    check(f.volume.default_drive() == DRIVE_C);
    check(f.volume.open_searches() == 0);
    check_listing(f, run.output);
    f.volume.clear_calls();
    return 0;
}
