// One chunk of a directory's listing: the records of one or more getdents64 reads, kept in the
// kernel's layout so that names need no copy. Each record's header, once read, is rewritten in
// place with what the walk needs (see the offsets below); the statuses of a chunk are read in
// ranges of records, so that several threads can share a large chunk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/read_ahead/read_ahead.h"
#include "platform/read_ahead/tuning.h"

namespace listing {

using read_ahead::CHUNK_BYTES;
using read_ahead::RANGE_RECORDS;
// The smallest record is 24 bytes, so a full chunk has fewer ranges than this.
constexpr unsigned MAX_RANGES = CHUNK_BYTES / 24 / RANGE_RECORDS + 1;

// A rewritten record: the size, the directory that was opened for it (if any), the record's
// length as the kernel gave it, its kind, and the name with its terminator.
constexpr std::size_t SIZE_AT = 0;
constexpr std::size_t CHILD_AT = 8;
constexpr std::size_t LENGTH_AT = 16;
constexpr std::size_t KIND_AT = 18;
constexpr std::size_t NAME_AT = 19;

// The least room a read needs: the kernel refuses one without room for the longest record, and
// read_records stops short of twice that.
constexpr std::size_t LEAST_CHUNK_BYTES = 2 * ((NAME_AT + 256 + 7) / 8 * 8);

enum Kind : unsigned char {
    KIND_UNREAD = 0,    // its status is still to be read
    KIND_GONE = 1,      // its status could not be read: passed over (the size holds why)
    KIND_FILE = 2,      // anything but a directory, links included
    KIND_DIRECTORY = 3, // a directory, size 0
    KIND_ENTERED = 4,   // flag on KIND_DIRECTORY: the walk will enter it
};

struct Ranges {
    unsigned count;
    std::uint32_t start[MAX_RANGES + 1];
};

using Enters = ReadAhead::Enters;

// Reads records of the open directory into buffer (of at least LEAST_CHUNK_BYTES) until it is
// nearly full or the listing ends; *ended when the listing has ended or a read failed, and then
// *error is why it failed (EIO for records the kernel gave malformed), or 0 at the end. Returns
// the bytes of whole records.
std::size_t read_records(int fd, char* buffer, std::size_t capacity, bool* ended, int* error);

// Rewrites the headers of the records just read and cuts them into status ranges. The buffer is
// 8-byte aligned, as the kernel's records are.
void prepare_records(char* records, std::size_t used, Ranges* ranges);

// Reads the status of each record of [from, to) that needs one, relative to the directory. A
// record whose status can't be read is KIND_GONE, with the errno in place of its size, or 0 when
// the entry has gone (ENOENT).
void read_statuses(int fd, char* records, std::uint32_t from, std::uint32_t to);

// Marks the subdirectories the walk will enter; returns how many there are.
unsigned mark_entered(char* records, std::size_t used, Enters enters, std::size_t parent_length);

inline std::uint16_t record_length(const char* record) {
    std::uint16_t length;
    std::memcpy(&length, record + LENGTH_AT, sizeof length);
    return length;
}

inline unsigned char record_kind(const char* record) {
    return static_cast<unsigned char>(record[KIND_AT]);
}

inline std::int64_t record_size(const char* record) {
    std::int64_t size;
    std::memcpy(&size, record + SIZE_AT, sizeof size);
    return size;
}

// Why the status of a KIND_GONE record could not be read: 0 when it has gone.
inline int record_error(const char* record) {
    return static_cast<int>(record_size(record));
}

inline const char* record_name(const char* record) {
    return record + NAME_AT;
}

// A path source's record holds the entry's DOS attributes after the name's terminator.
inline unsigned char record_attributes(const char* record, std::size_t name_length) {
    return static_cast<unsigned char>(record[NAME_AT + name_length + 1]);
}

// The directory opened for the record; set once the record is prepared.
inline std::atomic<void*>& record_child(char* record) {
    return *reinterpret_cast<std::atomic<void*>*>(record + CHILD_AT);
}

} // namespace listing
