#include "platform/diagnostics.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/volume.h"

namespace clib {

namespace {

bool passed_over = false;

char prefix_bytes[2];
std::string_view path_prefix;

// Writes the whole text, however many writes that takes; a failure loses the line, as nothing
// is left to report it on.
void write_all(const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(2, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// The reason as the system words it; 0 stands for an entry that isn't there.
std::string_view reason(int error) {
    return std::strerror(error != 0 ? error : ENOENT);
}

} // namespace

void error_line(std::initializer_list<std::string_view> parts) {
    // Long enough for two full paths and a reason; a longer line goes out in pieces.
    char line[1024];
    std::size_t used = 0;
    auto put = [&](char c) {
        if (used == sizeof line) {
            write_all(line, used);
            used = 0;
        }
        line[used++] = c;
    };
    for (char c : std::string_view("sizelist: "))
        put(c);
    for (std::string_view part : parts)
        for (char c : part)
            put(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    put('\n');
    write_all(line, used);
}

void report_inaccessible(std::string_view head, std::string_view tail, int error) {
    passed_over = true;
    error_line({"cannot access '", path_prefix, head, tail, "': ", reason(error)});
}

void report_unreadable(std::string_view directory, int error) {
    passed_over = true;
    error_line({"cannot read directory '", path_prefix, directory, "': ", reason(error)});
}

static_assert(PATH_CHARS == 259 && LISTABLE_PATH_LIMIT == 256, "the texts below name the limits");

void report_too_long(std::string_view head, std::string_view name) {
    passed_over = true;
    error_line({"'", path_prefix, head, name, "' left out: its path would pass 259 bytes"});
}

void report_unlistable(std::string_view head, std::string_view name) {
    passed_over = true;
    error_line({"cannot read directory '", path_prefix, head, name,
                "': its path passes 255 bytes, the most a listing allows"});
}

void set_report_prefix(std::string_view prefix) {
    std::size_t length = prefix.size() < sizeof prefix_bytes ? prefix.size() : sizeof prefix_bytes;
    prefix.copy(prefix_bytes, length);
    path_prefix = std::string_view(prefix_bytes, length);
}

std::string_view report_prefix() {
    return path_prefix;
}

bool passed_over_anything() {
    return passed_over;
}

} // namespace clib
