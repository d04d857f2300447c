#include "platform/doscalls.h"

#include "platform/volume.h"

namespace {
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

APIRET DosFindFirst(const char* pszFileSpec, HDIR* phdir, ULONG flAttribute, void* pfindbuf,
                    ULONG cbBuf, ULONG* pcFileNames, ULONG ulInfoLevel) {
    if (!the_volume || !pszFileSpec || !phdir || !pfindbuf || !pcFileNames)
        return ERROR_INVALID_PARAMETER;
    if (ulInfoLevel != FIL_STANDARD)
        return ERROR_INVALID_LEVEL;
    if (cbBuf < sizeof(FILEFINDBUF3))
        return ERROR_BUFFER_OVERFLOW;
    if (*phdir != HDIR_CREATE || *pcFileNames == 0)
        return ERROR_INVALID_PARAMETER;
    APIRET rc = the_volume->find_first(pszFileSpec, flAttribute,
                                       static_cast<FILEFINDBUF3*>(pfindbuf), phdir);
    *pcFileNames = rc == NO_ERROR ? 1 : 0;
    return rc;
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
