#pragma once

// The pipe an IPC server listens on: "\\<host>\pipe\ipc.<name>.<pid>".

#include <cstdint>
#include <string>
#include <string_view>

namespace pindle {

std::string BuildIpcPipeName(std::string_view host, uint32_t pid, std::string_view name);

}  // namespace pindle
