/*
 * Declares the SSPI calls with which a host runs TLS over a transport of its own: bytes go in and
 * out through SecBuffer arrays, and no call takes a socket. In the SSPI scheme a caller acquires a
 * credential, repeats InitializeSecurityContextA (client) or AcceptSecurityContext (server) while
 * tokens remain to be exchanged, asks for the stream sizes, then encrypts and decrypts records,
 * and at the end deletes the context before freeing the credential. The calls are declared as
 * exports and have typed slots in SecurityFunctionTableA, where position, not name, decides what a
 * host calls.
 */
#pragma once

// The security provider: the stream-TLS package reached through its function table, with the Windows x64
// record layouts. "SCHANNEL.DLL" (any case) names the layer's pseudo module, whose "InitSecurityInterfaceA"
// hands out the table. Only TLS 1.2 and 1.3 are ever negotiated; renegotiation is refused.

#include <cstddef>
#include <cstdint>

#include "pal/base.h"
#include "pal/export.h"

using SECURITY_STATUS = LONG;

// One typed piece of memory. The 4-byte size and type come first so that the pointer falls on
// offset 8 without padding.
struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
static_assert(sizeof(SecBuffer) == 16);

// Points at an array of cBuffers SecBuffers and holds no bytes itself, so the array and the memory
// behind it must outlive the call that gets the descriptor.
struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    SecBuffer* pBuffers;
};
static_assert(sizeof(SecBufferDesc) == 16);

// Two opaque words. Credentials and contexts are aliases of this one type, so the compiler does
// not notice when one is passed in place of the other.
struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using PCredHandle = CredHandle*;
using PCtxtHandle = CtxtHandle*;
using TimeStamp = int64_t;

// Only declared here: this header passes certificates by pointer and never needs their layout.
struct CERT_CONTEXT;
using HCERTSTORE = void*;

// Goes in as the untyped authData of AcquireCredentialsHandleA, so the compiler checks neither its
// type nor its size. The single counts cMappers and cSupportedAlgs are each followed by 4 bytes of
// padding ahead of their pointers; the six DWORDs at the end fill bytes 56 to 80.
struct SCHANNEL_CRED {
    DWORD dwVersion;
    // Number of certificate pointers in the paCred array.
    DWORD cCreds;
    const CERT_CONTEXT** paCred;
    HCERTSTORE hRootStore;
    DWORD cMappers;
    void** aphMappers;
    DWORD cSupportedAlgs;
    DWORD* palgSupportedAlgs;
    // A mask of the SP_PROT_* bits below.
    DWORD grbitEnabledProtocols;
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags;
    DWORD dwCredFormat;
};
static_assert(sizeof(SCHANNEL_CRED) == 80);

// Result record for SECPKG_ATTR_STREAM_SIZES. A sender uses it to leave room for the header before
// and the trailer after each piece of data, and to split data longer than cbMaximumMessage.
struct SecPkgContext_StreamSizes {
    ULONG cbHeader;
    ULONG cbTrailer;
    ULONG cbMaximumMessage;
    ULONG cBuffers;
    ULONG cbBlockSize;
};
static_assert(sizeof(SecPkgContext_StreamSizes) == 20);

// Results.
inline constexpr SECURITY_STATUS SEC_E_OK = 0;
// SEC_I_* values are positive and are not failures, so a test for SEC_E_OK alone would take a
// handshake that merely needs another round for a broken one.
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
// SEC_E_* values have the top bit set and are negative in the 32-bit SECURITY_STATUS, so "status <
// 0" picks out the errors. The cast spells out the conversion from an unsigned literal.
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030D);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
// In stream use this means that the record is not all there yet: the caller keeps its bytes, reads
// more and calls again, so it must not end the connection.
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<SECURITY_STATUS>(0x80090318);
// Differs from SEC_I_RENEGOTIATE (0x00090321) in the top bit only; compare whole values, never the
// low part.
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<SECURITY_STATUS>(0x80090326);
inline constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090328);
inline constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = static_cast<SECURITY_STATUS>(0x8009035D);
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090330);
inline constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<SECURITY_STATUS>(0x80090331);

