// Standard error: where the program says what it could not list. Each report is one line,
// "sizelist: " and its text, written at once and unbuffered, so that it is never held back
// behind the listing or lost with it. Any report of something passed over makes the exit
// status 1, since the total then leaves out what it names.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace clib {

// One line on standard error: "sizelist: ", the parts in order, a line feed. A control byte
// in a part is written as '?', so that no name can break the line or move the cursor.
void error_line(std::initializer_list<std::string_view> parts);

// A spec, or the current directory, that names nothing there is, written as the head and the
// tail joined: "cannot access 'SPEC': " and the reason.
void report_inaccessible(std::string_view head, std::string_view tail, int error);
inline void report_inaccessible(std::string_view spec, int error) {
    report_inaccessible(spec, {}, error);
}
// A directory whose listing can't be opened or was cut short: "cannot read directory 'PATH': ".
void report_unreadable(std::string_view directory, int error);
// An entry left out because its path, head and name joined, would pass the limit of a path.
void report_too_long(std::string_view head, std::string_view name);
// A directory, head and name joined, whose path is too long for a listing of it.
void report_unlistable(std::string_view head, std::string_view name);

// The drive prefix ("D:", at most two bytes) put before every path the reports below name,
// for a drive's volume that is given its specs without it; empty for none. Reports are made on
// the lister's thread, which sets it around each call into such a volume.
void set_report_prefix(std::string_view prefix);
// The prefix set: the bytes that the lister's paths hold before those of such a volume's specs,
// which its limits of a path count.
std::string_view report_prefix();

// Whether anything has been reported as passed over.
bool passed_over_anything();

} // namespace clib
