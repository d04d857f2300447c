// A drive that is an SMB share (or a directory in one), listed through connections to its
// server: names are the server's UTF-8 bytes, sizes and DOS attributes (read-only, hidden,
// system, directory, archived) are what the server reports, so a search's mask and the
// directory test apply to them as an OS/2 client of the share applies them. The drive's
// current directory is its root, and it is given specs without their drive prefix.
//
// A spec's directory part is passed to the server, which finds each component ignoring case as
// it does for its clients. The last name is looked for in its directory's listing: by its exact
// bytes first, then ignoring the case of a-z and of the full-width letters, and reported as the
// server spells it. A pattern is matched by the platform's matcher. Every separator byte in a
// spec separates components here, since no name over SMB holds '\' or '/'.
//
// A walk's listings (a directory whole under the mask that admits every entry) are read ahead
// on connections of the read-ahead's own (smb_path_source.h). Every other listing goes over the
// volume's one connection (a process of its own, see smb_connection.h), several open at once
// as searches nest them. When that connection dies, every listing open on it is said
// on standard error as cut short, and the next listing starts a fresh connection (a listing
// of which nothing had come is asked again on it); when that can't be had either, or the server
// can't be reached, the drive is lost and every later listing is said as unreadable at once.
//
// A lookup of the entry the innermost search yielded last is answered from that search, which
// is how the lister's status reads and directory opens below a walk cost nothing; so is the
// same lookup made again next.
#pragma once

#include <memory>

#include "platform/read_ahead/read_ahead.h"
#include "platform/search_table.h"
#include "platform/smb/smb_connection.h"
#include "platform/smb/smb_path_source.h"
#include "platform/volume.h"

class SmbVolume : public Volume {
  public:
    SmbVolume(const smb::DriveTarget& target, std::unique_ptr<smb::Connection> connection);
    ~SmbVolume() override;
    SmbVolume(const SmbVolume&) = delete;
    SmbVolume& operator=(const SmbVolume&) = delete;

    using Volume::find_first;
    void query_current_disk(ULONG* drive, ULONG* drive_map) override;
    APIRET set_default_disk(ULONG drive) override;
    APIRET query_current_dir(ULONG drive, char* buffer, ULONG* length) override;
    APIRET find_first(const char* spec, std::size_t directory_length, ULONG mask,
                      FILEFINDBUF3* match, HDIR* handle) override;
    APIRET find_next(HDIR handle, FILEFINDBUF3* match) override;
    APIRET find_close(HDIR handle) override;

    // The connection process in use, for tests that end it; -1 when there is none.
    pid_t connection_process() const;

    struct Search;
    // Where a search's records come from: a listing on the connection of a generation, which
    // ends at once with ECONNRESET once that connection has been replaced.
    struct Source;

  private:
    bool answer_known(const char* spec, std::size_t length, std::size_t directory_length,
                      ULONG mask, FILEFINDBUF3* match, APIRET* rc);
    Search* new_search(const char* spec, std::size_t prefix_length, ULONG mask, APIRET* rc);
    APIRET start_search(Search* search, FILEFINDBUF3* match, HDIR* handle);
    APIRET open_walk(const char* spec, std::size_t directory_length, FILEFINDBUF3* match,
                     HDIR* handle);
    APIRET open_search(const char* spec, std::size_t directory_length, std::size_t name_start,
                       bool searched, ULONG mask, FILEFINDBUF3* match, HDIR* handle);
    APIRET lookup(const char* spec, std::size_t directory_length, std::size_t name_start,
                  std::size_t length, bool searched, ULONG mask, FILEFINDBUF3* match, HDIR* handle);

  public:
    // The connection to list through, a fresh one in place of one that died; null, with
    // *error, when the drive is lost.
    smb::Connection* connection_for_listing(std::uint32_t* generation, int* error);
    // Whether the listings of that generation's connection can still be read.
    bool current(std::uint32_t generation) const { return generation == connection_generation; }
    // What reads walks ahead, made with the first walk; and the innermost open search.
    ReadAhead& walks();
    const Search* innermost_search() const { return searches.innermost(); }
    // A listing of that generation ended with the errno. One that says the server can't be
    // reached (refused, reset, timed out, unreachable) over a connection process still alive
    // loses the drive, so that a server gone costs one wait, not one for each directory left.
    void listing_failed(std::uint32_t generation, int error);

  private:
    smb::DriveTarget target;
    std::unique_ptr<smb::Connection> connection;
    std::uint32_t connection_generation = 1;
    // The errno that kept a fresh connection from starting: the drive is lost.
    int lost = 0;
    SmbPathSource path_source{target};
    std::unique_ptr<ReadAhead> read_ahead;

    // The last lookup of one name, while no other search has started or stepped since.
    struct RecentLookup {
        bool valid = false;
        std::size_t spec_length = 0;
        std::size_t directory_length = 0;
        char spec[CCHMAXPATH];
        FILEFINDBUF3 match;
    } recent;

    // Its handles keep clear of HDIR_CREATE.
    SearchTable<Search> searches{HDIR_CREATE};
};
