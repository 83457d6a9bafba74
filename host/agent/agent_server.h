#pragma once

// The reference host's proxy server: a SOCKS listener whose connections go to the agent plug-in
// ("com.app.gavrel"), the host events answered by the "[agent]" policy, and a relay sink per session that
// counts the bytes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent_policy.h"
#include "tavrin/agent_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace host {

class CAgentServer final
    : public vesksdk::CComObject<CAgentServer, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CAgentServer(AgentSettings settings) noexcept : m_settings(std::move(settings)) {}

    // Answers an event in place of the policy when it returns true (result and answer filled): for tests of
    // hosts that answer otherwise. Set before Start.
    using EventHook = std::function<bool(std::string_view type, std::string_view context, HRESULT* result,
                                         std::string* answer)>;
    void SetEventHook(EventHook hook) { m_hook = std::move(hook); }
    // The relay sink's answer to a chunk of n bytes in place of 0 (write on): for tests. Set before Start.
    using ChunkHook = std::function<HRESULT(uint64_t n)>;
    void SetChunkHook(ChunkHook hook) { m_chunkHook = std::move(hook); }

    // Loads the socket and agent plug-ins and listens; false with a line on stderr.
    bool Start(InstancesManager* manager, uint32_t engine);
    // The listener's address as "host:port".
    std::string Address() const { return m_address; }
    uint16_t Port() const noexcept { return m_port; }
    // The FTP proxy listener's, the same way (empty and 0 when it is off).
    std::string FtpAddress() const { return m_ftpAddress; }
    uint16_t FtpPort() const noexcept { return m_ftpPort; }
    // Stops listening, ends every session and lets every object go; returns once none of its callbacks runs.
    void Stop();

    // What the sessions did so far.
    uint32_t Accepted() const noexcept { return m_accepted.load(); }
    uint32_t Relayed() const noexcept { return m_relayed.load(); }
    uint32_t Ended() const noexcept { return m_ended.load(); }
    uint64_t Bytes() const noexcept { return m_bytes.load(); }
    // The codes the refused set-ups completed with and the end codes of relays, in order.
    std::vector<uint32_t> Refusals();
    std::vector<uint32_t> EndCodes();
    // "type context" of every host event, for tests; contexts of account events are left out.
    std::vector<std::string> Events();

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    // A relay's end: the session goes.
    void RelayEnded(IVeskIoBridge* bridge, uint32_t code) noexcept;
    void CountBytes(uint64_t n) noexcept { m_bytes.fetch_add(n); }
    // A relayed chunk: counted, and answered.
    HRESULT Chunk(uint64_t n) noexcept {
        CountBytes(n);
        return m_chunkHook ? m_chunkHook(n) : S_OK;
    }

private:
    HRESULT HostEvent(uint64_t sender, IUnknown* object) noexcept;
    // bindHost: the host to listen on (the bind setting when empty).
    HRESULT Bind(std::string_view context, std::string* answer, const std::string& bindHost = {}) noexcept;
    void Accepted(IVeskIoOperation* op, uint64_t which) noexcept;
    bool OpenListener(const std::string& where, const char* what, CInterfacePtr<IVeskTcpSocketListener>* out,
                      uint16_t* port, std::string* address, uint32_t* family);
    HRESULT FtpConnect(uint64_t sender, std::string_view type, std::string_view context) noexcept;
    void BindAccepted(IVeskIoOperation* op) noexcept;
    void SetUp(IVeskIoOperation* op) noexcept;
    bool Accept(uint64_t which = 1) noexcept;

    AgentSettings m_settings;
    EventHook m_hook;
    ChunkHook m_chunkHook;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    CInterfacePtr<IVeskNetwork> m_network;
    CInterfacePtr<IVeskNetAgent> m_agent;
    CInterfacePtr<IVeskTcpSocketListener> m_listener;
    CInterfacePtr<IVeskTcpSocketListener> m_ftpListener;
    std::string m_address;
    uint16_t m_port = 0;
    std::string m_ftpAddress;
    uint16_t m_ftpPort = 0;
    uint32_t m_family = 2;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint32_t> m_accepted{0};
    std::atomic<uint32_t> m_relayed{0};
    std::atomic<uint32_t> m_ended{0};
    std::atomic<uint64_t> m_bytes{0};
    std::mutex m_mutex;  // what follows
    std::map<IVeskIoBridge*, CInterfacePtr<IVeskIoBridge>> m_sessions;
    std::map<uint16_t, CInterfacePtr<IVeskTcpSocketListener>> m_bindListeners;
    std::vector<uint32_t> m_refusals;
    std::vector<uint32_t> m_endCodes;
    std::vector<std::string> m_events;
    // FTP sessions by their client socket: the client's address, and the server its control reached (its
    // data connections go there and to the client only).
    struct FtpSession {
        std::string client;
        std::string server;
    };
    std::map<uint64_t, FtpSession> m_ftpSessions;
};

// tavrin-host --agent: serves until SIGINT or SIGTERM. The exit status.
int RunAgent(InstancesManager* manager, IKeyvalSetter* settings);

}  // namespace host
