#pragma once

// What the UDP, TCP and HTTP handlers share: the requester, the network object, the thread and frame they
// run on, port, family mode and servers, the request table, the answer message and the object contract.
// A handler is a CComObject with this class as its model:
//   class CVNetUdpDnsHandler final : public vesksdk::CComObject<CVNetUdpDnsHandler, CDnsHandlerBase,
//                                                                IVeskDnsResolver> { ... };
// On the last Release the events adapter is detached from the frame first; then the object goes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns_codec.h"
#include "dns_url.h"
#include "request_table.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace dns {

// The message that carries an answer to the requester: lparam1 the error, lparam2 the DnsAnswerList, the
// object the address of the pData pointer.
inline constexpr uint32_t kAnswerMessage = MSG_STATE;
// The operation cache of a handler's frame.
inline constexpr uint32_t kFrameCacheSize = 8;

// The request's IDnsHostInfo as the codec's extract step sees it.
class CHostInfoRequest final : public IDnsRequestView {
public:
    explicit CHostInfoRequest(IDnsHostInfo* data) noexcept : m_data(data) {}
    void Question(std::string* name, uint32_t* family, uint16_t* id) override;
    HRESULT SetCanonical(std::string_view name) override;

private:
    IDnsHostInfo* m_data;
};

// Sorts SetDnsServer's texts by family (":" or "%" IPv6); texts that are no address literal are skipped, so
// a server is never looked up through the resolver that asks it.
DnsServerLists SortServers(const tagSTRING* items, uint32_t count);

class CDnsHandlerBase : public vesksdk::CCloseOnLastReleaseObject, public vesksdk::vesk_message_events_impl {
public:
    explicit CDnsHandlerBase(int32_t initial = 0);
    ~CDnsHandlerBase() override;

    // Keeps the requester, the network object and the thread, and makes the frame on the thread with this
    // handler's events adapter (no frame without a thread).
    HRESULT Initialise(IVeskMessageEvents* requester, IVeskNetwork* network, ITavrinThread* thread,
                       uint16_t port, uint16_t mode, const DnsServerLists& servers);

    uint16_t Port() const noexcept { return m_port; }
    uint16_t Mode() const noexcept { return m_mode; }
    DnsServerLists Servers();
    // Replaces the server list with the literals of items; other items are skipped.
    void ReplaceServers(const tagSTRING* items, uint32_t count);

    // The first part of Commit: sweeps the table and inserts pData's request. E_INVALIDARG for a null or
    // foreign pData. The request's id and the look-up's name and family go to the out arguments.
    HRESULT CommitRequest(IUnknown* pData, bool withDeadline, uint16_t* id, std::string* name,
                          uint32_t* family);
    // The UDP handler's deadline after its first send.
    void AddDeadline(uint16_t id);
    // Forgets the request without a message (a query that could not be sent).
    void DropRequest(uint16_t id);

    // Reads a reply and acts on it: an answer goes to the requester; an alias step gives its name (and the
    // request stays); anything else is ignored. The outcome.
    DnsOutcome HandleReply(const uint8_t* message, size_t length, std::string* alias);
    // Acts on a read reply for data's look-up, as the view of request presents it.
    DnsOutcome ActOnReply(const DnsReply& reply, IDnsHostInfo* data, IDnsRequestView& request,
                          std::string* alias);
    // Remembers that the request of id sent (name, type) to the server of key (ServerKey).
    void RecordSent(uint16_t id, const std::string& server, std::string_view name, uint16_t type);
    // As HandleReply, for a reply that came from the server of key: taken only when its id has a request
    // that sent its question name and type to that server (the name asked or the alias asked).
    // For an alias step, id and type give the reply's query id and question type.
    DnsOutcome HandleReplyFrom(const uint8_t* message, size_t length, const std::string& server,
                               std::string* alias, uint16_t* id, uint16_t* type);
    // Removes the request and sends the answer message to the requester outside the lock; false when the id
    // has no request (a stale answer), or when only is given and the id went to another look-up meanwhile.
    bool Answer(uint16_t id, uint32_t error, const std::vector<std::string>& addresses, uint8_t ttl,
                const IDnsHostInfo* only = nullptr);

    // An operation of the frame with its data buffer: from the frame's cache on the frame thread, made anew
    // on any other. Commit runs under the requester's lock, and a frame with an empty cache asks its sink,
    // whose adapter may be busy delivering an answer that waits for that very lock.
    CInterfacePtr<IVeskIoOperation> TakeOperation(bool onFrameThread, const void* data, uint32_t length,
                                                  uint32_t size);

    size_t PendingCount();
    size_t DeadlineCount();

protected:
    // Detaches the events adapter from the frame first, so no callback reaches a handler on its way out.
    void LastRelease() noexcept override;

    CInterfacePtr<IVeskMessageEvents> m_requester;
    CInterfacePtr<IVeskNetwork> m_network;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    uint16_t m_port = kDnsPort;
    uint16_t m_mode = kModeBoth;
    common::CMutex m_lock;
    DnsServerLists m_servers;  // under m_lock
    CDnsRequestTable m_table;  // under m_lock
};

}  // namespace dns
