/*
 * Routes each search to the volume of the drive its spec falls to, and leads later calls on its
 * handle back to the same volume. Searches on drives other than C: are recorded in a table of
 * slots, which exists only once such a drive has been mapped; C:'s bypass it. Calls into a volume
 * that gets its specs without their prefix run with that prefix set for error reports, and it is
 * cleared afterwards.
 */
#include "platform/drives/drive_map.h"

#include <cassert>
#include <new>
#include <string_view>

#include "platform/diagnostics.h"

namespace {

// Handles of the map's own searches: the top bit, then generation * MAX_SEARCHES + slot, so that
// a handle closed twice never reaches the search that took its slot. The largest generation
// keeps clear of HDIR_CREATE.
constexpr ULONG SLOT_BITS = 10;
static_assert(DriveMap::MAX_SEARCHES == 1u << SLOT_BITS);
// Generations run from 1 to 0x1FFFFE, so the largest handle is 0xFFFFFBFF; one generation more,
// with slot 1023, would give 0xFFFFFFFF, which is HDIR_CREATE.
constexpr ULONG LAST_GENERATION = ((~DriveMap::C_HANDLE_LIMIT) >> SLOT_BITS) - 1;

// The drive a spec's prefix names (1 = A), or 0 when it has no prefix of a letter and a colon.
ULONG prefix_drive(const char* spec) {
    char letter = spec[0];
    if (!letter || spec[1] != ':')
        return 0;
    if (letter >= 'a' && letter <= 'z')
        return static_cast<ULONG>(letter - 'a' + 1);
    if (letter >= 'A' && letter <= 'Z')
        return static_cast<ULONG>(letter - 'A' + 1);
    return 0;
}

// While a drive's volume that is given specs without their prefix runs, its reports name paths
// with the prefix, as the lister spells them.
class PrefixedReports {
  public:
    PrefixedReports(bool prefixed, const char* prefix) : prefixed(prefixed) {
        if (prefixed)
            clib::set_report_prefix(std::string_view(prefix, 2));
    }
    // Clears the prefix instead of restoring an earlier one, so two objects that set it must not
    // nest.
    ~PrefixedReports() {
        if (prefixed)
            clib::set_report_prefix({});
    }
    PrefixedReports(const PrefixedReports&) = delete;
    PrefixedReports& operator=(const PrefixedReports&) = delete;

  private:
    bool prefixed;
};

} // namespace

DriveMap::DriveMap(Volume& c_drive) : c_drive(c_drive) {}

// Each drive's volume closes its own searches as it ends.
DriveMap::~DriveMap() = default;

bool DriveMap::map_drive(ULONG drive, std::unique_ptr<Volume> volume, SpecForm form) {
    if (drive <= DRIVE_C || drive > 26 || !volume || drives[drive - 1].volume)
        return false;
    if (!searches) {
        searches.reset(new (std::nothrow) Searches);
        if (!searches)
            return false;
        // The slots come uninitialised from new, so open must be cleared before search_of reads
        // it. Indices are stacked in descending order, so slot 0 is handed out first.
        for (unsigned i = 0; i < MAX_SEARCHES; ++i) {
            searches->slots[i].open = false;
            searches->free[i] = static_cast<std::uint16_t>(MAX_SEARCHES - 1 - i);
        }
        searches->free_count = MAX_SEARCHES;
        searches->generation = 0;
    }
    drives[drive - 1] = Drive{std::move(volume), form};
    return true;
}

DriveMap::Drive* DriveMap::mapped(ULONG drive) {
    if (drive <= DRIVE_C || drive > 26 || !drives[drive - 1].volume)
        return nullptr;
    return &drives[drive - 1];
}

void DriveMap::query_current_disk(ULONG* drive, ULONG* drive_map) {
    // Bit 0 is A:, so C: alone gives 4, and C: with D: gives 0xC.
    ULONG present = 1u << (DRIVE_C - 1);
    for (ULONG i = DRIVE_C; i < 26; ++i)
        if (drives[i].volume)
            present |= 1u << i;
    *drive = default_drive;
    *drive_map = present;
}

APIRET DriveMap::set_default_disk(ULONG drive) {
    if (drive != DRIVE_C && !mapped(drive))
        return ERROR_INVALID_DRIVE;
    default_drive = drive;
    return NO_ERROR;
}

