// The FTP proxy's readers of client arguments: USER's user@host split, the target's host and port (brackets,
// "*", decimal ports only) and the PORT/EPRT data address. Whatever they accept must hold together.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftpx_text.h"
#include "net_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string user, target, host;
    uint16_t port = 0;
    if (gavrel::ftpx::SplitUserTarget(text, &user, &target) && user.size() + target.size() + 1 != text.size())
        std::abort();
    for (uint16_t fallback : {gavrel::ftpx::kPlainPort, gavrel::ftpx::kImplicitTlsPort}) {
        if (gavrel::ftpx::SplitTarget(text, fallback, &host, &port)) {
            if (port == 0) std::abort();
            if (host.find_first_of("[]@# ") != std::string::npos) std::abort();
        }
    }
    if (gavrel::ParseDataAddress(text, &host, &port)) {
        if (port == 0) std::abort();
        // What a PORT names goes out again as a PORT or an EPRT argument.
        const std::string again = host.find(':') != std::string::npos
                                      ? gavrel::ftpx::ExtendedPortArgument(host, port)
                                      : gavrel::ftpx::PortArgument(host, port);
        std::string host2;
        uint16_t port2 = 0;
        if (text.find(',') != std::string_view::npos &&
            (!gavrel::ParseDataAddress(again, &host2, &port2) || port2 != port || host2 != host))
            std::abort();
    }
    return 0;
}
