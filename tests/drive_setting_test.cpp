// What a SIZELIST_DRIVE_X value makes of drive X:, on a real tree: a table of values and
// outcomes.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/drives/drive_setting.h"
#include "support/host_tree.h"

namespace {

// Adds nothing to the host tree fixture, whose dir, file, link and root the test below uses; the
// class gives the suite its own name.
class DriveSettingTest : public HostTreeTest {};

TEST_F(DriveSettingTest, EachValueIsADriveOrARefusal) {
    dir("data");
    file("data/file.txt", 3);
    // The target comes first and the link's name second: to-data leads to a directory and is
    // accepted, to-file leads to a file and gives ENOTDIR, and dangling leads nowhere and gives
    // ENOENT.
    link("data", "to-data");
    link("data/file.txt", "to-file");
    link("nowhere", "dangling");
    struct Case {
        char letter;
        const char* value; // null: not set; with "@" first: the tree's root and the rest
        DriveKind kind;
        DriveRefusal refusal;
        // An errno value, nonzero only in the rows refused as unusable_directory; a value refused
        // for its form or its letter expects 0.
        int error;
    };
    // The rows also fix the order of the checks. C: with no value is unmapped, so an unset value
    // settles the matter before the letter does; B: with an empty value is no_such_drive rather
    // than empty, so the letter is judged before the text.
    const Case cases[] = {
        {'D', nullptr, DriveKind::unmapped, DriveRefusal::none, 0},
        {'Z', nullptr, DriveKind::unmapped, DriveRefusal::none, 0},
        {'D', "@/data", DriveKind::local, DriveRefusal::none, 0},
        {'Z', "@/data/", DriveKind::local, DriveRefusal::none, 0},
        {'D', "@/to-data", DriveKind::local, DriveRefusal::none, 0},
        {'D', "@//data/../data", DriveKind::local, DriveRefusal::none, 0},
        {'D', "/", DriveKind::local, DriveRefusal::none, 0},
        {'D', "@/none", DriveKind::refused, DriveRefusal::unusable_directory, ENOENT},
        {'D', "@/none/data", DriveKind::refused, DriveRefusal::unusable_directory, ENOENT},
        {'D', "@/dangling", DriveKind::refused, DriveRefusal::unusable_directory, ENOENT},
        {'D', "@/data/file.txt", DriveKind::refused, DriveRefusal::unusable_directory, ENOTDIR},
        {'D', "@/to-file", DriveKind::refused, DriveRefusal::unusable_directory, ENOTDIR},
        {'D', "@/data/file.txt/x", DriveKind::refused, DriveRefusal::unusable_directory, ENOTDIR},
        {'D', "", DriveKind::refused, DriveRefusal::empty, 0},
        {'D', "data", DriveKind::refused, DriveRefusal::not_a_root, 0},
        {'D', "./data", DriveKind::refused, DriveRefusal::not_a_root, 0},
        {'D', "~/data", DriveKind::refused, DriveRefusal::not_a_root, 0},
        {'D', " /data", DriveKind::refused, DriveRefusal::not_a_root, 0},
        {'D', "C:\\DATA", DriveKind::refused, DriveRefusal::not_a_root, 0},
        {'D', "file:///data", DriveKind::refused, DriveRefusal::not_a_root, 0},
        {'D', "smb:/host/share", DriveKind::refused, DriveRefusal::not_a_root, 0},
        {'D', "smb:", DriveKind::refused, DriveRefusal::not_a_root, 0},
        // What follows the scheme is for the SMB drive to judge.
        {'S', "smb://host/share", DriveKind::smb, DriveRefusal::none, 0},
        {'S', "SMB://HOST:445/SHARE/DIR", DriveKind::smb, DriveRefusal::none, 0},
        {'S', "smb://", DriveKind::smb, DriveRefusal::none, 0},
        // A:, B: and C: are refused whatever they would name.
        {'A', "@/data", DriveKind::refused, DriveRefusal::no_such_drive, 0},
        {'B', "", DriveKind::refused, DriveRefusal::no_such_drive, 0},
        {'C', "@/data", DriveKind::refused, DriveRefusal::host_root, 0},
        {'C', "/", DriveKind::refused, DriveRefusal::host_root, 0},
        {'C', "smb://host/share", DriveKind::refused, DriveRefusal::host_root, 0},
        {'C', nullptr, DriveKind::unmapped, DriveRefusal::none, 0},
    };
    for (const Case& c : cases) {
        // Lives for the whole pass because both the setting and the later stat read its
        // characters. With a root of /tmp/t, "@/data" becomes "/tmp/t/data".
        std::string value;
        if (c.value)
            value = c.value[0] == '@' ? root + (c.value + 1) : c.value;
        std::string context = std::string(1, c.letter) + "=" + (c.value ? value : "(unset)");
        // Null has to be passed on as null: an empty string in its place would turn the unmapped
        // rows for D: into refusals.
        DriveSetting setting = read_drive_setting(c.letter, c.value ? value.c_str() : nullptr);
        EXPECT_EQ(setting.kind, c.kind) << context;
        EXPECT_EQ(setting.refusal, c.refusal) << context;
        EXPECT_EQ(setting.error, c.error) << context;
        // A descriptor comes back exactly when the drive is local, so a refusal or an SMB drive
        // leaves the caller nothing to close.
        EXPECT_EQ(setting.root >= 0, c.kind == DriveKind::local) << context;
        // Asks the descriptor and not the kind, so that one returned with an unexpected kind is
        // still examined and closed.
        if (setting.root >= 0) {
            // The directory that was checked, held open.
            struct stat held, named;
            ASSERT_EQ(fstat(setting.root, &held), 0) << context;
            // stat follows links, so for to-data both sides are the inode of data itself.
            ASSERT_EQ(stat(value.c_str(), &named), 0) << context;
            EXPECT_TRUE(S_ISDIR(held.st_mode)) << context;
            EXPECT_EQ(held.st_ino, named.st_ino) << context;
            // The descriptor belongs to the caller once the setting is returned.
            close(setting.root);
        }
    }
}

} // namespace
