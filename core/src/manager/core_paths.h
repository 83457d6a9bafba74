#pragma once

#include <string>

namespace mabrin {

// The absolute, symlink-resolved folder of the module that holds the core, taken when it was loaded
// (a relative loader name would mean something else after a change of folder).
const std::string& CoreModuleFolder() noexcept;

// The running executable: its absolute path, its folder, and its name up to the last ".".
std::string ExecutablePath();
std::string ExecutableFolder();
std::string ExecutableStem();

// The per-user data folder for this executable: $XDG_DATA_HOME (absolute only), else $HOME/.local/share,
// else the password database's home, then "/Selvane/" and the executable's stem; missing levels are made
// 0700. False (and out empty) when there is no home, or the folder is a symlink or not the user's own.
bool DefaultAppdataFolder(std::string* out);

}  // namespace mabrin
