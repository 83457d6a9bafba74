#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "echo_watch.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/logger_client.h"

namespace host {

// The echo demo's clients: TCP sockets on frame threads of the host that connect through the
// connection-rate manager and then send their messages one at a time, each after the byte-exact echo of the
// one before. A message is read back while it is written: a large one fills both directions' buffers
// otherwise. Byte i of message m of connection c is EchoByte(c, m, i).
class CEchoClients final
    : public vesksdk::CComObject<CEchoClients, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    CEchoClients(EchoWatch* watch, IVeskNetwork* network, IVeskTcplinkManager* links, uint32_t size) noexcept
        : m_watch(watch), m_network(network), m_links(links), m_size(size) {}

    // Makes count frame threads of engine with a frame each.
    bool Start(InstancesManager* manager, uint32_t engine, uint32_t count);
    uint32_t threads() const noexcept { return static_cast<uint32_t>(m_threads.size()); }
    // Resolves name through resolver for the default family; the address texts in answer order.
    bool Resolve(IVeskDnsResolver* resolver, const std::string& name, std::vector<std::string>* addresses);
    // One connection per entry of messages (its share of the messages) to host:port, spread over the
    // threads; returns once every one is connected (true) or has failed (false: the first failure is the
    // watch's).
    bool Connect(const std::string& host, uint16_t port, const std::vector<uint32_t>& messages);
    // Connections that could not connect.
    uint32_t failedConnects() const noexcept { return m_connectsFailed.load(); }
    // The highest connect count of the manager seen while connecting.
    int32_t peak() const noexcept { return m_peak.load(); }
    // Sends every connection's messages; true when all came back byte-exact and the connections closed.
    bool Run();
    // Closes what is still open, shuts the frames down and lets every object of the run go.
    void Stop();

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    struct Connection {
        uint32_t index = 0;
        uint32_t messages = 0;  // its share
        uint32_t sent = 0;      // the message in flight, or all of them
        uint32_t received = 0;  // bytes of the message in flight that came back
        bool written = false;   // the message in flight is written
        CInterfacePtr<IVeskTcpSocket> socket;
        CInterfacePtr<IVeskIoOperation> op;      // connects, then writes
        CInterfacePtr<IVeskIoOperation> readOp;  // reads while op writes
    };
    struct Thread {
        CInterfacePtr<ITavrinThread> thread;
        CInterfacePtr<ITavrin> frame;
    };

    void Resolved(IVeskIoOperation* op) noexcept;
    void Connected(Connection* c) noexcept;
    void ConnectFailed(const std::string& what) noexcept;
    void Send(Connection* c) noexcept;
    void Read(Connection* c) noexcept;
    void Sent(Connection* c) noexcept;
    void Received(Connection* c) noexcept;
    void Echoed(Connection* c) noexcept;
    void Finish(Connection* c) noexcept;
    void Lost(Connection* c, const char* step, uint32_t error, uint32_t transferred) noexcept;
    void SamplePeak() noexcept;

    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskMessageEvents*>(this), "CEchoClients"};
    EchoWatch* m_watch;
    IVeskNetwork* m_network;
    IVeskTcplinkManager* m_links;
    const uint32_t m_size;
    std::vector<Thread> m_threads;
    std::vector<std::unique_ptr<Connection>> m_connections;  // set up before the first connect
    std::atomic<bool> m_stopping{false};
    std::atomic<uint32_t> m_connected{0};
    std::atomic<uint32_t> m_connectsFailed{0};
    std::string m_firstConnectFailure;  // under m_mutex
    std::atomic<uint32_t> m_finished{0};
    std::atomic<int32_t> m_peak{0};
    std::mutex m_mutex;  // the look-up's answer and the first failed connect
    bool m_resolved = false;
    std::vector<std::string> m_addresses;
};

// The pattern byte at offset of message m of connection c.
uint8_t EchoByte(uint32_t c, uint32_t m, uint32_t offset) noexcept;

}  // namespace host
