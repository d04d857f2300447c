// SMB drives in a build without libsmbclient: every URL is refused, saying why.
#include <cstdio>

#include "platform/smb/smb_drive.h"

std::unique_ptr<Volume> open_smb_drive(const char*, char* reason, std::size_t reason_size) {
    std::snprintf(reason, reason_size, "this sizelist was built without SMB drives");
    return nullptr;
}

bool smb_drives_built() {
    return false;
}
