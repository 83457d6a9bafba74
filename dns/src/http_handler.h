#pragma once

// The resolver of "http://", "httpt://" and "https://" URLs: each name goes out as a GET whose path is made
// from a pattern, over a link (a TCP socket wrapped in the "http" message socket), and the reply body gives
// the addresses. Links stay open for later names; one that fails, answers with an error status, asks to
// close or speaks while idle is closed and dropped, and a new server list closes every link of the old one.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dns_handler_base.h"
#include "tavrin/net_interfaces.h"
#include "tavrin/sdk/com_object.h"

namespace dns {

inline constexpr std::string_view kHostPlaceholder = "[host]";
inline constexpr std::string_view kIpPlaceholder = "[ip]";
inline constexpr std::string_view kFamilyPlaceholder = "[af]";
inline constexpr std::string_view kHttpVersionKey = ";version";
inline constexpr std::string_view kDefaultHttpVersion = "1.1";
inline constexpr int32_t kHttpConnectTimeoutMs = 3000;

// The path of one look-up: the first "[host]" becomes the name, the first "[ip]" the link's local address
// and the first "[af]" "4" for family 2 and "6" otherwise; the substituted texts are percent-encoded.
std::string ExpandDohPattern(std::string_view pattern, std::string_view name, std::string_view local,
                             uint32_t family);

class CVNetHttpxDnsHandler final
    : public vesksdk::CComObject<CVNetHttpxDnsHandler, CDnsHandlerBase, IVeskDnsResolver> {
public:
    // The factory's step after Initialise: the pattern (which holds "[host]"), the request headers (one
    // reference kept) and TLS. The servers are the IPv4 list, or the IPv6 list when that is empty.
    HRESULT Start(std::string pattern, IKeyvalSetter* headers, bool tls);

    // IVeskDnsResolver
    HRESULT SetDnsServer(tagSTRING svc, const void* pDnsHosts, uint32_t size) noexcept override;
    HRESULT Commit(IUnknown* pData, uint32_t trys) noexcept override;
    // The frame asks for an operation with message 7 and an empty slot; the same message with a set in the
    // slot is an event of the TLS layer, which is left to it (E_NOTIMPL). 8 a completed operation.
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
        CInterfacePtr<INet> socket;
        CInterfacePtr<IVeskIoOperation> op;  // the connect, then the link's reads
        std::string server;
        LinkState state = LinkState::Connecting;
        uint16_t id = 0;
        CInterfacePtr<IDnsHostInfo> data;  // the look-up the link serves while busy
    };

    void OpenLink(const std::string& server, uint16_t id, uint64_t generation);
    // Writes the look-up's request on the link; false when it did not go out.
    bool SendOnLink(INet* socket, IDnsHostInfo* data);
    // Posts a read of one whole reply on the link's operation; false when it did not start.
    static bool ReadReply(INet* socket, IVeskIoOperation* op);
    HRESULT Completed(uint64_t action, IVeskIoOperation* op);
    HRESULT Connected(IVeskIoOperation* op);
    HRESULT Received(IVeskIoOperation* op);
    // Takes the link of op out and closes its socket; E_NOTIMPL, so the core closes the operation too.
    HRESULT DropLink(IVeskIoOperation* op);
    static void CloseLinks(std::vector<Link>& links) noexcept;

    std::string m_pattern;
    CInterfacePtr<IKeyvalSetter> m_headers;
    std::string m_protocol;  // "tcp/1.1" or "tls/1.1"
    uint16_t m_familyMode = kModeInet;

    // Under m_lock (the base's lock).
    std::vector<std::string> m_list;
    uint64_t m_generation = 0;        // a new list makes every older link a stranger
    std::set<std::string> m_opening;  // servers whose link is being made, before it is listed
    std::map<IVeskIoOperation*, Link> m_links;
    std::atomic<bool> m_closing{false};
    std::atomic<uint32_t> m_connects{0};
};

}  // namespace dns
