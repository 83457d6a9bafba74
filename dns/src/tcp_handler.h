#pragma once

// The resolver of "tcp://" URLs: queries framed with a 2-byte length on links (TCP connections) to the
// servers, kept open and reused. A link that fails, frames badly or speaks while idle is closed and dropped;
// a new server list closes every link of the old one.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dns_handler_base.h"
#include "tavrin/sdk/com_object.h"

namespace dns {

// One frame on a link: the length field and at most 1498 bytes of message.
inline constexpr uint32_t kFrameSize = 1500;
inline constexpr uint32_t kLengthFieldSize = 2;
inline constexpr int32_t kConnectTimeoutMs = 3000;

class CVNetTcpDnsHandler final
    : public vesksdk::CComObject<CVNetTcpDnsHandler, CDnsHandlerBase, IVeskDnsResolver> {
public:
    // The factory's step after Initialise: the servers are the IPv4 list, or the IPv6 list when that is
    // empty.
    HRESULT Start();

    // IVeskDnsResolver
    HRESULT SetDnsServer(tagSTRING svc, const void* pDnsHosts, uint32_t size) noexcept override;
    HRESULT Commit(IUnknown* pData, uint32_t trys) noexcept override;
    // The frame: 7 a new operation, 8 a completed one.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    // For tests: open links, connects started so far, the server list.
    size_t LinkCount();
    uint32_t ConnectsStarted() const noexcept { return m_connects.load(); }
    std::vector<std::string> ServerList();

protected:
    void LastRelease() noexcept override;

private:
    enum class LinkState { Connecting, Busy, Idle };
    struct Link {
        CInterfacePtr<IVeskTcpSocket> socket;
        CInterfacePtr<IVeskIoOperation> op;  // the connect, then the link's reads
        std::string server;
        std::string key;
        LinkState state = LinkState::Connecting;
        uint16_t id = 0;
    };

    void OpenLink(const std::string& server, uint16_t id, uint64_t generation);
    bool SendOnLink(IVeskTcpSocket* socket, const std::string& key, uint16_t id, std::string_view name,
                    uint16_t type, bool onFrameThread);
    // Posts a read of at least the length field on the link's operation; false when it did not start.
    bool ReadFrame(IVeskTcpSocket* socket, IVeskIoOperation* op);
    HRESULT Completed(uint64_t action, IVeskIoOperation* op);
    HRESULT Connected(IVeskIoOperation* op);
    HRESULT Received(IVeskIoOperation* op);
    // Takes the link of op out and closes its socket; E_NOTIMPL, so the core closes the operation too.
    HRESULT DropLink(IVeskIoOperation* op);
    static void CloseLinks(std::vector<Link>& links) noexcept;

    // Under m_lock (the base's lock).
    std::vector<std::string> m_list;
    uint64_t m_generation = 0;        // a new list makes every older link a stranger
    std::set<std::string> m_opening;  // servers whose link is being made, before it is listed
    std::map<IVeskIoOperation*, Link> m_links;
    std::atomic<bool> m_closing{false};
    std::atomic<uint32_t> m_connects{0};
};

}  // namespace dns
