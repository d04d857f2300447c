// An SMB drive as the read-ahead's source of listings: each thread that reads ahead starts a
// connection of its own (a process, see smb_connection.h) and lists the drive's directories by
// their paths from its root through it.
#pragma once

#include <atomic>
#include <memory>

#include "platform/read_ahead/path_source.h"
#include "platform/smb/smb_connection.h"

class SmbPathSource : public read_ahead::PathSource {
  public:
    // The target is the volume's, and outlives the source.
    explicit SmbPathSource(const smb::DriveTarget& target) : target(target) {}

    // A fresh connection process, logged in; null, with errno, when none can be had. Once the
    // server could not be reached or refused the login, it is not asked again: a server that is
    // gone costs one wait, not one for each directory left. Any thread may call it.
    std::unique_ptr<read_ahead::PathConnection> connect() override;

  private:
    const smb::DriveTarget& target;
    std::atomic<int> refused{0}; // why the server turned a connection away
};
