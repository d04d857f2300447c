/*
 * Turns the environment's drive variables into volumes and hands them to the map, going through
 * the letters from A to Z. Each value is first classified; a local one brings an open directory
 * that passes to a new host volume, while a share is opened from the value itself. A failure is
 * reported at once and the remaining letters are still tried.
 */
#include "platform/drives/environment_drives.h"

#include <cstdlib>
#include <new>
#include <unistd.h>

#include "platform/diagnostics.h"
#include "platform/drives/drive_setting.h"
#include "platform/smb/smb_drive.h"

namespace {

// Maps the drive its setting names; false when it can't, said.
bool map_drive(DriveMap& map, HostVolume& c_drive, char letter, const char* value,
               const DriveSetting& setting) {
    auto drive = static_cast<ULONG>(letter - 'A' + 1);
    DriveVariable variable(letter);
    std::unique_ptr<Volume> volume;
    DriveMap::SpecForm form = DriveMap::SpecForm::as_written;
    if (setting.kind == DriveKind::local) {
        volume.reset(new (std::nothrow) HostVolume(c_drive, drive, setting.root));
        // When the allocation fails no constructor has run, so the descriptor still belongs to
        // this function and would otherwise leak.
        if (!volume)
            close(setting.root);
    } else {
        form = DriveMap::SpecForm::without_prefix;
        char reason[512] = "";
        volume = open_smb_drive(value, reason, sizeof reason);
        // The reason is the SMB drive's own: the value may hold what must not be shown.
        if (!volume) {
            clib::error_line({variable.name, ": ", reason});
            return false;
        }
    }
    if (!volume || !map.map_drive(drive, std::move(volume), form)) {
        clib::error_line({variable.name, ": out of memory"});
        return false;
    }
    return true;
}

} // namespace

bool map_environment_drives(DriveMap& map, HostVolume& c_drive) {
    bool usable = true;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char* value = std::getenv(DriveVariable(letter).name);
        DriveSetting setting = read_drive_setting(letter, value);
        if (setting.kind == DriveKind::refused) {
            report_refusal(letter, value, setting);
            usable = false;
        } else if (setting.kind != DriveKind::unmapped) {
            // The call stands before usable, since the other order would skip mapping every later
            // drive once one had failed.
            usable = map_drive(map, c_drive, letter, value, setting) && usable;
        }
    }
    return usable;
}
