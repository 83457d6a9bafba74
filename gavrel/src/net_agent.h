#pragma once

// The agent plug-in's root object ("com.app.gavrel"): it turns each client connection the host hands it into
// a proxy-server session, and routes the inbound connections of the ports its sessions listen on.

#include <cstdint>
#include <map>
#include <string>

#include "tavrin/agent_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace gavrel {

// A session's route: the port and the serial of its entry. A route of another generation (taken out by an
// inbound connection, or dropped by Shutdown) is never mistaken for a newer one on the same port.
struct PortRoute {
    uint16_t port = 0;
    uint64_t serial = 0;  // 0: no route
    bool IsEnd() const noexcept { return serial == 0; }
};

class CVeskNetAgent final : public vesksdk::CComObjectChain<CVeskNetAgent, vesksdk::CMultiThreadModelObject,
                                                            IVeskNetAgent, ITavrinPlugin> {
public:
    // The export's factory: *out receives the ITavrinPlugin face with one reference.
    static HRESULT New(void** out) noexcept;

    // IVeskMessageEvents: an inbound connection accepted on a routed port (lparam1: the local port).
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;
    // IVeskNetAgent
    HRESULT Connect(IVeskRawSocket* lpVeskRawSocket, tagSTRING protocol, IVeskIoOperation* lpVeskIoOperation,
                    uint32_t timeout) noexcept override;
    // ITavrinPlugin
    HRESULT Startup(InstancesManager* manager, IUnknown* host, IKeyvalSetter* settings) noexcept override;
    HRESULT Shutdown() noexcept override;

    // The end route when the port already has one (the first sink keeps it).
    PortRoute AddPortRoute(uint16_t port, IVeskMessageEvents* sink) noexcept;
    // Nothing for the end route; the route becomes the end route.
    void RemovePortRoute(PortRoute& route) noexcept;

    // The socket plug-in's network object (a reference for the caller); null outside Startup..Shutdown.
    CInterfacePtr<IVeskNetwork> Network() noexcept;
    // "anonymous:" and the anonymous password.
    std::string AnonymousAccount() const;
    // gavrel_ftp_bounce=1: the FTP proxy's data connections may go to other hosts than the controls' peers.
    bool FtpBounce() const noexcept { return m_ftpBounce; }

private:
    struct Entry {
        uint64_t serial;
        CInterfacePtr<IVeskMessageEvents> sink;
    };

    common::CMutex m_lock;  // the route map and the held objects
    std::map<uint16_t, Entry> m_routes;
    uint64_t m_serial = 0;
    CInterfacePtr<InstancesManager> m_manager;
    CInterfacePtr<IVeskNetwork> m_network;
    std::string m_anonymousPassword;
    bool m_ftpBounce = false;  // set by Startup, before any session
};

// The argument of an FTP PORT or EPRT command, or the inside of a 227 or 229 reply, as a host and a port.
bool ParseDataAddress(std::string_view text, std::string* host, uint16_t* port);

}  // namespace gavrel
