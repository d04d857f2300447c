#include "platform/host/host_listing.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

bool next_entry(Listing* listing, ListingEntry* entry) {
    constexpr std::size_t header = offsetof(dirent64, d_name);
    if (listing->next >= listing->used) {
        ssize_t got = getdents64(listing->fd, listing->buffer, listing->capacity);
        if (got <= 0) {
            if (got < 0)
                listing->error = errno;
            return false;
        }
        listing->used = static_cast<std::size_t>(got);
        listing->next = 0;
    }
    const char* record = listing->buffer + listing->next;
    unsigned short length;
    std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
    if (length <= header || length > listing->used - listing->next) {
        listing->error = EIO;
        return false;
    }
    listing->next += length;
    entry->type = static_cast<unsigned char>(record[offsetof(dirent64, d_type)]);
    entry->name = record + header;
    return true;
}

bool status_of(int directory, const char* name, bool* is_directory, std::int64_t* size,
               bool follow) {
    struct ::stat status;
    if (fstatat(directory, name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    *is_directory = S_ISDIR(status.st_mode);
    *size = *is_directory ? 0 : status.st_size;
    return true;
}
