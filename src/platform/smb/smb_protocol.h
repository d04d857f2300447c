// The messages between sizelist and a connection process, over a SOCK_SEQPACKET socketpair:
// one message a packet, so that neither side parses a stream. Every request but the login and
// a listing's close is answered by one reply, in order; the parent sends one request at a time
// and waits, so the socket's buffer bounds what is in flight.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/smb/smb_connection.h"

namespace smb::protocol {

// The connection process finds its socket at this descriptor.
inline constexpr int CHANNEL_FD = 3;

// Most record bytes one reply carries: a few hundred entries, one round trip.
inline constexpr std::size_t BATCH_BYTES_MAX = 65536;

// Listings one connection process holds open at once; more end with EMFILE. A walk nests one
// for each level, and a path of 259 bytes has at most 130.
inline constexpr std::uint32_t OPEN_LISTINGS_MAX = 256;

enum class Kind : std::uint32_t {
    login = 1, // parent: Login; reply: LoginReply
    open = 2,  // parent: Open, then the path's bytes; no reply (its outcome comes with reads)
    read = 3,  // parent: Read; reply: BatchReply, then its record bytes
    close = 4, // parent: Close; no reply
};

struct Login {
    Kind kind;
    DriveTarget target;
};

struct LoginReply {
    Kind kind;
    std::int32_t error; // 0: logged in and the root is a directory; else errno
    char message[256];  // when error: why, one line
};

struct Open {
    Kind kind;
    ListingId listing;
    std::uint32_t path_length; // the path's bytes follow, at most PATH_BYTES_MAX
};
inline constexpr std::size_t PATH_BYTES_MAX = 1024;
// In place of a path's length: the path was longer, and the listing ends with ENAMETOOLONG.
inline constexpr std::uint32_t PATH_TOO_LONG = 0xFFFFFFFFu;

struct Read {
    Kind kind;
    ListingId listing;
    std::uint32_t most; // record bytes the parent takes, MIN_READ_BUFFER to BATCH_BYTES_MAX
};

struct Close {
    Kind kind;
    ListingId listing;
};

struct BatchReply {
    Kind kind;
    ListingId listing;
    std::uint32_t bytes;   // of records that follow
    std::uint32_t records; // that follow
    std::uint32_t ended;   // 1: the listing is over and closed
    std::int32_t error;    // when ended: 0, or the errno that ended it
};

} // namespace smb::protocol
