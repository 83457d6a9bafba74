#pragma once

// File-system conveniences over plain paths.

#include <cstdint>
#include <string>

namespace vesksdk {

// Last-write time as a FILETIME (100 ns units since 1601) and size (0 for a folder); each may be null.
bool GetFileInfo(const std::string& path, uint64_t* lastWrite, uint64_t* size);
// UINT64_MAX when nothing is there.
uint64_t GetFileSizeByName(const std::string& path);
// True when path is missing or is not a folder.
bool IsNotDirectory(const std::string& path);
// A file, a link (never followed) or a folder; with bRecursive a folder's whole tree, staying inside it.
bool DeletePath(const std::string& path, bool bRecursive);
// Never replaces an existing target; false when from is missing.
bool MoveFileIfExists(const std::string& from, const std::string& to);
// The part after the last separator; without bWithExtension, cut at its last ".".
std::string* GetFileName(std::string* out, const std::string& path, bool bWithExtension);
// The path up to and including its last separator; a bare name gets "/" appended.
std::string* GetFolderPart(std::string* out, const std::string& path);

}  // namespace vesksdk
