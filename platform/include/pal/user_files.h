#pragma once

// The user's own files and folders: who owns a path, private folders and the home folder. No Windows call
// fits these owner checks, so they are the layer's own.

#include "pal/errors.h"
#include "pal/export.h"
#include "tavrin/types.h"

namespace pal {

struct FileOwner {
    bool directory;         // a folder (with followLinks false, a link to one is not)
    bool ownedByUser;       // the effective user's
    bool ownedByRoot;       // the administrator's
    bool writableByOthers;  // anyone besides the owner and the group may write it
};

// What path is and who owns it; followLinks false looks at a link itself. FALSE with the error of a missing
// or unreadable path.
PAL_API BOOL GetFileOwner(const char* path, bool followLinks, FileOwner* out) noexcept;
// Makes every missing folder of the absolute path, each open to the user alone (0700); one that exists
// already is kept as it is. FALSE with the error of the first level that could not be made.
PAL_API BOOL CreatePrivateFolders(const char* path) noexcept;
// The home folder the password database gives the effective user (HOME is not read): its length, copied
// into buffer with its terminator when size is above the length, else the size it needs; 0 when there is
// none (or it is not absolute).
PAL_API DWORD GetUserHomeFolder(char* buffer, DWORD size) noexcept;

}  // namespace pal
