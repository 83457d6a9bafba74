/*
 * Keeps a peer address, a host name and a port beside an operation of the core, which it wraps.
 * The host name sits in m_host; address and port live in records inside the core operation's own
 * buffers. The methods that touch them fetch their record through AddressRecordOf and answer
 * E_OUTOFMEMORY when there is none. The class takes no lock, so two threads setting the same
 * operation would mix their writes.
 */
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

// A family whose raw address length is 0 counts as unknown.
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
    // Callers write through the returned pointer, so a buffer too short for a whole record counts
    // as none.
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
    // The false takes over the reference CreateObject gave; the local pointer drops it at the end,
    // and the caller's reference comes from the QueryInterface below.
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

HRESULT CVeskNetIoOperation::GetPeerAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                                            uint32_t* af) noexcept {
    VESK_LOG(
        g_logger, 3,
        "GetPeerAddress: pHost=" << pHost << ", pAddr=" << pAddr << ", pPort=" << pPort << ", af=" << af);
    const vesksdk::SockAddressRecord* record = AddressRecordOf(ForwardTarget(), 0);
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
    vesksdk::SockAddressRecord* first = AddressRecordOf(ForwardTarget(), 0);
    if (first == nullptr) return E_OUTOFMEMORY;
    vesksdk::SockAddressRecord* record = first;
    // Record 0 holds the count of further records. A call with Multi 0 starts over with count 0;
    // the next with Multi 1 fills record 1 and makes the count 1, the one after fills record 2.
    // The count goes up only once the record exists, so a failed call leaves the list as it was.
    if (Multi != 0) {
        record = AddressRecordOf(ForwardTarget(), first->count + 1);
        if (record == nullptr) return E_OUTOFMEMORY;
        ++first->count;
    } else {
        first->count = 0;
    }
    // Family, address, port is the order to keep: the later setters write into the layout the
    // family chose. Raw bytes follow the text and so prevail when both are given.
    if (af != 0 && af != record->family) vesksdk::SetAddressFamily(record, af, true);
    if (record->family == 0) vesksdk::SetAddressFamily(record, DefaultFamily(), true);
    if (pHost.text != nullptr) vesksdk::SetAddressText(record, vesksdk::ViewOf(pHost), true);
    if (pAddr != nullptr) vesksdk::SetRawAddress(record, pAddr);
    // Only the low 16 bits count: 65616 sets port 80, while 0 and 65536 write no port. SetPort is
    // the way to write 0.
    if ((nPort & 0xFFFF) != 0) vesksdk::SetAddressPort(record, static_cast<uint16_t>(nPort));
    return S_OK;
}

HRESULT CVeskNetIoOperation::GetHost(tagSTRING* pHost) noexcept {
    VESK_LOG(g_logger, 3, "GetHost: pHost=" << pHost);
    // The pair points into m_host, so it holds only until the next SetHost or the end of this
    // object.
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
        // From "[fe80::1%eth0]" the brackets are gone by now; m_host gets "fe80::1", while view
        // still carries the zone for the address record below.
        m_host.assign(view.substr(0, view.find('%')));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (check == 0) return S_OK;
    vesksdk::SockAddressRecord* record = AddressRecordOf(ForwardTarget(), 0);
    if (record == nullptr) return E_OUTOFMEMORY;
    // S_FALSE means the text could not be turned into an address; m_host has been set all the
    // same.
    return vesksdk::SetAddressText(record, view, true) ? S_OK : S_FALSE;
}

HRESULT CVeskNetIoOperation::GetPort(uint16_t* pPort) noexcept {
    VESK_LOG(g_logger, 3, "GetPort: pPort=" << pPort);
    if (pPort == nullptr) return E_INVALIDARG;
    const vesksdk::SockAddressRecord* record = AddressRecordOf(ForwardTarget(), 0);
    if (record == nullptr) return E_OUTOFMEMORY;
    *pPort = 0;
    return vesksdk::GetAddressPort(record, pPort) ? S_OK : S_FALSE;
}

HRESULT CVeskNetIoOperation::SetPort(uint32_t nPort) noexcept {
    VESK_LOG(g_logger, 3, "SetPort: nPort=" << nPort);
    vesksdk::SockAddressRecord* record = AddressRecordOf(ForwardTarget(), 0);
    if (record == nullptr) return E_OUTOFMEMORY;
    // A port has a place only in a known family's layout, so such a record gets the default family
    // first.
    if (!HasKnownFamily(record)) vesksdk::SetAddressFamily(record, DefaultFamily(), true);
    vesksdk::SetAddressPort(record, static_cast<uint16_t>(nPort));
    return S_OK;
}

}  // namespace telvor
