#pragma once

// The binding of one handler to the security provider: the provider's function table (copied from the module
// that "SCHANNEL.DLL" names), the stream sizes, and the credential and context handles.

#include <cstdint>
#include <string>

#include "pal/sspi.h"

namespace ssl {

class CSchannelInterface {
public:
    // Loads the provider; without it HasProvider() is false.
    CSchannelInterface() noexcept;
    // Over a given table (tests script the provider); no module is loaded.
    explicit CSchannelInterface(const SecurityFunctionTableA& table) noexcept;
    ~CSchannelInterface();
    CSchannelInterface(const CSchannelInterface&) = delete;
    CSchannelInterface& operator=(const CSchannelInterface&) = delete;

    bool HasProvider() const noexcept { return m_hasTable; }
    uint32_t HeaderSize() const noexcept { return m_headerSize; }
    uint32_t TrailerSize() const noexcept { return m_trailerSize; }
    uint32_t MaxMessage() const noexcept { return m_maxMessage; }
    uint32_t RecordSize() const noexcept { return m_headerSize + m_maxMessage + m_trailerSize; }
    const CredHandle& Credential() const noexcept { return m_credential; }
    CtxtHandle& Context() noexcept { return m_context; }

    // Failures are the provider's codes (the provider answers with its code; it leaves the last error alone).
    SECURITY_STATUS Acquire(bool server, SCHANNEL_CRED* cred) noexcept;
    SECURITY_STATUS ClientStep(const char* target, ULONG flags, ULONG dataRep, SecBufferDesc* input,
                               SecBufferDesc* output) noexcept;
    SECURITY_STATUS ServerStep(ULONG flags, ULONG dataRep, SecBufferDesc* input,
                               SecBufferDesc* output) noexcept;
    void FreeBuffer(void* buffer) noexcept;
    // Fills header, trailer, maximum message and the two spare fields.
    SECURITY_STATUS ReadStreamSizes() noexcept;
    SECURITY_STATUS QueryAttribute(ULONG attribute, void* buffer) noexcept;
    SECURITY_STATUS ApplyControl(SecBufferDesc* token) noexcept;
    // Frees the context and the credential handles.
    void Reset() noexcept;
    SECURITY_STATUS Encrypt(SecBufferDesc* message) noexcept;
    // Decrypts the record at the start of data (available bytes). For OK, CONTEXT_EXPIRED and RENEGOTIATE the
    // plaintext is appended to *plain and the bytes after the record move to the start of data (*available is
    // their count); INCOMPLETE moves nothing. 0 with *status the provider's code, or the provider's failure.
    HRESULT Decrypt(uint8_t* data, uint32_t* available, std::string* plain, SECURITY_STATUS* status) noexcept;

private:
    // The record the provider fills for SECPKG_ATTR_STREAM_SIZES starts at m_headerSize.
    uint32_t m_headerSize = 5;
    uint32_t m_trailerSize = 64;
    uint32_t m_maxMessage = 16384;
    uint32_t m_spare[2] = {};
    SecurityFunctionTableA m_table{};
    CredHandle m_credential{};
    CtxtHandle m_context{};
    HMODULE m_module = nullptr;
    bool m_hasTable = false;
};

}  // namespace ssl
