/*
 * Joins the parts as given, with pid in decimal: ".", 42 and "demo" give \\.\pipe\ipc.demo.42.
 */
#include "pipe_name.h"

namespace pindle {

std::string BuildIpcPipeName(std::string_view host, uint32_t pid, std::string_view name) {
    std::string text = "\\\\";
    text += host;
    text += "\\pipe\\ipc.";
    text += name;
    text += '.';
    text += std::to_string(pid);
    return text;
}

}  // namespace pindle
