// The connection process's one libsmbclient context: logged in once, it opens the drive's
// directories by their paths below its root and reads their entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/smb/smb_connection.h"

namespace smb {

class ShareSession {
  public:
    ShareSession() = default;
    ~ShareSession();
    ShareSession(const ShareSession&) = delete;
    ShareSession& operator=(const ShareSession&) = delete;

    // Logs in to the target's server and opens its root, to see that it is a directory there.
    // 0, or the errno, with the reason in message (size bytes).
    int log_in(const DriveTarget& target, char* message, std::size_t size);

    struct Directory;
    // Opens the directory at path (components separated by '\' or '/') below the root; null
    // with errno set when it can't be.
    Directory* open(const char* path, std::size_t length);
    // The next entry: false at its end. The name stays valid until the directory is closed.
    bool next(Directory* directory, const char** name, std::int64_t* size,
              std::uint32_t* attributes);
    void close(Directory* directory);

  private:
    struct Context;
    Context* context = nullptr;
};

} // namespace smb
