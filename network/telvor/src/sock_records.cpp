/*
 * Reads a socket's local address with getsockname and hands out the parts asked for, and chooses
 * the record that receives a bind's address: the operation's own or the fallback given.
 */
#include "sock_records.h"

#include <string>

#include "tavrin/codes.h"
#include "tavrin/sdk/string_pair.h"

namespace telvor {

HRESULT GetLocalSockAddress(SOCKET s, uint32_t family, IStringSetter* pHost, void* pAddr,
                            uint16_t* pPort) noexcept {
    vesksdk::SockAddressRecord record{};
    vesksdk::SetAddressFamily(&record, family, true);
    // Goes in as the room available and comes back as the size written.
    int length = static_cast<int>(sizeof(record.address));
    if (getsockname(s, reinterpret_cast<sockaddr*>(&record.address), &length) != 0) {
        const int error = WSAGetLastError();
        // An error of 0 is replaced, since it would read as S_OK.
        return error != 0 ? static_cast<HRESULT>(error) : static_cast<HRESULT>(WSAEINVAL);
    }
    if (pPort != nullptr) vesksdk::GetAddressPort(&record, pPort);
    if (pAddr != nullptr) vesksdk::CopyRawAddress(&record, pAddr);
    if (pHost != nullptr) {
        try {
            std::string text;
            vesksdk::GetAddressText(&record, &text);
            pHost->Set(vesksdk::MakeStringPair(text));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

vesksdk::SockAddressRecord* BindRecordOf(IVeskIoOperation* op, vesksdk::SockAddressRecord* local) noexcept {
    if (op == nullptr) return local;
    // Stamped before the record is looked for, so an operation without one is marked as a bind all
    // the same.
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_BIND);
    void* param = nullptr;
    if (op->GetIoParams(1, &param) != S_OK || param == nullptr) return local;
    return static_cast<vesksdk::SockAddressRecord*>(param);
}

}  // namespace telvor
