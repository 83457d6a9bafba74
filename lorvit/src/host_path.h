#pragma once

// A host's path as this system opens it: the host's code page turned into the system's (UTF-8 to UTF-8
// keeps every byte, so a name that is not valid UTF-8 still opens), an optional "scheme://" prefix cut, and
// a relative path joined to the current folder with "/".

#include <string>

#include "tavrin/interfaces.h"

namespace lorvit {

// The converted text without the prefix cut or the folder join (what a directory watcher opens).
std::string SystemText(InstancesManager* manager, const tagSTRING& path);
// The path a file opens, never relative.
std::string FilePath(InstancesManager* manager, const tagSTRING& path);

}  // namespace lorvit
