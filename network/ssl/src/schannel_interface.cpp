/*
 * Drives one Schannel credential and one security context through the SSPI function table, for
 * either side of a connection. Acquire comes first, then ClientStep or ServerStep is repeated
 * until the handshake ends. After that ReadStreamSizes gives the framing for Encrypt, and Decrypt
 * opens what arrives. They work on the shared m_credential and m_context, which Reset releases.
 * Without a table, the calls that return a status give SEC_E_SECPKG_NOT_FOUND.
 */
#include "schannel_interface.h"

#include <cstring>

#include "pal/modules.h"

namespace ssl {

namespace {

constexpr const char* kProviderModule = "SCHANNEL.DLL";
constexpr const char* kProviderEntry = "InitSecurityInterfaceA";

bool HasHandle(const SecHandle& h) noexcept { return h.dwLower != 0 || h.dwUpper != 0; }

}  // namespace

CSchannelInterface::CSchannelInterface() noexcept {
    m_module = LoadLibraryA(kProviderModule);
    if (m_module == nullptr) return;
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(GetProcAddress(m_module, kProviderEntry));
    SecurityFunctionTableA* table = init != nullptr ? init() : nullptr;
    if (table == nullptr) {
        FreeLibrary(m_module);
        m_module = nullptr;
        return;
    }
    // The table is copied, but its pointers still lead into the module, so the module stays loaded
    // until the destructor.
    std::memcpy(&m_table, table, sizeof m_table);
    m_hasTable = true;
}

CSchannelInterface::CSchannelInterface(const SecurityFunctionTableA& table) noexcept : m_table(table) {
    m_hasTable = true;
}

CSchannelInterface::~CSchannelInterface() {
    // Handles go first, because the functions that release them live in the library freed next.
    Reset();
    if (m_module != nullptr) FreeLibrary(m_module);
}

// Overwrites m_credential, so call Reset before acquiring a second time.
SECURITY_STATUS CSchannelInterface::Acquire(bool server, SCHANNEL_CRED* cred) noexcept {
    if (!m_hasTable || m_table.AcquireCredentialsHandleA == nullptr) return SEC_E_SECPKG_NOT_FOUND;
    TimeStamp expiry = 0;
    SECURITY_STATUS status = m_table.AcquireCredentialsHandleA(
        nullptr, const_cast<char*>(UNISP_NAME_A), server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND,
        nullptr, cred, nullptr, nullptr, &m_credential, &expiry);
    return status;
}

SECURITY_STATUS CSchannelInterface::ClientStep(const char* target, ULONG flags, ULONG dataRep,
                                               SecBufferDesc* input, SecBufferDesc* output) noexcept {
    if (!m_hasTable) return SEC_E_SECPKG_NOT_FOUND;
    ULONG attributes = 0;
    TimeStamp expiry = 0;
    const bool have = m_context.dwLower != 0 && m_context.dwUpper != 0;
    // The first call passes a null context and the provider fills m_context; later calls hand it
    // back to continue the same handshake.
    return m_table.InitializeSecurityContextA(&m_credential, have ? &m_context : nullptr,
                                              const_cast<char*>(target), flags, 0, dataRep, input, 0,
                                              &m_context, output, &attributes, &expiry);
}

SECURITY_STATUS CSchannelInterface::ServerStep(ULONG flags, ULONG dataRep, SecBufferDesc* input,
                                               SecBufferDesc* output) noexcept {
    if (!m_hasTable) return SEC_E_SECPKG_NOT_FOUND;
    ULONG attributes = 0;
    TimeStamp expiry = 0;
    const bool have = m_context.dwLower != 0 && m_context.dwUpper != 0;
    return m_table.AcceptSecurityContext(&m_credential, have ? &m_context : nullptr, input, flags, dataRep,
                                         have ? nullptr : &m_context, output, &attributes, &expiry);
}

// For output tokens the provider allocated itself, which must go back through its own release
// function.
void CSchannelInterface::FreeBuffer(void* buffer) noexcept {
    if (m_hasTable && buffer != nullptr) m_table.FreeContextBuffer(buffer);
}

// Call after the handshake, when the sizes are known. A message needs header, text and trailer
// room: with header 5 and trailer 36, 100 bytes take 141. A failed query leaves the old sizes in
// place.
SECURITY_STATUS CSchannelInterface::ReadStreamSizes() noexcept {
    if (!m_hasTable) return SEC_E_SECPKG_NOT_FOUND;
    SecPkgContext_StreamSizes sizes{};
    SECURITY_STATUS status = m_table.QueryContextAttributesA(&m_context, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK) return status;
    m_headerSize = sizes.cbHeader;
    m_trailerSize = sizes.cbTrailer;
    m_maxMessage = sizes.cbMaximumMessage;
    m_spare[0] = sizes.cBuffers;
    m_spare[1] = sizes.cbBlockSize;
    return SEC_E_OK;
}

SECURITY_STATUS CSchannelInterface::QueryAttribute(ULONG attribute, void* buffer) noexcept {
    if (!m_hasTable) return SEC_E_SECPKG_NOT_FOUND;
    SECURITY_STATUS status = m_table.QueryContextAttributesA(&m_context, attribute, buffer);
    return status;
}

// A shutdown token just changes the context's state; the bytes to send to the peer come from a
// following handshake step.
SECURITY_STATUS CSchannelInterface::ApplyControl(SecBufferDesc* token) noexcept {
    if (!m_hasTable) return SEC_E_SECPKG_NOT_FOUND;
    SECURITY_STATUS status = m_table.ApplyControlToken(&m_context, token);
    return status;
}

void CSchannelInterface::Reset() noexcept {
    if (!m_hasTable) return;
    if (HasHandle(m_context)) {
        m_table.DeleteSecurityContext(&m_context);
        // Zeroing makes a repeated Reset harmless and lets the next step begin a new handshake.
        m_context = {};
    }
    if (HasHandle(m_credential)) {
        m_table.FreeCredentialsHandle(&m_credential);
        m_credential = {};
    }
}

SECURITY_STATUS CSchannelInterface::Encrypt(SecBufferDesc* message) noexcept {
    if (!m_hasTable) return SEC_E_SECPKG_NOT_FOUND;
    // Some tables carry this function in the reserved slot, used when the named one is null.
    ENCRYPT_MESSAGE_FN encrypt =
        m_table.EncryptMessage != nullptr ? m_table.EncryptMessage : m_table.Reserved3;
    return encrypt(&m_context, 0, message, 0);
}

HRESULT CSchannelInterface::Decrypt(uint8_t* data, uint32_t* available, std::string* plain,
                                    SECURITY_STATUS* status) noexcept {
    if (!m_hasTable) return SEC_E_SECPKG_NOT_FOUND;
    DECRYPT_MESSAGE_FN decrypt =
        m_table.DecryptMessage != nullptr ? m_table.DecryptMessage : m_table.Reserved4;
    SecBuffer buffers[4] = {{*available, SECBUFFER_DATA, data},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    ULONG qop = 0;
    const SECURITY_STATUS code = decrypt(&m_context, &desc, 0, &qop);
    *status = code;
    // A partial record counts as success: *available and the data stay as they were, so the caller
    // can add bytes and retry. *status tells this case apart.
    if (code == SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (code != SEC_E_OK && code != SEC_I_CONTEXT_EXPIRED && code != SEC_I_RENEGOTIATE) return code;
    // append can throw, and an exception leaving a noexcept function would end the process.
    try {
        *available = 0;
        // Decryption is in place, so the text lies inside data and must be appended before
        // leftover bytes are moved over it; the provider lists DATA ahead of EXTRA. With 100 bytes
        // in and a record of 80, the last 20 move to the front and *available becomes 20.
        for (int i = 1; i < 4; ++i) {
            const SecBuffer& b = buffers[i];
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                plain->append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
                // The provider's EXTRA may point anywhere in data: move, never copy.
                std::memmove(data + *available, b.pvBuffer, b.cbBuffer);
                *available += b.cbBuffer;
            }
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return 0;
}

}  // namespace ssl
