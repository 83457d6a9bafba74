/*
 * Splits a protocol text into a three-letter transport word and an optional version, comparing
 * case-sensitively and accepting nothing after the version.
 */
#include "protocol_text.h"

#include <new>

namespace msgsock {

HRESULT ParseProtocolText(const char* text, Transport* transport, std::string* version) noexcept {
    if (text == nullptr) return E_INVALIDARG;
    const std::string_view all(text);
    const std::string_view word = all.substr(0, 3);
    if (word == "udp") return E_NOTIMPL;
    if (word == "tcp") {
        *transport = Transport::Tcp;
    } else if (word == "tls") {
        *transport = Transport::Tls;
    } else if (word == "ssl") {
        *transport = Transport::Ssl;
    } else {
        return E_INVALIDARG;
    }
    const std::string_view rest = all.substr(word.size());
    if (rest.empty()) return S_OK;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // For "tls/1.2" the rest is "/1.2", four characters, and the version becomes "1.2". "tls/1.10"
    // leaves five and is refused, though *transport is already set by then.
    if (rest.size() != 4 || rest[0] != '/' || !digit(rest[1]) || rest[2] != '.' || !digit(rest[3]))
        return E_INVALIDARG;
    try {
        version->assign(rest.substr(1));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace msgsock
