// Reading one host directory: its entries as getdents64 gives them, and the status of one.
#pragma once

#include <cstddef>
#include <cstdint>

// A directory open for reading and the buffer its entries are read into, a chunk at a time.
struct Listing {
    int fd;
    char* buffer;
    std::size_t capacity;
    std::size_t used = 0;
    std::size_t next = 0;
    // The errno of a read that failed, which ended the listing early; 0 otherwise.
    int error = 0;
};

struct ListingEntry {
    const char* name;
    unsigned char type; // DT_DIR, DT_REG, ... or DT_UNKNOWN where the file system doesn't say
};

// The next entry of the listing, . and .. included; false at the end and on a read failure
// (which the listing's error then holds).
// The name stays valid until the next call.
bool next_entry(Listing* listing, ListingEntry* entry);

// Status of the entry spelled exactly so in the directory, of a link itself unless follow:
// false when it can't be read. A directory has size 0.
bool status_of(int directory, const char* name, bool* is_directory, std::int64_t* size,
               bool follow = false);