// Buffer types.
inline constexpr ULONG SECBUFFER_VERSION = 0;
inline constexpr ULONG SECBUFFER_EMPTY = 0;
inline constexpr ULONG SECBUFFER_DATA = 1;
inline constexpr ULONG SECBUFFER_TOKEN = 2;
// By SSPI convention this marks input left over after the token or record just handled. Those
// bytes belong to the next call, and dropping them loses the start of the next record.
inline constexpr ULONG SECBUFFER_EXTRA = 5;
// The trailer's number is below the header's, although in memory the order is header, data,
// trailer.
inline constexpr ULONG SECBUFFER_STREAM_TRAILER = 6;
inline constexpr ULONG SECBUFFER_STREAM_HEADER = 7;
inline constexpr ULONG SECBUFFER_ALERT = 17;

// Context requests (client, then server).
inline constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x2;
inline constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
inline constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
inline constexpr ULONG ISC_REQ_USE_SUPPLIED_CREDS = 0x80;
// With this flag the package allocates the output token, and the caller hands it back through
// FreeContextBuffer rather than its own allocator.
inline constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x100;
// The client and server sets are not interchangeable: 0x8000 asks for a stream here but is
// ASC_REQ_EXTENDED_ERROR on the server side, where the stream flag is 0x10000.
inline constexpr ULONG ISC_REQ_STREAM = 0x8000;
inline constexpr ULONG ASC_REQ_MUTUAL_AUTH = 0x2;
inline constexpr ULONG ASC_REQ_REPLAY_DETECT = 0x4;
inline constexpr ULONG ASC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr ULONG ASC_REQ_CONFIDENTIALITY = 0x10;
inline constexpr ULONG ASC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr ULONG ASC_REQ_EXTENDED_ERROR = 0x8000;
inline constexpr ULONG ASC_REQ_STREAM = 0x10000;

inline constexpr ULONG SECURITY_NETWORK_DREP = 0x0;
inline constexpr ULONG SECURITY_NATIVE_DREP = 0x10;

// Inbound credentials are for the accepting (server) side, outbound ones for the connecting
// (client) side.
inline constexpr ULONG SECPKG_CRED_INBOUND = 1;
inline constexpr ULONG SECPKG_CRED_OUTBOUND = 2;

// The attribute decides what QueryContextAttributesA writes through its untyped buffer:
// SecPkgContext_StreamSizes for this one, a certificate context pointer for the next.
inline constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;
inline constexpr ULONG SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;

// A DWORD token for ApplyControlToken. In the Schannel scheme the following context call then
// produces the closing message that the caller has to send.
inline constexpr DWORD SCHANNEL_SHUTDOWN = 1;
// Value for SCHANNEL_CRED::dwVersion.
inline constexpr DWORD SCHANNEL_CRED_VERSION = 4;
// A pointer to const text, while the package parameter is a plain char*, so a caller has to cast
// or copy it.
inline constexpr const char* UNISP_NAME_A = "Microsoft Unified Security Protocol Provider";

// Protocol masks.
inline constexpr DWORD SP_PROT_SSL2_SERVER = 0x4;
inline constexpr DWORD SP_PROT_SSL2_CLIENT = 0x8;
inline constexpr DWORD SP_PROT_SSL3_SERVER = 0x10;
inline constexpr DWORD SP_PROT_SSL3_CLIENT = 0x20;
inline constexpr DWORD SP_PROT_TLS1_SERVER = 0x40;
inline constexpr DWORD SP_PROT_TLS1_CLIENT = 0x80;
inline constexpr DWORD SP_PROT_TLS1_1_SERVER = 0x100;
inline constexpr DWORD SP_PROT_TLS1_1_CLIENT = 0x200;
inline constexpr DWORD SP_PROT_TLS1_2_SERVER = 0x400;
inline constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x800;
inline constexpr DWORD SP_PROT_TLS1_3_SERVER = 0x1000;
inline constexpr DWORD SP_PROT_TLS1_3_CLIENT = 0x2000;

