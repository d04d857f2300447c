// One open search of an SMB drive: the listing its records come from and the entry it yielded
// last. A walk's search (a directory listed whole under the mask that admits every entry) and
// any other differ only in what they let through; where a walk's records come from is said in
// begin_walk_source alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/read_ahead/read_ahead.h"
#include "platform/smb/smb_volume.h"

// The longest name a match reports.
inline constexpr std::size_t REPORTED_NAME_LIMIT = 255;

// Per open search: a few hundred records a read, and a walk 130 levels deep in 2 MiB.
inline constexpr std::size_t SOURCE_BUFFER = 16384;

struct SmbVolume::Source {
    smb::Connection* connection = nullptr;
    std::uint32_t generation = 0;
    smb::ListingId listing = 0;
    bool ended = true;
    // Once ended: 0, or the errno that cut the listing short or kept it from starting.
    int error = 0;
    // Whether a batch of the listing has come: until one has, a listing that its connection's
    // death ended is begun again on a fresh connection, since nothing of it was lost.
    bool received = false;
    std::size_t used = 0;
    std::size_t next = 0;
    std::size_t path_length = 0;
    char path[CCHMAXPATH];
    // A walk's listing, read ahead: its directory there; null for any other listing, read here.
    ReadAhead::Directory* walk = nullptr;
    alignas(8) unsigned char buffer[SOURCE_BUFFER];
};

// Begins listing the directory at path below the drive's root ('\' between components, at
// most PATH_CHARS bytes).
void begin_source(SmbVolume& volume, SmbVolume::Source* source, const char* path,
                  std::size_t length);
// The listing of a walk's directory, read ahead on connections of the read-ahead's own: the
// subdirectory of the innermost walk's last entry is its child there, read ahead already; any
// other directory starts a walk of its own.
void begin_walk_source(SmbVolume& volume, SmbVolume::Source* source, const char* path,
                       std::size_t length);
// The next record, false at the end, when source->error says how it ended.
bool next_record(SmbVolume& volume, SmbVolume::Source* source, const smb::Record** record);
// Ends the listing, part-way or not.
void end_source(SmbVolume& volume, SmbVolume::Source* source);

// The drive path of the first length bytes of text: its components joined by '\', "." left
// out and ".." taking the one before off (none at the root). False when it would not fit size.
bool drive_path(const char* text, std::size_t length, char* path, std::size_t size,
                std::size_t* path_length);

struct SmbVolume::Search {
    HDIR handle;
    Search* outer;
    ULONG mask;
    // Whether the search is the listing of a directory that the lister walks, below a match.
    bool below_match;
    bool every_name;
    // The errno of the first entry passed over as no name can be (one holding '\' or '/'),
    // said with the listing's own failure once it ends.
    int failure;
    // Whether the listing has given a record: until it has, a failure is its start's, which
    // the search's opener says as it sees fit.
    bool records_seen;
    // The spec's directory part: what comes before the names the search reports.
    std::size_t prefix_length;
    char prefix[CCHMAXPATH];
    // Bytes put before each entry's name: the directories between the directory part and it.
    std::size_t name_prefix_length;
    char pattern[REPORTED_NAME_LIMIT + 1];
    FILEFINDBUF3 last;
    Source source;
};

// The next entry that the pattern and the mask let through, into the search's last entry. A
// listing cut short after its first record is said once it ends, and so is an entry that the lister
// can't reach for the path limit, or whose name is longer than a match can report.
bool advance(SmbVolume& volume, SmbVolume::Search* search);
