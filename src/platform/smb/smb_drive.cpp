/*
 * Opens a drive in three steps, each of which can refuse with a reason: the URL is parsed, the
 * login is read, and a connection is started and handed to the new volume.
 */
#include "platform/smb/smb_drive.h"

#include <cstdio>
#include <cstring>

#include "platform/smb/smb_connection.h"
#include "platform/smb/smb_credentials.h"
#include "platform/smb/smb_url.h"
#include "platform/smb/smb_volume.h"

std::unique_ptr<Volume> open_smb_drive(const char* url, char* reason, std::size_t reason_size) {
    auto target = std::make_unique<smb::DriveTarget>();
    if (!smb::parse_drive_url(url, target->root_url, sizeof target->root_url, reason,
                              reason_size) ||
        !smb::read_credentials(target.get(), reason, reason_size))
        return nullptr;
    smb::Error error;
    std::unique_ptr<smb::Connection> connection = smb::Connection::start(*target, &error);
    std::unique_ptr<Volume> volume;
    if (connection)
        volume = std::make_unique<SmbVolume>(*target, std::move(connection));
    else
        std::snprintf(reason, reason_size, "%s", error.message);
    // Reached whether or not the connection started, and placed after the last use of the target
    // here.
    explicit_bzero(target.get(), sizeof *target);
    return volume;
}

bool smb_drives_built() {
    return true;
}