// Credential flags.
inline constexpr DWORD SCH_CRED_NO_SYSTEM_MAPPER = 0x2;
inline constexpr DWORD SCH_CRED_NO_SERVERNAME_CHECK = 0x4;
// Leaves the check of the peer's certificate to the caller, who fetches it with
// SECPKG_ATTR_REMOTE_CERT_CONTEXT; SCH_CRED_AUTO_CRED_VALIDATION is the opposite choice.
inline constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
inline constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x10;
inline constexpr DWORD SCH_CRED_AUTO_CRED_VALIDATION = 0x20;
inline constexpr DWORD SCH_CRED_REVOCATION_CHECK_CHAIN = 0x200;

using SEC_GET_KEY_FN = void (*)(void*, void*, ULONG, void**, SECURITY_STATUS*);

using ACQUIRE_CREDENTIALS_HANDLE_FN_A = SECURITY_STATUS (*)(char* principal, char* package,
                                                            ULONG credentialUse, void* logonId,
                                                            void* authData, SEC_GET_KEY_FN getKeyFn,
                                                            void* getKeyArgument, PCredHandle credential,
                                                            TimeStamp* expiry);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(PCredHandle credential);
using INITIALIZE_SECURITY_CONTEXT_FN_A = SECURITY_STATUS (*)(PCredHandle credential, PCtxtHandle context,
                                                             char* targetName, ULONG contextReq,
                                                             ULONG reserved1, ULONG targetDataRep,
                                                             SecBufferDesc* input, ULONG reserved2,
                                                             PCtxtHandle newContext, SecBufferDesc* output,
                                                             ULONG* contextAttr, TimeStamp* expiry);
using ACCEPT_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCredHandle credential, PCtxtHandle context,
                                                       SecBufferDesc* input, ULONG contextReq,
                                                       ULONG targetDataRep, PCtxtHandle newContext,
                                                       SecBufferDesc* output, ULONG* contextAttr,
                                                       TimeStamp* expiry);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCtxtHandle context);
using APPLY_CONTROL_TOKEN_FN = SECURITY_STATUS (*)(PCtxtHandle context, SecBufferDesc* input);
using QUERY_CONTEXT_ATTRIBUTES_FN_A = SECURITY_STATUS (*)(PCtxtHandle context, ULONG attribute, void* buffer);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void* buffer);
using ENCRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle context, ULONG qop, SecBufferDesc* message,
                                               ULONG sequence);
using DECRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle context, SecBufferDesc* message, ULONG sequence,
                                               ULONG* qop);
using SSPI_UNUSED_FN = void (*)();

// 240 bytes: the version, then 29 entries; 18 and 19 are the older places of Encrypt/DecryptMessage.
struct SecurityFunctionTableA {
    // Four bytes, then four of padding, so entry n lies at offset n * 8 and the whole is 8 + 29 *
    // 8 = 240 bytes.
    ULONG dwVersion;
    // Entries of type SSPI_UNUSED_FN have no usable signature here but must stay, since removing
    // one would move all entries after it.
    SSPI_UNUSED_FN EnumerateSecurityPackagesA;
    SSPI_UNUSED_FN QueryCredentialsAttributesA;
    ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    SSPI_UNUSED_FN Reserved2;
    INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContextA;
    ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;
    SSPI_UNUSED_FN CompleteAuthToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    APPLY_CONTROL_TOKEN_FN ApplyControlToken;
    QUERY_CONTEXT_ATTRIBUTES_FN_A QueryContextAttributesA;
    SSPI_UNUSED_FN ImpersonateSecurityContext;
    SSPI_UNUSED_FN RevertSecurityContext;
    SSPI_UNUSED_FN MakeSignature;
    SSPI_UNUSED_FN VerifySignature;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    SSPI_UNUSED_FN QuerySecurityPackageInfoA;
    // Typed like EncryptMessage, and Reserved4 like DecryptMessage, so that a host using the older
    // positions gets matching signatures.
    ENCRYPT_MESSAGE_FN Reserved3;
    DECRYPT_MESSAGE_FN Reserved4;
    SSPI_UNUSED_FN ExportSecurityContext;
    SSPI_UNUSED_FN ImportSecurityContextA;
    SSPI_UNUSED_FN AddCredentialsA;
    SSPI_UNUSED_FN Reserved8;
    SSPI_UNUSED_FN QuerySecurityContextToken;
    ENCRYPT_MESSAGE_FN EncryptMessage;
    DECRYPT_MESSAGE_FN DecryptMessage;
    SSPI_UNUSED_FN SetContextAttributesA;
    SSPI_UNUSED_FN SetCredentialsAttributesA;
    SSPI_UNUSED_FN ChangeAccountPasswordA;
};
static_assert(sizeof(SecurityFunctionTableA) == 240);
// These two offsets pin both places of the encrypt entry: 18 * 8 = 144 and 25 * 8 = 200.
static_assert(offsetof(SecurityFunctionTableA, Reserved3) == 18 * 8);
static_assert(offsetof(SecurityFunctionTableA, EncryptMessage) == 25 * 8);

