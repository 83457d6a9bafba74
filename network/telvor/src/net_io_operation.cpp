#include "net_io_operation.h"

#include <cstring>

#include "default_family.h"
#include "log_text.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskNetIoOperation");

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool HasKnownFamily(const vesksdk::SockAddressRecord* record) noexcept {
    return vesksdk::RawAddressLength(record->family) != 0;
}

}  // namespace

vesksdk::SockAddressRecord* AddressRecordOf(IVeskIoOperation* operation, uint32_t index) noexcept {
    if (operation == nullptr) return nullptr;
    CInterfacePtr<IBuffer> buffer;
    if (vesksdk::HolderGetInto(operation, HOLDER_OP_ADDRESS, index, &buffer) != S_OK || !buffer) {
        return nullptr;
    }
    void* data = nullptr;
    uint32_t length = 0;
    if (buffer->GetData(&data, &length) != S_OK || data == nullptr ||
        length < sizeof(vesksdk::SockAddressRecord)) {
        return nullptr;
    }
    // The operation keeps the buffer: the record lives as long as the operation.
    return static_cast<vesksdk::SockAddressRecord*>(data);
}

HRESULT CVeskNetIoOperation::New(IVeskIoOperation* inner, uint32_t family, REFIID riid,
                                 void** ppObject) noexcept {
    if (inner == nullptr || ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    IVeskNetIoOperation* made = nullptr;
    if (const HRESULT hr = vesksdk::CreateObject<CVeskNetIoOperation>(&made, inner); hr != S_OK) return hr;
    CInterfacePtr<IVeskNetIoOperation> object(made, false);
    // Completions hand this object, not the core's, to the owner's sink.
    inner->Set(HOLDER_OP_OBJECT, 0, static_cast<IVeskNetIoOperation*>(object.get()));
    if (family != OP_TYPE_NO_FAMILY) {
        if (vesksdk::SockAddressRecord* record = AddressRecordOf(inner, 0); record != nullptr) {
            vesksdk::SetAddressFamily(record, family, true);
        }
    }
    return object->QueryInterface(riid, ppObject);
}

CVeskNetIoOperation::~CVeskNetIoOperation() = default;

HRESULT CVeskNetIoOperation::Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept {
    return m_inner->Get(index, flags, riid, ppv);
}
HRESULT CVeskNetIoOperation::Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept {
    return m_inner->Set(index, flags, object);
}
HRESULT CVeskNetIoOperation::GetOwnerThread(void** ppThread) noexcept {
    return m_inner->GetOwnerThread(ppThread);
}
HRESULT CVeskNetIoOperation::IsPending() noexcept { return m_inner->IsPending(); }
HRESULT CVeskNetIoOperation::AllocIoBuffer(uint32_t index, const void* src, uint32_t offset, uint32_t length,
                                           uint32_t size, void** ppData) noexcept {
    return m_inner->AllocIoBuffer(index, src, offset, length, size, ppData);
}
HRESULT CVeskNetIoOperation::GetIoBufferObject(uint32_t index, IBuffer** ppBuffer, void** ppData) noexcept {
    return m_inner->GetIoBufferObject(index, ppBuffer, ppData);
}
HRESULT CVeskNetIoOperation::SetIoBufferObject(uint32_t index, IBuffer* buffer) noexcept {
    return m_inner->SetIoBufferObject(index, buffer);
}
HRESULT CVeskNetIoOperation::GetIoParams(uint32_t type, void** ppParam) noexcept {
    return m_inner->GetIoParams(type, ppParam);
}
HRESULT CVeskNetIoOperation::GetOpParams(uint32_t* message, uint64_t* lparam1, uint64_t* lparam2) noexcept {
    return m_inner->GetOpParams(message, lparam1, lparam2);
}
HRESULT CVeskNetIoOperation::SetOpParams(uint32_t message, const uint64_t* lparam1,
                                         uint64_t lparam2) noexcept {
    return m_inner->SetOpParams(message, lparam1, lparam2);
}
HRESULT CVeskNetIoOperation::SetOpParam1(uint64_t lparam1) noexcept { return m_inner->SetOpParam1(lparam1); }
HRESULT CVeskNetIoOperation::GetIoBufferSize(uint32_t* size, uint32_t* minimum) noexcept {
    return m_inner->GetIoBufferSize(size, minimum);
}
HRESULT CVeskNetIoOperation::SetIoBufferSize(uint32_t size) noexcept {
    return m_inner->SetIoBufferSize(size);
}
HRESULT CVeskNetIoOperation::SetIoBuffer(uint32_t offset, uint32_t size, uint32_t minimum) noexcept {
    return m_inner->SetIoBuffer(offset, size, minimum);
}
HRESULT CVeskNetIoOperation::ResetIoBuffers(uint32_t capacity, void** ppArea) noexcept {
    return m_inner->ResetIoBuffers(capacity, ppArea);
}
HRESULT CVeskNetIoOperation::SetIoBuffers(const IoBufferEntry* entries, uint32_t count,
                                          uint32_t minimum) noexcept {
    return m_inner->SetIoBuffers(entries, count, minimum);
}
HRESULT CVeskNetIoOperation::AddIoBuffers(const IoBufferEntry* entries, uint32_t count,
                                          uint32_t minimum) noexcept {
    return m_inner->AddIoBuffers(entries, count, minimum);
}
HRESULT CVeskNetIoOperation::WriteIoBuffers(const IoBufferEntry* entries, uint32_t* count, uint32_t* written,
                                            uint32_t* minimumLeft) noexcept {
    return m_inner->WriteIoBuffers(entries, count, written, minimumLeft);
}
HRESULT CVeskNetIoOperation::WriteTo(uint32_t flags, IVeskIoOperation* dst, uint32_t* written,
                                     uint32_t* dstMinimum, uint32_t* remaining) noexcept {
    return m_inner->WriteTo(flags, dst, written, dstMinimum, remaining);
}
HRESULT CVeskNetIoOperation::GetCompletedResult(uint32_t* errcode, uint32_t* transferred,
                                                uint32_t* requestEnd) noexcept {
    return m_inner->GetCompletedResult(errcode, transferred, requestEnd);
}
HRESULT CVeskNetIoOperation::SetCompletedResult(uint32_t errcode) noexcept {
    return m_inner->SetCompletedResult(errcode);
}
HRESULT CVeskNetIoOperation::SetTransferred(uint32_t transferred) noexcept {
    return m_inner->SetTransferred(transferred);
}
HRESULT CVeskNetIoOperation::Advance(uint32_t bytes) noexcept { return m_inner->Advance(bytes); }
HRESULT CVeskNetIoOperation::GetCompletedObject(uint32_t bDetach, REFIID riid, void** ppv) noexcept {
    return m_inner->GetCompletedObject(bDetach, riid, ppv);
}
HRESULT CVeskNetIoOperation::SetCompletedObject(IUnknown* object) noexcept {
    return m_inner->SetCompletedObject(object);
}

HRESULT CVeskNetIoOperation::GetPeerAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                                            uint32_t* af) noexcept {
    VESK_LOG(
        g_logger, 3,
        "GetPeerAddress: pHost=" << pHost << ", pAddr=" << pAddr << ", pPort=" << pPort << ", af=" << af);
    const vesksdk::SockAddressRecord* record = AddressRecordOf(m_inner.get(), 0);
    if (record == nullptr) return E_OUTOFMEMORY;
    if (af != nullptr) *af = record->family;
    if (pPort != nullptr) {
        *pPort = 0;
        vesksdk::GetAddressPort(record, pPort);
    }
    if (pAddr != nullptr) vesksdk::CopyRawAddress(record, pAddr);
    if (pHost != nullptr) {
        try {
            std::string text;
            vesksdk::GetAddressText(record, &text);
            pHost->Set(vesksdk::MakeStringPair(text));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT CVeskNetIoOperation::SetPeerAddress(uint32_t Multi, tagSTRING pHost, const void* pAddr,
                                            uint32_t nPort, uint32_t af) noexcept {
    VESK_LOG(g_logger, 3,
             "SetPeerAddress: Multi=" << Multi << ", pHost=" << LogText(pHost) << ", pAddr=" << pAddr
                                      << ", nPort=" << nPort << ", af=" << af);
    vesksdk::SockAddressRecord* first = AddressRecordOf(m_inner.get(), 0);
    if (first == nullptr) return E_OUTOFMEMORY;
    vesksdk::SockAddressRecord* record = first;
    if (Multi != 0) {
        record = AddressRecordOf(m_inner.get(), first->count + 1);
        if (record == nullptr) return E_OUTOFMEMORY;
        ++first->count;
    } else {
        first->count = 0;
    }
    if (af != 0 && af != record->family) vesksdk::SetAddressFamily(record, af, true);
    if (record->family == 0) vesksdk::SetAddressFamily(record, DefaultFamily(), true);
    if (pHost.text != nullptr) vesksdk::SetAddressText(record, vesksdk::ViewOf(pHost), true);
    if (pAddr != nullptr) vesksdk::SetRawAddress(record, pAddr);
    if ((nPort & 0xFFFF) != 0) vesksdk::SetAddressPort(record, static_cast<uint16_t>(nPort));
    return S_OK;
}

HRESULT CVeskNetIoOperation::GetHost(tagSTRING* pHost) noexcept {
    VESK_LOG(g_logger, 3, "GetHost: pHost=" << pHost);
    if (pHost != nullptr) *pHost = vesksdk::MakeStringPair(m_host);
    return m_host.empty() ? S_FALSE : S_OK;
}

HRESULT CVeskNetIoOperation::SetHost(tagSTRING host, uint32_t check) noexcept {
    VESK_LOG(g_logger, 3, "SetHost: host=" << LogText(host) << ", check=" << check);
    const char* text = host.text;
    if (text == nullptr) return E_INVALIDARG;
    std::string_view view(text, host.length);
    while (!view.empty() && (IsBlank(view.front()) || view.front() == '[')) view.remove_prefix(1);
    while (!view.empty() && (IsBlank(view.back()) || view.back() == ']')) view.remove_suffix(1);
    if (view.empty()) return E_INVALIDARG;
    view = view.substr(0, view.find('\0'));
    try {
        m_host.assign(view.substr(0, view.find('%')));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (check == 0) return S_OK;
    vesksdk::SockAddressRecord* record = AddressRecordOf(m_inner.get(), 0);
    if (record == nullptr) return E_OUTOFMEMORY;
    return vesksdk::SetAddressText(record, view, true) ? S_OK : S_FALSE;
}

HRESULT CVeskNetIoOperation::GetPort(uint16_t* pPort) noexcept {
    VESK_LOG(g_logger, 3, "GetPort: pPort=" << pPort);
    if (pPort == nullptr) return E_INVALIDARG;
    const vesksdk::SockAddressRecord* record = AddressRecordOf(m_inner.get(), 0);
    if (record == nullptr) return E_OUTOFMEMORY;
    *pPort = 0;
    return vesksdk::GetAddressPort(record, pPort) ? S_OK : S_FALSE;
}

HRESULT CVeskNetIoOperation::SetPort(uint32_t nPort) noexcept {
    VESK_LOG(g_logger, 3, "SetPort: nPort=" << nPort);
    vesksdk::SockAddressRecord* record = AddressRecordOf(m_inner.get(), 0);
    if (record == nullptr) return E_OUTOFMEMORY;
    if (!HasKnownFamily(record)) vesksdk::SetAddressFamily(record, DefaultFamily(), true);
    vesksdk::SetAddressPort(record, static_cast<uint16_t>(nPort));
    return S_OK;
}

}  // namespace telvor
