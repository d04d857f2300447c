// The drives that the environment maps, read at start-up, before anything is listed.
#pragma once

#include "platform/drives/drive_map.h"
#include "platform/host/host_volume.h"

// Maps each drive that SIZELIST_DRIVE_D to SIZELIST_DRIVE_Z name: a host directory as a drive
// of the host, sharing c_drive's read-ahead, or an SMB share. Every value that can't be used,
// and any value of SIZELIST_DRIVE_A, _B or _C, is said on standard error, one line each; false
// then.
bool map_environment_drives(DriveMap& map, HostVolume& c_drive);