using INIT_SECURITY_INTERFACE_A = SecurityFunctionTableA* (*)();

extern "C" {
// The table of the stream-TLS package; never null, never freed.
PAL_API SecurityFunctionTableA* InitSecurityInterfaceA() noexcept;
// The exports are noexcept and the table's pointer types are not; C++ converts in that direction
// implicitly, so these functions fit the slots without a cast.
PAL_API SECURITY_STATUS AcquireCredentialsHandleA(char* principal, char* package, ULONG credentialUse,
                                                  void* logonId, void* authData, SEC_GET_KEY_FN getKeyFn,
                                                  void* getKeyArgument, PCredHandle credential,
                                                  TimeStamp* expiry) noexcept;
PAL_API SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) noexcept;
// By SSPI convention context is null on the first call, which fills newContext; later rounds pass
// that handle back in together with the peer's token.
PAL_API SECURITY_STATUS InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context,
                                                   char* targetName, ULONG contextReq, ULONG reserved1,
                                                   ULONG targetDataRep, SecBufferDesc* input, ULONG reserved2,
                                                   PCtxtHandle newContext, SecBufferDesc* output,
                                                   ULONG* contextAttr, TimeStamp* expiry) noexcept;
PAL_API SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context,
                                              SecBufferDesc* input, ULONG contextReq, ULONG targetDataRep,
                                              PCtxtHandle newContext, SecBufferDesc* output,
                                              ULONG* contextAttr, TimeStamp* expiry) noexcept;
PAL_API SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) noexcept;
PAL_API SECURITY_STATUS ApplyControlToken(PCtxtHandle context, SecBufferDesc* input) noexcept;
// Takes no buffer size, so the caller must supply a record that matches the attribute or the write
// may run past its end.
PAL_API SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, ULONG attribute, void* buffer) noexcept;
PAL_API SECURITY_STATUS FreeContextBuffer(void* buffer) noexcept;
// qop is an input in second place here, but the last argument and an output pointer in
// DecryptMessage; the two calls cannot share an argument list.
PAL_API SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG qop, SecBufferDesc* message,
                                       ULONG sequence) noexcept;
PAL_API SECURITY_STATUS DecryptMessage(PCtxtHandle context, SecBufferDesc* message, ULONG sequence,
                                       ULONG* qop) noexcept;
}

namespace pal {

// Stream sizes of every context: a record is at most kTlsHeaderSize + kTlsMaxMessage + kTlsTrailerSize bytes.
inline constexpr ULONG kTlsHeaderSize = 5;
// 2^14, the TLS limit for the plaintext of one record. A 40000-byte message thus takes three
// records: 16384, 16384 and 7232 bytes.
inline constexpr ULONG kTlsMaxMessage = 16384;
// An upper bound, not the usual overhead. The largest record is 5 + 16384 + 2048 = 18437 bytes, so
// a receive buffer below that could never hold one whole.
inline constexpr ULONG kTlsTrailerSize = 2048;

// The name a server context received from its client (SNI) into name/size; "" when none. The length.
PAL_API size_t GetServerNameIndication(PCtxtHandle context, char* name, size_t size) noexcept;
// OpenSSL's reason text of this thread's last provider or certificate failure ("" when none), for a log line.
PAL_API const char* LastSecurityErrorText() noexcept;
// The negotiated version as OpenSSL-free numbers: 0x0303 for TLS 1.2, 0x0304 for TLS 1.3; 0 when none.
PAL_API uint32_t GetNegotiatedVersion(PCtxtHandle context) noexcept;

}  // namespace pal
