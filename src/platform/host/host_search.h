// One open search of the host volume: the directory it lists, where its entries come from (the
// read-ahead, or a listing of its own), and the entry it yielded last.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/host/host_listing.h"
#include "platform/host/host_path.h"
#include "platform/host/host_volume.h"

// Per open search: big enough for a few hundred entries a read, small enough that a walk
// a hundred levels deep stays within a few MiB.
inline constexpr std::size_t LISTING_BUFFER = 16384;

struct HostVolume::Search {
    HDIR handle;
    Search* outer;
    ULONG mask;
    // A walk's listing comes from the read-ahead, and so does that of a search for every name
    // straight in a directory, whose matches the lister then walks; any other search reads
    // its own listing. A walk has no descriptor in its listing: it reads no attributes.
    ReadAhead::Directory* walk;
    Listing listing;
    bool every_name;
    // Whether the search is the listing of a directory that the lister walks, below a match.
    bool below_match;
    // The errno of the first status that couldn't be read but for its entry having gone; said
    // once the listing ends.
    int failure;
    // The spec's directory part: what comes before the names the search reports.
    std::size_t prefix_length;
    char prefix[CCHMAXPATH];
    // Bytes put before each entry's name: the directories a separator reading went through.
    std::size_t name_prefix_length;
    char pattern[NAME_LIMIT + 1];
    // The entry yielded last, which answers a lookup of its own path; its host name follows
    // the name prefix.
    FILEFINDBUF3 last;
    alignas(8) char buffer[LISTING_BUFFER];
};

// Whether a search under this mask reads an entry's DOS attributes: only where it could
// exclude by them.
bool reads_attributes(ULONG mask);

// The entry's attributes, and whether the mask lets it through.
bool admit(int directory, const char* name, bool is_directory, ULONG mask, ULONG* attributes);

// The entry's name on the host: the search's last name after its name prefix.
const char* host_name(const HostVolume::Search* search);

// Whether a directory that couldn't be opened has gone or been replaced by something else
// since it was seen, as a tree that changes during a walk does.
bool has_gone(int error);

// The next entry that the pattern and the mask let through, into the search's last entry.
// An entry whose status can't be read, because it has gone meanwhile, is passed over; one
// whose status can't be read for another reason is said once for its directory, as is a
// listing that fails part-way, and so is an entry that the lister can't reach for the path
// limit. Below a name prefix, dot-names are passed over too, since the lister sees only the
// prefix's first byte.
bool advance(ReadAhead& read_ahead, HostVolume::Search* search);

// A directory that a search names by its name, in `directory` after the directory part `head`,
// whose path leaves the lister no room for "\*.*", can't be listed: said, as a walk's entries
// and a pattern's matches are when they are yielded, when it holds anything the walk would list.
void say_if_unlistable(int directory, std::string_view head, const FILEFINDBUF3& match);
