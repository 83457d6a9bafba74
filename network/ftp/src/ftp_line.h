#pragma once

// FTP replies and commands over bytes from an untrusted peer, bounded per line and per reply.

#include <cstddef>
#include <string>
#include <string_view>

namespace ftp {

inline constexpr size_t kMaxLine = 4096;
inline constexpr size_t kMaxReply = 64 * 1024;

enum class Parse { NeedMore, Done, Bad };

// One whole reply, multi-line too: code "ddd", text the lines' texts joined by CR LF. *used: its bytes.
Parse ParseReply(std::string_view in, std::string* code, std::string* text, size_t* used);

// One command line: the command in upper case and its argument (empty when none).
Parse ParseCommand(std::string_view in, std::string* command, std::string* argument, size_t* used);

// No CR, LF or NUL: a text that cannot end a line early.
bool IsSafeText(std::string_view text) noexcept;

}  // namespace ftp
