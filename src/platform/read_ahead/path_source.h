// Where a ReadAhead's listings come from when they are not the host's directories: a source
// that reaches a directory by its path from the drive's root, through connections that each
// serve one thread (an SMB share, whose client library can't be shared by threads). Its
// records carry each entry's size and DOS attributes, so there are no statuses to read, and
// there are no descriptors: a listing in progress is bound to the connection that began it
// until it is ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace read_ahead {

// One thread's connection: it lists one directory at a time, and only that thread uses it.
class PathConnection {
  public:
    virtual ~PathConnection() = default;
    // Begins the listing of the directory at path ('/' between names, "" for the drive's root),
    // ending any listing begun before: 0, or why it can't be listed (ENOENT when it has gone).
    virtual int begin(const char* path) = 0;
    // Puts the listing's next records into buffer (capacity bytes, at least LEAST_RECORDS_BYTES)
    // with put_record, as many as fit and at least one; returns the bytes used. *ended once the
    // listing has ended or failed, with *error 0 at its end, else why it failed.
    virtual std::size_t read(char* buffer, std::size_t capacity, bool* ended, int* error) = 0;
    // Whether the connection itself is gone (its process, or the server): a failure of begin or
    // read that says nothing of the directory, and nothing more can be done on it.
    virtual bool lost() const = 0;
};

class PathSource {
  public:
    virtual ~PathSource() = default;
    // A connection for the calling thread; null when none can be had.
    virtual std::unique_ptr<PathConnection> connect() = 0;
};

// DOS attributes as a source gives them (the directory bit aside, which put_record is told).
constexpr unsigned char ENTRY_READONLY = 0x01;
constexpr unsigned char ENTRY_HIDDEN = 0x02;
constexpr unsigned char ENTRY_SYSTEM = 0x04;
constexpr unsigned char ENTRY_ARCHIVED = 0x20;

// Room for the longest record, which a read must always have.
constexpr std::size_t LEAST_RECORDS_BYTES = 288;

// The bytes the record of a name of this length takes.
std::size_t record_bytes(std::size_t name_length);
// Puts the record of one entry at buffer (record_bytes(name_length) bytes; the buffer and each
// record are 8-byte aligned). The name is 1 to 255 bytes, without a NUL; a directory's size is
// taken as 0.
void put_record(char* buffer, const char* name, std::size_t name_length, std::int64_t size,
                bool is_directory, unsigned char attributes);
// Puts the record of an entry that the source can't give (record_bytes(1) bytes): the walk passes
// over it, and failure() says `error` for its directory.
void put_passed_over(char* buffer, int error);

} // namespace read_ahead
