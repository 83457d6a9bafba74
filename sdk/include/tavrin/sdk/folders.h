#pragma once

// The user's and the system's special folders, and folder creation. Sub-paths are appended as given: the
// caller includes the separator. Folders made here are 0700.

#include <string>

namespace vesksdk {

inline constexpr char kPathSeparator = '/';

// $XDG_DATA_HOME when absolute, else $HOME/.local/share (else the password file's home), then sub1 and sub2.
// With no home at all, a private folder made once per module under the temp folder.
std::string* GetAppDataFolder(std::string* out, const char* sub1, const char* sub2, bool bCreate);
// /var/lib, then sub1 and sub2.
std::string* GetCommonAppDataFolder(std::string* out, const char* sub1, const char* sub2, bool bCreate);
// XDG_DOCUMENTS_DIR of user-dirs.dirs, else the home folder, then sub.
std::string* GetDocumentsFolder(std::string* out, const char* sub, bool bCreate);
// $TMPDIR when absolute, else /tmp, with a trailing "/", then sub.
std::string* GetTempFolder(std::string* out, const char* sub, bool bCreate);
std::string* GetWindowsFolder(std::string* out);
std::string* GetCurrentFolder(std::string* out);
// The variable's value with its %NAME% references expanded, or def (null: empty) when it is not set.
std::string* GetEnvironmentPath(std::string* out, const char* name, const char* def);

// One level; false when it exists or cannot be made.
bool CreateFolder(const std::string& path);
// Every missing level; false when path already exists.
bool CreateFolderTree(const std::string& path);

}  // namespace vesksdk
