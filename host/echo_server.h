#pragma once

#include <atomic>
#include <map>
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

// The echo demo's server: a listener on a frame thread of the host hands the accepted connections in turn
// to the frame threads it made itself, one per processor. On its thread, each connection reads what comes
// and writes the same bytes back until its client closes.
class CEchoServer final
    : public vesksdk::CComObject<CEchoServer, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    CEchoServer(EchoWatch* watch, IVeskNetwork* network) noexcept : m_watch(watch), m_network(network) {}

    // Listens on host at a port the system picks (*port); the listener's own thread has the given engine,
    // and its connection threads take theirs from the "mabrin_apc_val" setting. false on a failure, which
    // the watch has.
    bool Start(InstancesManager* manager, uint32_t engine, const std::string& host, uint16_t* port);
    // Waits until count connections were accepted and closed again by their clients.
    bool WaitClosed(uint32_t count);
    // The connection threads that served at least one connection.
    uint32_t threadsUsed();
    // Closes the listener and whatever is still open on their threads, shuts the frames down and lets every
    // object of the run go.
    void Stop();

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    struct Connection;
    // A connection thread with the frame its connections' operations are made on.
    struct Served {
        CInterfacePtr<ITavrinThread> thread;
        CInterfacePtr<ITavrin> frame;
        std::vector<std::unique_ptr<Connection>> connections;
    };
    struct Connection {
        Served* on = nullptr;
        CInterfacePtr<IVeskIoDevice> device;
        CInterfacePtr<IVeskIoOperation> op;
    };

    HRESULT Accepted(IVeskIoOperation* accept) noexcept;
    void Accept(IVeskIoOperation* accept) noexcept;
    void Begin(Connection* c) noexcept;
    void Echo(Connection* c, uint64_t action) noexcept;
    void End(Connection* c) noexcept;
    void EndThread(Served* served) noexcept;
    Served* ServedOn(ITavrinThread* thread);

    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskMessageEvents*>(this), "CEchoServer"};
    EchoWatch* m_watch;
    IVeskNetwork* m_network;
    CInterfacePtr<ITavrinThread> m_acceptThread;
    CInterfacePtr<ITavrin> m_acceptFrame;
    CInterfacePtr<IVeskTcpSocketListener> m_listener;  // used on the listener's thread once started
    std::vector<CInterfacePtr<IVeskIoOperation>> m_accepts;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint32_t> m_accepted{0};
    std::atomic<uint32_t> m_closed{0};
    std::mutex m_mutex;  // m_served: grown on the listener's thread, read by the others
    std::map<ITavrinThread*, std::unique_ptr<Served>> m_served;
};

}  // namespace host
