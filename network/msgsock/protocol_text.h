#pragma once

// The protocol text a message socket is made with: "tcp", "tls", "ssl" or "udp", optionally "/" digit "."
// digit.

#include <string>
#include <string_view>

#include "tavrin/results.h"

namespace msgsock {

enum class Transport { Tcp, Tls, Ssl };

// 0, E_NOTIMPL for "udp", E_INVALIDARG for anything else; *version stays as it was without one.
HRESULT ParseProtocolText(const char* text, Transport* transport, std::string* version) noexcept;

}  // namespace msgsock
