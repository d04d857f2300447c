// The Control Program calls the lister makes, with the types, records and codes they use.
#pragma once

#include <cstdint>

using ULONG = std::uint32_t;
using APIRET = ULONG;
using HDIR = ULONG;

inline constexpr HDIR HDIR_CREATE = 0xFFFFFFFFu;
inline constexpr ULONG FIL_STANDARD = 1;

inline constexpr ULONG FILE_NORMAL = 0x00;
inline constexpr ULONG FILE_READONLY = 0x01;
inline constexpr ULONG FILE_HIDDEN = 0x02;
inline constexpr ULONG FILE_SYSTEM = 0x04;
inline constexpr ULONG FILE_DIRECTORY = 0x10;
inline constexpr ULONG FILE_ARCHIVED = 0x20;
inline constexpr ULONG FILE_ALL_ATTRIBUTES =
    FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED;

// Whether a search with this mask finds an entry with these attributes: a hidden, system or
// directory entry only when the mask holds its bit.
inline bool mask_admits(ULONG mask, ULONG attributes) {
    return (attributes & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY) & ~mask) == 0;
}

inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
inline constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
inline constexpr APIRET ERROR_ACCESS_DENIED = 5;
inline constexpr APIRET ERROR_INVALID_HANDLE = 6;
inline constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr APIRET ERROR_INVALID_DRIVE = 15;
inline constexpr APIRET ERROR_NO_MORE_FILES = 18;
inline constexpr APIRET ERROR_INVALID_PARAMETER = 87;
inline constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
inline constexpr APIRET ERROR_NO_MORE_SEARCH_HANDLES = 113;
inline constexpr APIRET ERROR_INVALID_LEVEL = 124;
inline constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr APIRET ERROR_EAS_DIDNT_FIT = 275;

// Size of a path buffer, terminator included: paths hold at most 259 bytes.
inline constexpr unsigned CCHMAXPATH = 260;
inline constexpr unsigned PATH_CHARS = CCHMAXPATH - 1;

// One match at level FIL_STANDARD. The size is 64-bit so that files past 4 GiB count in full.
struct FILEFINDBUF3 {
    ULONG oNextEntryOffset;
    std::int64_t cbFile;
    ULONG attrFile;
    unsigned char cchName;
    char achName[256];
};

APIRET DosQueryCurrentDisk(ULONG* pdisknum, ULONG* plogical);
APIRET DosQueryCurrentDir(ULONG disknum, char* pBuf, ULONG* pcbBuf);
APIRET DosSetDefaultDisk(ULONG disknum);
APIRET DosFindFirst(const char* pszFileSpec, HDIR* phdir, ULONG flAttribute, void* pfindbuf,
                    ULONG cbBuf, ULONG* pcFileNames, ULONG ulInfoLevel);
APIRET DosFindNext(HDIR hDir, void* pfindbuf, ULONG cbfindbuf, ULONG* pcFilenames);
APIRET DosFindClose(HDIR hDir);