// C:'s current directory is the working directory, as its volume says; every other drive's is
// its root, whatever its volume.
APIRET DriveMap::query_current_dir(ULONG drive, char* buffer, ULONG* length) {
    ULONG which = drive == 0 ? default_drive : drive;
    if (which == DRIVE_C)
        return c_drive.query_current_dir(DRIVE_C, buffer, length);
    if (!mapped(which))
        return ERROR_INVALID_DRIVE;
    return current_dir_at_root(buffer, length);
}

APIRET DriveMap::find_first(const char* spec, std::size_t directory_length, ULONG mask,
                            FILEFINDBUF3* match, HDIR* handle) {
    ULONG named = prefix_drive(spec);
    ULONG which = named != 0 ? named : default_drive;
    Drive* drive = mapped(which);
    if (!drive) {
        APIRET rc = c_drive.find_first(spec, directory_length, mask, match, handle);
        assert(rc != NO_ERROR || *handle < C_HANDLE_LIMIT);
        return rc;
    }
    Searches& table = *searches;
    // Tested before the volume is asked, since a search it had opened would have no slot to be
    // recorded in and could not be closed through the map.
    if (table.free_count == 0)
        return ERROR_NO_MORE_SEARCH_HANDLES;
    bool strip = named != 0 && drive->form == SpecForm::without_prefix;
    const char* given = spec;
    std::size_t given_length = directory_length;
    if (strip) {
        given = spec + 2;
        // "D:\DIR\*.TXT" with a directory length of 7 goes on as "\DIR\*.TXT" with 5.
        // DIRECTORY_BY_SCAN is a marker, not a length, so it passes unchanged.
        if (directory_length != DIRECTORY_BY_SCAN)
            given_length = directory_length >= 2 ? directory_length - 2 : 0;
    }
    HDIR inner = HDIR_CREATE;
    APIRET rc;
    {
        PrefixedReports reports(strip, spec);
        rc = drive->volume->find_first(given, given_length, mask, match, &inner);
    }
    if (rc != NO_ERROR)
        return rc;
    // A slot is taken only once the volume's search has succeeded, so a failed one uses none and
    // leaves the caller's handle unwritten. The first search gets slot 0 and generation 1, hence
    // handle 0x80000400.
    unsigned slot = table.free[--table.free_count];
    table.generation = table.generation >= LAST_GENERATION ? 1 : table.generation + 1;
    Search& search = table.slots[slot];
    search = Search{inner,
                    C_HANDLE_LIMIT | (table.generation << SLOT_BITS) | slot,
                    static_cast<unsigned char>(which),
                    {},
                    true};
    // A zero first byte records that the spec went on unstripped; find_next and find_close read it
    // to decide whether reports need the prefix.
    search.prefix[0] = strip ? spec[0] : 0;
    search.prefix[1] = ':';
    *handle = search.handle;
    return NO_ERROR;
}

DriveMap::Search* DriveMap::search_of(HDIR handle) {
    if (!searches)
        return nullptr;
    Search& search = searches->slots[handle & (MAX_SEARCHES - 1)];
    return search.open && search.handle == handle ? &search : nullptr;
}

APIRET DriveMap::find_next(HDIR handle, FILEFINDBUF3* match) {
    if (handle < C_HANDLE_LIMIT)
        return c_drive.find_next(handle, match);
    Search* search = search_of(handle);
    if (!search)
        return ERROR_INVALID_HANDLE;
    PrefixedReports reports(search->prefix[0] != 0, search->prefix);
    return drives[search->drive - 1].volume->find_next(search->inner, match);
}

APIRET DriveMap::find_close(HDIR handle) {
    if (handle < C_HANDLE_LIMIT)
        return c_drive.find_close(handle);
    // clib's stat and opendir close their handle even after a failed search, which leaves it at
    // HDIR_CREATE, so closing that value must succeed.
    if (handle == HDIR_CREATE)
        return NO_ERROR;
    Search* search = search_of(handle);
    if (!search)
        return ERROR_INVALID_HANDLE;
    // The slot's other fields stay intact for the volume's close below, as nothing takes a slot in
    // between.
    search->open = false;
    searches->free[searches->free_count++] = static_cast<std::uint16_t>(search - searches->slots);
    PrefixedReports reports(search->prefix[0] != 0, search->prefix);
    return drives[search->drive - 1].volume->find_close(search->inner);
}
