#pragma once

// The rule that turns an instance name into a plug-in library path.

#include <string>

namespace vesksdk {

inline constexpr char kModuleSuffix[] = ".so";

// Dotted parts of letters, digits, "_" and "-", at most 128 bytes: nothing that can leave a folder.
bool IsSafeModuleName(const std::string& name);

// folder/fullName/shortName.so when that is a regular file, else folder/shortName.so; "" when either name
// is not a safe module name.
std::string* GetPluginPath(std::string* out, const std::string& folder, const std::string& fullName,
                           const std::string& shortName);

}  // namespace vesksdk
