/*
 * Checks the arguments of the Control Program calls and forwards them to the one volume that
 * set_active_volume installs. Until one is installed, every such call returns an error code. Both
 * ways of starting a search meet in find_first_in, and a search hands over at most one match per
 * call, whatever count the caller asks for.
 */
#include "platform/doscalls.h"

#include "platform/volume.h"

namespace {
// Borrowed, not owned: nothing here deletes it, so the volume must outlive its last call.
Volume* the_volume = nullptr;
} // namespace

Volume* active_volume() {
    return the_volume;
}
void set_active_volume(Volume* volume) {
    the_volume = volume;
}

APIRET DosQueryCurrentDisk(ULONG* pdisknum, ULONG* plogical) {
    if (!the_volume || !pdisknum || !plogical)
        return ERROR_INVALID_PARAMETER;
    the_volume->query_current_disk(pdisknum, plogical);
    return NO_ERROR;
}

APIRET DosQueryCurrentDir(ULONG disknum, char* pBuf, ULONG* pcbBuf) {
    if (!the_volume || !pBuf || !pcbBuf)
        return ERROR_INVALID_PARAMETER;
    return the_volume->query_current_dir(disknum, pBuf, pcbBuf);
}

APIRET DosSetDefaultDisk(ULONG disknum) {
    if (!the_volume)
        return ERROR_INVALID_DRIVE;
    return the_volume->set_default_disk(disknum);
}

APIRET find_first_in(const char* spec, std::size_t directory_length, HDIR* phdir, ULONG mask,
                     FILEFINDBUF3* match, ULONG* count) {
    if (!the_volume || !spec || !phdir || !match || !count)
        return ERROR_INVALID_PARAMETER;
    // On entry the count is the room offered, on return the matches delivered, 0 or 1; an offer of
    // 0 is refused.
    if (*phdir != HDIR_CREATE || *count == 0)
        return ERROR_INVALID_PARAMETER;
    APIRET rc = the_volume->find_first(spec, directory_length, mask, match, phdir);
    *count = rc == NO_ERROR ? 1 : 0;
    return rc;
}

APIRET DosFindFirst(const char* pszFileSpec, HDIR* phdir, ULONG flAttribute, void* pfindbuf,
                    ULONG cbBuf, ULONG* pcFileNames, ULONG ulInfoLevel) {
    if (ulInfoLevel != FIL_STANDARD)
        return ERROR_INVALID_LEVEL;
    // A null buffer passes this test so that find_first_in reports it as an invalid parameter, not
    // as an overflow.
    if (pfindbuf && cbBuf < sizeof(FILEFINDBUF3))
        return ERROR_BUFFER_OVERFLOW;
    return find_first_in(pszFileSpec, DIRECTORY_BY_SCAN, phdir, flAttribute,
                         static_cast<FILEFINDBUF3*>(pfindbuf), pcFileNames);
}

APIRET DosFindNext(HDIR hDir, void* pfindbuf, ULONG cbfindbuf, ULONG* pcFilenames) {
    if (!the_volume || !pfindbuf || !pcFilenames)
        return ERROR_INVALID_PARAMETER;
    if (cbfindbuf < sizeof(FILEFINDBUF3))
        return ERROR_BUFFER_OVERFLOW;
    APIRET rc = the_volume->find_next(hDir, static_cast<FILEFINDBUF3*>(pfindbuf));
    *pcFilenames = rc == NO_ERROR ? 1 : 0;
    return rc;
}

APIRET DosFindClose(HDIR hDir) {
    if (!the_volume)
        return ERROR_INVALID_HANDLE;
    return the_volume->find_close(hDir);
}
