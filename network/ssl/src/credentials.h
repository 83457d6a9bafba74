#pragma once

// The protocol text of a handler and the credential record it asks for.

#include <string>
#include <string_view>

#include "pal/sspi.h"

namespace ssl {

// "tls" for null; the first three letters, then the version part: from the first "/" on, else "/1.0" for a
// text starting "tls" and "/3.0" otherwise ("ssl" gives ssl/3.0, tls/1.2 stays as it is).
std::string ProtocolText(const char* protocol);

struct CredentialChoice {
    DWORD protocols;  // SP_PROT_* mask; the provider still negotiates TLS 1.2 or 1.3 only
    DWORD flags;      // SCH_CRED_* flags
};

// The mask and flags for a protocol text and side.
CredentialChoice ChooseCredentials(std::string_view protocol, bool server) noexcept;

}  // namespace ssl
