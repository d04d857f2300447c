/*
 * Fills a buffer with directory records and turns them, in place, into the layout the walk uses.
 * For a descriptor, read_records comes first, then prepare_records, then read_statuses for the
 * ranges; mark_entered comes after those, as it passes over records whose kind is still unread.
 * For a path source, put_record writes the finished layout directly, so no status is left to read.
 * The loops step by each record's own length, which the rewriting leaves alone.
 */
#include "platform/read_ahead/listing_chunk.h"
#include "platform/read_ahead/path_source.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace listing {

namespace {

constexpr std::size_t HEADER = offsetof(dirent64, d_name);
// A read needs room for the longest record, or the kernel refuses it.
constexpr std::size_t LONGEST_RECORD = (HEADER + 256 + 7) / 8 * 8;
// LONGEST_RECORD is 280: 19 bytes of header and 256 of name, rounded up to a multiple of 8. The
// least chunk is thus 560.
static_assert(LEAST_CHUNK_BYTES == 2 * LONGEST_RECORD);

static_assert(HEADER == NAME_AT && offsetof(dirent64, d_reclen) == LENGTH_AT &&
              offsetof(dirent64, d_type) == KIND_AT);
static_assert(sizeof(std::atomic<void*>) == 8 && std::atomic<void*>::is_always_lock_free);
// A path source's longest record, and the least room a chunk's read has, hold its longest name.
static_assert((NAME_AT + 255 + 2 + 7) / 8 * 8 <= read_ahead::LEAST_RECORDS_BYTES &&
              read_ahead::LEAST_RECORDS_BYTES <= LEAST_CHUNK_BYTES);

void set_kind(char* record, unsigned char kind) {
    record[KIND_AT] = static_cast<char>(kind);
}

void set_size(char* record, std::int64_t size) {
    std::memcpy(record + SIZE_AT, &size, sizeof size);
}

} // namespace

std::size_t read_records(int fd, char* buffer, std::size_t capacity, bool* ended, int* error) {
    std::size_t used = 0;
    *ended = false;
    *error = 0;
    // A read refused for want of room would look like a failure and end the listing early, so the
    // loop stops while room is ample; *ended then stays false, as more may follow.
    while (capacity - used >= 2 * LONGEST_RECORD) {
        ssize_t got = getdents64(fd, buffer + used, capacity - used);
        if (got <= 0) {
            *ended = true;
            *error = got < 0 ? errno : 0;
            break;
        }
        // Keep whole, well-formed records only; a malformed one ends the listing there.
        std::size_t end = used + static_cast<std::size_t>(got);
        std::size_t at = used;
        while (at < end) {
            // A length of 0 would never advance, one too long would leave the buffer, and a name
            // without a terminator would send strlen past its record. The later loops rely on
            // these checks and don't repeat them.
            std::uint16_t length = record_length(buffer + at);
            if (length <= HEADER || length > end - at || length % 8 != 0 ||
                !std::memchr(buffer + at + HEADER, 0, length - HEADER)) {
                *ended = true;
                *error = EIO;
                return at;
            }
            at += length;
        }
        used = end;
    }
    return used;
}

void prepare_records(char* records, std::size_t used, Ranges* ranges) {
    unsigned count = 0;
    ranges->count = 0;
    for (std::size_t at = 0; at < used; at += record_length(records + at)) {
        if (count++ % RANGE_RECORDS == 0)
            ranges->start[ranges->count++] = static_cast<std::uint32_t>(at);
        char* record = records + at;
        // Taken before set_kind overwrites the same byte. Only DT_DIR spares the status read;
        // DT_UNKNOWN needs it to be told apart.
        bool directory = static_cast<unsigned char>(record[KIND_AT]) == DT_DIR;
        set_size(record, 0);
        new (record + CHILD_AT) std::atomic<void*>(nullptr);
        set_kind(record, directory ? KIND_DIRECTORY : KIND_UNREAD);
    }
    // Range i runs from start[i] to start[i + 1], so the last one needs this closing entry.
    ranges->start[ranges->count] = static_cast<std::uint32_t>(used);
}

void read_statuses(int fd, char* records, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t at = from; at < to; at += record_length(records + at)) {
        char* record = records + at;
        if (record_kind(record) != KIND_UNREAD)
            continue;
        struct ::stat status;
        // A link is judged as itself, so one that points to a directory becomes KIND_FILE and is
        // not entered.
        if (fstatat(fd, record_name(record), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            set_size(record, errno == ENOENT ? 0 : errno);
            set_kind(record, KIND_GONE);
        } else if (S_ISDIR(status.st_mode)) {
            // The size stays the 0 that prepare_records wrote.
            set_kind(record, KIND_DIRECTORY);
        } else {
            set_size(record, status.st_size);
            set_kind(record, KIND_FILE);
        }
    }
}

} // namespace listing

namespace read_ahead {

std::size_t record_bytes(std::size_t name_length) {
    // The 2 is for the terminator and the attributes byte: a name of 1 byte needs 22 and takes 24,
    // one of 5 needs 26 and takes 32.
    return (listing::NAME_AT + name_length + 2 + 7) / 8 * 8;
}

void put_record(char* buffer, const char* name, std::size_t name_length, std::int64_t size,
                bool is_directory, unsigned char attributes) {
    std::size_t bytes = record_bytes(name_length);
    // This must come first: in a 24-byte record the last eight bytes also hold the length, kind
    // and name written below.
    std::memset(buffer + bytes - 8, 0, 8); // the padding
    listing::set_size(buffer, is_directory ? 0 : size);
    new (buffer + listing::CHILD_AT) std::atomic<void*>(nullptr);
    auto length = static_cast<std::uint16_t>(bytes);
    std::memcpy(buffer + listing::LENGTH_AT, &length, sizeof length);
    listing::set_kind(buffer, is_directory ? listing::KIND_DIRECTORY : listing::KIND_FILE);
    std::memcpy(buffer + listing::NAME_AT, name, name_length);
    buffer[listing::NAME_AT + name_length] = 0;
    buffer[listing::NAME_AT + name_length + 1] = static_cast<char>(attributes);
}

void put_passed_over(char* buffer, int error) {
    put_record(buffer, "?", 1, 0, false, 0);
    // These replace the size and KIND_FILE that put_record has just written.
    listing::set_size(buffer, error);
    listing::set_kind(buffer, listing::KIND_GONE);
}

} // namespace read_ahead

namespace listing {

unsigned mark_entered(char* records, std::size_t used, Enters enters, std::size_t parent_length) {
    unsigned entered = 0;
    for (std::size_t at = 0; at < used; at += record_length(records + at)) {
        char* record = records + at;
        const char* name = record_name(record);
        if (record_kind(record) == KIND_DIRECTORY &&
            enters(name, std::strlen(name), parent_length)) {
            // The kind becomes 7 and no longer equals KIND_DIRECTORY, so a second call would count
            // none of these again.
            set_kind(record, KIND_DIRECTORY | KIND_ENTERED);
            ++entered;
        }
    }
    return entered;
}

} // namespace listing
