#pragma once

// Change notification of a folder: ReadDirectoryChangesW on a handle that CreateFileA gave for access 1 with
// backup semantics. Overlapped only; one completion per request. Names use "/" between folder levels.

#include "pal/base.h"
#include "pal/export.h"
#include "pal/io_types.h"
#include "tavrin/types.h"

inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
inline constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x2;
inline constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4;
inline constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x8;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x20;
inline constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x40;  // no equivalent here: never reported
inline constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x100;

inline constexpr DWORD FILE_ACTION_ADDED = 1;
inline constexpr DWORD FILE_ACTION_REMOVED = 2;
inline constexpr DWORD FILE_ACTION_MODIFIED = 3;
inline constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

inline constexpr DWORD ERROR_NOTIFY_ENUM_DIR = 1022;   // changes were lost: the caller lists the folder again
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;  // the user's watch or instance limit is reached

// Records follow each other at NextEntryOffset (a multiple of 4; 0 in the last one).
struct FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength;  // bytes
    char16_t FileName[1];  // UTF-16, no terminator
};
inline constexpr DWORD kNotifyRecordHead = 12;  // the bytes before FileName

extern "C" {
PAL_API BOOL ReadDirectoryChangesW(HANDLE directory, void* buffer, DWORD length, BOOL watchSubtree,
                                   DWORD filter, DWORD* returned, OVERLAPPED* overlapped,
                                   LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
}
