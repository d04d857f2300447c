// The host's file system as drive C: (C:\ is the host's root and the current directory of C:
// is the process's working directory), or a host directory as the root of another drive, whose
// current directory is that root and above which no ".." of a spec climbs (a link in a spec's
// path is followed wherever it leads, as on C:). Specs come as the lister wrote them, with the
// drive's prefix or none. Names are the host's bytes; a name is found by its exact spelling
// first, then ignoring the case of a-z. Below a match links are never followed.
// Read-only, hidden, system and archived come from an entry's user.DOSATTRIB, and only under
// a mask that could exclude by them (one lacking FILE_HIDDEN or FILE_SYSTEM); under any other
// mask a match carries FILE_DIRECTORY alone, or nothing.
//
// The bytes after a search's directory part can be read two ways, and both are real on Linux
// disks: as one code-page-932 name or pattern, whose 0x5C second bytes are part of it, or, as
// in a UTF-8 name, with every 0x5C as a separator. The first reading is tried first; only
// when it finds nothing is the second. Either way a match is reported under the bytes that
// follow the directory part, so the directory part and the name are the match's host path.
//
// A search over a directory holds that directory open and reads it in chunks into a buffer
// of its own. A path below the directory of the innermost open search, such as the path of
// an entry it has just yielded, is resolved relative to the open directory, and the last
// entry yielded answers a lookup of itself without a system call. Other paths are resolved
// component by component from the root or the working directory.
//
// A lookup of one name answers the same lookup made next, while no other search has started
// or stepped since: the lister tests and opens the entry a spec names right after its search.
// The working directory just reported stands for its path in the next search, which looks a
// spec's name up there straight after reading it, without resolving the path again.
//
// A search that lists a directory whole under the mask that admits every entry, as a walk's
// searches do, is answered from listings that worker threads read ahead of it, in the order in
// which the walk will ask for them; all else is read on the calling thread.
#pragma once

#include <memory>

#include "platform/host/host_path.h"
#include "platform/read_ahead/read_ahead.h"
#include "platform/search_table.h"
#include "platform/volume.h"

class HostVolume : public Volume {
  public:
    HostVolume();
    // read_ahead_workers threads read directories ahead of the walk; 0 reads everything on the
    // calling thread.
    explicit HostVolume(unsigned read_ahead_workers);
    // The drive (4 = D: to 26 = Z:) whose root is the directory that root, a descriptor it
    // takes over, names. It reads ahead on c_drive's threads, which must outlive it, so that
    // one pool serves every drive of the host.
    HostVolume(HostVolume& c_drive, ULONG drive, int root);
    ~HostVolume() override;
    HostVolume(const HostVolume&) = delete;
    HostVolume& operator=(const HostVolume&) = delete;

    using Volume::find_first;
    void query_current_disk(ULONG* drive, ULONG* drive_map) override;
    APIRET set_default_disk(ULONG drive) override;
    APIRET query_current_dir(ULONG drive, char* buffer, ULONG* length) override;
    APIRET find_first(const char* spec, std::size_t directory_length, ULONG mask,
                      FILEFINDBUF3* match, HDIR* handle) override;
    APIRET find_next(HDIR handle, FILEFINDBUF3* match) override;
    APIRET find_close(HDIR handle) override;

    struct Search;

    // Searches open at once; one more is refused with ERROR_NO_MORE_SEARCH_HANDLES.
    static constexpr unsigned MAX_SEARCHES = SearchTable<Search>::MAX_SEARCHES;
    // Every handle it gives is below this, so that a drive map can pass C:'s handles through.
    static constexpr HDIR HANDLE_LIMIT = 0x80000000u;

  private:
    bool answer_known(const char* spec, std::size_t length, std::size_t directory_length,
                      ULONG mask, FILEFINDBUF3* match, APIRET* rc);
    APIRET find_along_path(const char* spec, std::size_t length, std::size_t directory_length,
                           bool searched, bool after_report, ULONG mask, FILEFINDBUF3* match,
                           HDIR* handle);
    APIRET find_as_utf8(APIRET rc, int directory, const char* spec, const char* rest,
                        std::size_t rest_length, bool searched, ULONG mask, FILEFINDBUF3* match,
                        HDIR* handle, int* budget, bool* entries_there);
    int open_directory_part(const char* spec, std::size_t directory_length, int flags, int* budget);
    APIRET find_in(int directory, const char* spec, const char* rest, std::size_t rest_length,
                   const char* name_prefix, std::size_t prefix_length, bool searched, ULONG mask,
                   FILEFINDBUF3* match, HDIR* handle);
    Search* new_search(const char* spec, std::size_t prefix_length, ULONG mask, bool walk,
                       APIRET* rc);
    APIRET start_search(Search* search, FILEFINDBUF3* match, HDIR* handle);
    APIRET open_search(int directory, const char* spec, std::size_t prefix_length,
                       const char* name_prefix, std::size_t name_prefix_length, const char* pattern,
                       ULONG mask, FILEFINDBUF3* match, HDIR* handle);
    bool walks_recent_link(const char* spec, std::size_t length,
                           std::size_t directory_length) const;
    APIRET open_walk(const char* spec, std::size_t directory_length, bool follow_root,
                     FILEFINDBUF3* match, HDIR* handle);

    bool answer_recent(const char* spec, std::size_t length, std::size_t directory_length,
                       ULONG mask, FILEFINDBUF3* match) const;
    void keep_recent(const char* spec, std::size_t length, std::size_t directory_length, ULONG mask,
                     const FILEFINDBUF3& match);

    bool names_reported_directory(const char* spec, std::size_t directory_length) const;

    // C:'s own read-ahead, which the other drives share.
    std::unique_ptr<ReadAhead> own_read_ahead;
    ReadAhead& read_ahead;

    ULONG drive;
    // Another drive's root, and what keeps its specs' ".." in it; -1 and null for C:.
    int root = -1;
    PathFloor root_identity{};
    const PathFloor* floor = nullptr;

    // The working directory as the last call reported it, until the next search.
    bool directory_reported = false;
    std::size_t reported_length = 0;
    char reported[CCHMAXPATH];

    // The last lookup of one name, while no other search has started or stepped since.
    struct RecentLookup {
        bool valid = false;
        bool attributes_read = false;
        // The match is a directory reached through the link that its path ends in, as a spec
        // that names the link and a separator after it asks: a walk of that path is a walk of
        // the directory (see open_walk).
        bool through_link = false;
        std::size_t spec_length = 0;
        std::size_t directory_length = 0;
        char spec[CCHMAXPATH];
        FILEFINDBUF3 match;
    } recent;

    SearchTable<Search> searches{HANDLE_LIMIT};
};
