/*
 * Reduces a protocol name to three letters plus a version, then picks Schannel protocol bits and
 * credential flags from that text and the side. The picker reads fixed character positions, so it
 * expects the reduced form.
 */
#include "credentials.h"

namespace ssl {

namespace {

// Masks by protocol family: the text's first three letters, then its fifth character for SSL 2.
constexpr DWORD kTlsClient =
    SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_CLIENT | SP_PROT_SSL3_CLIENT;
constexpr DWORD kTlsServer =
    SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_1_SERVER | SP_PROT_TLS1_SERVER | SP_PROT_SSL3_SERVER;
constexpr DWORD kSsl2Client = SP_PROT_SSL2_CLIENT;
constexpr DWORD kSsl2Server = SP_PROT_SSL2_SERVER;
constexpr DWORD kSslClient = SP_PROT_SSL3_CLIENT | SP_PROT_SSL2_CLIENT;
constexpr DWORD kSslServer = SP_PROT_SSL3_SERVER | SP_PROT_SSL2_SERVER;
// Manual validation leaves checking the server's certificate to the calling code, and no default
// credentials keeps Schannel from choosing a client certificate itself.
constexpr DWORD kClientFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
constexpr DWORD kServerFlags = SCH_CRED_NO_SYSTEM_MAPPER | SCH_CRED_REVOCATION_CHECK_CHAIN;

}  // namespace

std::string ProtocolText(const char* protocol) {
    const std::string text = protocol != nullptr ? protocol : "tls";
    const size_t slash = text.find('/');
    std::string version;
    // The slash stays in the version, so "sslv3/3.0" gives "ssl/3.0"; without one, trailing digits
    // are dropped and "tls1.2" gives "tls/1.0".
    if (slash != std::string::npos) {
        version = text.substr(slash);
    } else {
        version = text.compare(0, 3, "tls") == 0 ? "/1.0" : "/3.0";
    }
    return text.substr(0, 3) + version;
}

CredentialChoice ChooseCredentials(std::string_view protocol, bool server) noexcept {
    DWORD mask = 0;
    // The version of a tls text is not read, so "tls/1.0" and "tls/1.2" get the same mask.
    if (protocol.substr(0, 3) == "tls") {
        mask = server ? kTlsServer : kTlsClient;
    } else if (protocol.size() > 4 && protocol[4] == '2') {
        mask = server ? kSsl2Server : kSsl2Client;
    } else {
        mask = server ? kSslServer : kSslClient;
    }
    return {mask, server ? kServerFlags : kClientFlags};
}

}  // namespace ssl
