// The drives the program sees: C:, the host's file system, and each drive from D: to Z: that is
// mapped, each a volume of its own. The map keeps the default drive (C: at start) and routes
// every search to the drive its spec's prefix names (a letter and a colon, in either case), or
// to the default drive when it has none. Every drive but C: has its root as its current
// directory.
//
// A spec whose prefix names a drive that isn't mapped goes to C:, which says of it what it says
// of any drive not its own: that nothing there exists.
//
// Handles: C:'s pass through unchanged, so that its searches cost what they cost without the
// map; they are below C_HANDLE_LIMIT, as HostVolume's are. Every other drive's handle is the
// map's own, above that limit, so no two drives' handles can meet however their volumes number
// their searches.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/volume.h"

class DriveMap : public Volume {
  public:
    static constexpr ULONG DRIVE_C = 3;
    static constexpr HDIR C_HANDLE_LIMIT = 0x80000000u;
    // Searches open at once on all drives but C:; one more is refused with
    // ERROR_NO_MORE_SEARCH_HANDLES. A walk holds one for each level it is deep, and no path
    // of 259 bytes is 130 levels deep.
    static constexpr unsigned MAX_SEARCHES = 1024;

    // How a drive's volume is given the specs of its drive.
    enum class SpecForm {
        // Without the drive's prefix: "\DIR\*.TXT" from its root, "DIR\*.TXT" from its current
        // directory. What it says on standard error while it runs gets the prefix before it.
        // The lister's paths are two bytes longer than the specs it is given: the path limits
        // by which it says what the lister can't reach (as the host's volume does) count them.
        without_prefix,
        // As the lister wrote them, prefix included ("D:\DIR\*.TXT"): the volume knows its
        // letter, and its paths and their lengths are the lister's.
        as_written,
    };

    // c_drive gives handles below C_HANDLE_LIMIT and must outlive the map.
    explicit DriveMap(Volume& c_drive);
    ~DriveMap() override;
    DriveMap(const DriveMap&) = delete;
    DriveMap& operator=(const DriveMap&) = delete;

    // Maps the drive (4 = D: to 26 = Z:); false, the volume dropped, for any other number, a
    // drive already mapped, or no memory for the table of searches, which the first drive
    // mapped brings. The drives' volumes end with the map.
    bool map_drive(ULONG drive, std::unique_ptr<Volume> volume,
                   SpecForm form = SpecForm::without_prefix);

    using Volume::find_first;
    void query_current_disk(ULONG* drive, ULONG* drive_map) override;
    APIRET set_default_disk(ULONG drive) override;
    APIRET query_current_dir(ULONG drive, char* buffer, ULONG* length) override;
    APIRET find_first(const char* spec, std::size_t directory_length, ULONG mask,
                      FILEFINDBUF3* match, HDIR* handle) override;
    APIRET find_next(HDIR handle, FILEFINDBUF3* match) override;
    APIRET find_close(HDIR handle) override;

  private:
    struct Drive {
        std::unique_ptr<Volume> volume;
        SpecForm form;
    };
    // An open search on a drive other than C:.
    struct Search {
        HDIR inner;
        HDIR handle;
        unsigned char drive;
        // The prefix as the spec spelt it, for what the volume says meanwhile.
        char prefix[2];
        bool open;
    };

    struct Searches {
        Search slots[MAX_SEARCHES];
        // Free slots, as a stack of indices into slots.
        std::uint16_t free[MAX_SEARCHES];
        unsigned free_count;
        ULONG generation;
    };

    Drive* mapped(ULONG drive);
    Search* search_of(HDIR handle);

    Volume& c_drive;
    Drive drives[26] = {};
    ULONG default_drive = DRIVE_C;
    // On the heap, the map living on a stack that may be small.
    std::unique_ptr<Searches> searches;
};
