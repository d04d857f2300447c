/*
 * Classifies the value of a drive's variable and words the refusal when it can't be used. The
 * checks run in a fixed order, letter first, then emptiness, then form, and only an absolute path
 * touches the file system, by being opened. A refused setting carries its reason, and an errno
 * where the open failed, on to the report.
 */
#include "platform/drives/drive_setting.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>

#include "platform/diagnostics.h"

namespace {

// The scheme of a URL is read without regard to case, as URLs' are.
bool is_smb_url(const char* value) {
    const char scheme[] = "smb://";
    // The bound leaves out the scheme's terminator. A value shorter than the scheme differs at its
    // own NUL, so nothing past its end is read.
    for (std::size_t i = 0; i + 1 < sizeof scheme; ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

DriveSetting refused(DriveRefusal why, int error = 0) {
    return DriveSetting{DriveKind::refused, why, -1, error};
}

} // namespace

DriveSetting read_drive_setting(char letter, const char* value) {
    if (!value)
        return {};
    // The letter is judged before the value, so even an empty value for A:, B: or C: is refused
    // for its letter. Letters must be upper case.
    if (letter == 'A' || letter == 'B')
        return refused(DriveRefusal::no_such_drive);
    if (letter == 'C')
        return refused(DriveRefusal::host_root);
    if (!*value)
        return refused(DriveRefusal::empty);
    if (is_smb_url(value))
        return DriveSetting{DriveKind::smb};
    if (value[0] != '/')
        return refused(DriveRefusal::not_a_root);
    // Opened now and kept, so that the drive is the directory that was checked.
    int root = open(value, O_PATH | O_DIRECTORY | O_CLOEXEC);
    // O_DIRECTORY makes the open fail for anything but a directory, and errno is taken before
    // another call can change it.
    if (root < 0)
        return refused(DriveRefusal::unusable_directory, errno);
    return DriveSetting{DriveKind::local, DriveRefusal::none, root};
}

void report_refusal(char letter, const char* value, const DriveSetting& setting) {
    DriveVariable variable(letter);
    std::string_view shown = value ? value : "";
    switch (setting.refusal) {
    case DriveRefusal::no_such_drive:
        clib::error_line({variable.name, ": drives A: and B: can't be mapped; map D: to Z:"});
        break;
    case DriveRefusal::host_root:
        clib::error_line(
            {variable.name, ": C: is the host's root and can't be mapped; map D: to Z:"});
        break;
    case DriveRefusal::empty:
        clib::error_line({variable.name, " is empty: give an absolute directory or an smb:// URL"});
        break;
    case DriveRefusal::not_a_root:
        clib::error_line(
            {variable.name, ": '", shown, "' is neither an absolute directory nor an smb:// URL"});
        break;
    case DriveRefusal::unusable_directory:
        clib::error_line({variable.name, ": '", shown, "': ", std::strerror(setting.error)});
        break;
    case DriveRefusal::none:
        break;
    }
}
