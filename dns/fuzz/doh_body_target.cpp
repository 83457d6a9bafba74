// Reads an HTTP DNS reply body under one of a few content types (chosen by the first byte, which also picks
// the family): every address kept must be a literal of that family found in the body, at most 255 of them,
// and the ttl must lie in 1 to 255.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dns_codec.h"
#include "doh_body.h"
#include "tavrin/sdk/address_text.h"
#include "tavrin/wire_values.h"

namespace {

constexpr std::string_view kTypes[] = {
    "text/html",    "Text/HTML ; charset=utf-8", "application/json", "", "text/htm", "text/html;",
    " text/html\t", "application/dns-json"};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "doh_body: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view type = kTypes[data[0] % std::size(kTypes)];
    const uint32_t family = (data[0] & 0x80) != 0 ? VESK_AF_INET6 : VESK_AF_INET;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    dns::DohAnswer answer;
    if (!dns::ReadDohBody(type, body, family, &answer)) {
        if (dns::IsDohTextType(type)) Fail("a text body was refused");
        return 0;
    }
    if (answer.ttl == 0) Fail("ttl 0");
    if (answer.addresses.size() > dns::kMaxAnswerAddresses) Fail("more than 255 addresses");
    for (const auto& address : answer.addresses) {
        uint8_t bytes[16];
        const int32_t length = vesksdk::ParseAddress(address, bytes, family);
        if (length != (family == VESK_AF_INET ? 4 : 16)) Fail("an item of another family was kept");
        if (body.find(address) == std::string_view::npos) Fail("an address that is not in the body");
    }
    return 0;
}
