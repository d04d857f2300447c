// What the variable SIZELIST_DRIVE_X of the environment makes of drive X: an absolute path
// names a host directory as the drive's root, an smb:// URL a share (or a directory in one);
// anything else is refused, and so is a mapping of A:, B: or C:, which the host's root is.
#pragma once

enum class DriveKind { unmapped, local, smb, refused };

enum class DriveRefusal {
    none,
    // A: and B:: drives are D: to Z:.
    no_such_drive,
    // C: is the host's root.
    host_root,
    empty,
    // Neither an absolute path nor an smb:// URL.
    not_a_root,
    // An absolute path that can't be opened as a directory; error says why.
    unusable_directory,
};

struct DriveSetting {
    DriveKind kind = DriveKind::unmapped;
    DriveRefusal refusal = DriveRefusal::none;
    // local: the directory, open as a path (O_PATH), the caller's to close.
    int root = -1;
    // unusable_directory: the errno of its open.
    int error = 0;
};

// The name of the variable that maps drive letter (A to Z): SIZELIST_DRIVE_ and the letter.
struct DriveVariable {
    explicit DriveVariable(char letter) { name[sizeof name - 2] = letter; }
    char name[17] = "SIZELIST_DRIVE_?";
};

// The setting of drive letter (A to Z) for the variable's value, null when it is not set.
DriveSetting read_drive_setting(char letter, const char* value);

// One line on standard error: the variable of drive letter, and why its value is refused.
void report_refusal(char letter, const char* value, const DriveSetting& setting);
