// The FTP proxy's rewriting of server replies: the data address of a 227 or 229 text, the passive texts it
// writes instead, and multi-line replies written back as lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftpx_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string host;
    uint16_t port = 0;
    if (gavrel::ftpx::ParseReplyDataAddress(text, &host, &port)) {
        if (port == 0) std::abort();
        std::string reply;
        // The rewritten texts are read back as the same port.
        std::string again;
        uint16_t port2 = 0;
        if (gavrel::ftpx::PassiveText(host, port, &reply) &&
            (!gavrel::ftpx::ParseReplyDataAddress(reply, &again, &port2) || port2 != port))
            std::abort();
        reply = gavrel::ftpx::ExtendedPassiveText(port);
        if (!gavrel::ftpx::ParseReplyDataAddress(reply, &again, &port2) || port2 != port || !again.empty())
            std::abort();
    }
    // Lines without a bare CR or LF come back ending in CR LF, the last one with the code and a blank.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
        const std::string lines = gavrel::ftpx::ReplyLines("211", text);
        if (lines.size() < 6 || lines.compare(lines.size() - 2, 2, "\r\n") != 0 ||
            lines.compare(0, 4, "211 ") != 0)
            std::abort();
    }
    return 0;
}
