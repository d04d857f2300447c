// One connection to an SMB share: a process of its own (sizelist-smb) that holds one
// libsmbclient context, logged in once, and lists directories of the drive for its parent.
//
// libsmbclient can't be used from several threads of one process, and has no static library
// for the statically linked program, so every connection is a separate process, started with
// posix_spawn and spoken to over a socketpair. Credentials go over that socket, never in the
// process's arguments or environment. The process ends when the socket's other end closes or
// its parent dies (PR_SET_PDEATHSIG), so it never outlives the program.
//
// Threads: a Connection is used by one thread at a time (the read-ahead gives each worker and
// the walker a connection of its own); distinct connections need no locking between them. The
// process gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG is the thread's),
// so a connection is started on a thread that outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace smb {

// What every connection of one drive starts from: the drive's root on its server and how to
// log in. Made once for a drive (see smb_drive.h); connections copy what they need from it.
struct DriveTarget {
    // smb://HOST[:PORT]/SHARE[/PATH], without a closing '/' and without user or password.
    char root_url[1024];
    // From the file SIZELIST_SMB_AUTH names; empty username: libsmbclient's default login
    // (guest, or a Kerberos ticket). The password never leaves this struct but over the socket.
    char username[256];
    char password[256];
    char domain[256];
};

// Why something could not be done: one line, no newline, never a password. Empty: no error.
struct Error {
    char message[256] = {};
    // The errno behind it, for what reports a listing that could not be had; 0 with no error.
    int code = 0;
    explicit operator bool() const { return message[0] != 0; }
};

// One entry of a listing as read into the caller's buffer: records follow one another, each
// starting at a multiple of 8 bytes (record_size says where the next begins).
struct Record {
    std::int64_t size;         // bytes, as the server reports them; 0 for a directory
    std::uint32_t attributes;  // FILE_READONLY, FILE_HIDDEN, FILE_SYSTEM, FILE_DIRECTORY,
                               // FILE_ARCHIVED (doscalls.h), as the server reports them
    std::uint16_t name_length; // bytes of name, 1 to NAME_BYTES_MAX
    char name[2];              // name_length bytes of UTF-8 as the server gives them, a NUL
};

// The longest name a server can give: 255 UTF-16 units, each at most 3 bytes of UTF-8 (a
// 4-byte character takes two units).
inline constexpr std::size_t NAME_BYTES_MAX = 765;

// Bytes the record takes, its padding to the next record included.
inline std::size_t record_size(const Record& record) {
    return (offsetof(Record, name) + record.name_length + 1 + 7) & ~std::size_t{7};
}

// A buffer given to read() holds at least one record of any name.
inline constexpr std::size_t MIN_READ_BUFFER =
    (offsetof(Record, name) + NAME_BYTES_MAX + 1 + 7) & ~std::size_t{7};

// A listing open on a connection; several may be open at once on one connection (a walk
// nests them), each read in its own order.
using ListingId = std::uint32_t;

// What one read() gave.
struct Batch {
    std::size_t bytes = 0;   // of records written to the buffer
    std::size_t records = 0; // written to the buffer
    bool ended = false;      // the listing has no more records; it is closed
    // When ended: 0 when the listing was complete, else the errno that cut it short or kept it
    // from starting (ENOENT, ENOTDIR, EACCES, a connection's ECONNRESET...). When the
    // connection has died, every read of every listing ends with ECONNRESET, and so does every
    // later begin.
    int error = 0;
};

class Connection {
  public:
    // Spawns a connection process for the drive and logs in; null with the reason when the
    // process can't be started, the server can't be reached, the login is refused or the
    // drive's root is no directory there. Blocks until the login's outcome is known.
    static std::unique_ptr<Connection> start(const DriveTarget& target, Error* error);
    // Ends the process (closes the socket, reaps it).
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts listing the directory at path (length bytes, components separated by '\' or
    // '/', empty ones ignored; "" is the drive's root), relative to the drive's root; a path of
    // more than 1024 bytes ends with ENAMETOOLONG. Never
    // fails here: a listing that can't be had ends, on its first read, with its errno.
    ListingId begin(const char* path, std::size_t length);
    // The listing's next records, in the server's order, at least one unless it ends, into
    // buffer (capacity bytes, at least MIN_READ_BUFFER, 8-aligned). Blocks until the
    // connection process answers. The records of "." and ".." are given as the server gives
    // them. After an ended batch the id is no longer valid.
    Batch read(ListingId listing, void* buffer, std::size_t capacity);
    // Ends a listing that has not ended, part-way; the connection's other listings go on.
    void abandon(ListingId listing);

    // Whether the connection process has died or stopped answering as it must; nothing more is
    // read through it. A caller that wants to go on starts a new Connection.
    bool broken() const;
    // The connection process, for tests that end it.
    pid_t process() const;

    struct Channel;

  private:
    explicit Connection(std::unique_ptr<Channel> channel);
    std::unique_ptr<Channel> channel;
};

// The connection program is looked for next to this program's executable (the build tree),
// then where it is installed (libexec/sizelist/sizelist-smb, relative to the executable's bin/
// and then as configured). A test whose executable lives elsewhere names it here before the
// first start.
void set_helper_path(const char* path);

} // namespace smb
