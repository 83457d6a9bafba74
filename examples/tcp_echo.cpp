// A TCP echo server: the core, one frame thread, a listener on 127.0.0.1 and an echo of every connection.
// usage: tcp_echo [PORT [CONNECTIONS]]   (port 0 takes a free one; it ends after CONNECTIONS, default 1)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tavrin/codes.h"
#include "tavrin/core.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_pair.h"

constexpr uint32_t kRoom = 65536;  // bytes one read may take

// A call that started a request (1: queued behind another); anything else failed.
bool Started(HRESULT hr) { return hr == S_OK || hr == S_FALSE; }
// The out-parameter of the calls that take an interface id.
template <class T>
void** Out(CInterfacePtr<T>& holder) {
    return reinterpret_cast<void**>(holder.put());
}

// The frame's event sink: every completion arrives here, on the frame thread.
class CEcho final : public vesksdk::CComObject<CEcho, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t action, IUnknown** object) noexcept override {
        if (message == MSG_EXECUTE) {  // the stop request of main: the listener and the frame close here
            listener->Close(0);
            frame->Shutdown();
            listener = nullptr;  // what the sink holds goes too, so Destory finds nothing alive
            frame = nullptr;
            network = nullptr;
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        uint32_t error = 0, transferred = 0;
        op->GetCompletedResult(&error, &transferred, nullptr);
        if (action == IO_ACCEPT) {  // a new connection: it reads with an operation of its own
            CInterfacePtr<IVeskIoDevice> device;
            CInterfacePtr<IVeskIoOperation> io;
            if (error == 0 && op->GetCompletedObject(1, IID_IVeskIoDevice, Out(device)) == S_OK &&
                network->CreateVeskIoOperation(frame.get(), OP_TYPE_DEFAULT, 0, IID_IVeskIoOperation,
                                               Out(io)) == S_OK &&
                io->AllocIoBuffer(0, nullptr, 0, 0, kRoom, nullptr) == S_OK) {
                connections[io.get()] = {device, io};
                io->SetIoBuffer(0, kRoom, 1);
                device->Read(io.get());
            }
            listener->Accept(op.get());  // the accept operation waits for the next one
            return S_OK;
        }
        auto found = connections.find(op.get());
        if (found == connections.end()) return E_NOTIMPL;
        IVeskIoDevice* device = found->second.device.get();
        if (error == 0 && action == IO_READ && transferred > 0) {  // what came in goes back out
            op->SetIoBuffer(0, transferred, transferred);
            if (Started(device->Write(op.get(), 0))) return S_OK;
        } else if (error == 0 && action == IO_WRITE) {  // written: read again
            op->SetIoBuffer(0, kRoom, 1);
            if (Started(device->Read(op.get()))) return S_OK;
        }
        device->Close(0);  // the peer's end (or an error) ends the connection
        connections.erase(found);
        ended.fetch_add(1);
        ended.notify_all();
        return E_NOTIMPL;  // the core closes and releases the operation
    }

    CInterfacePtr<IVeskNetwork> network;
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<IVeskTcpSocketListener> listener;
    struct Connection {
        CInterfacePtr<IVeskIoDevice> device;
        CInterfacePtr<IVeskIoOperation> op;  // it reads and writes in turn
    };
    std::map<IVeskIoOperation*, Connection> connections;
    std::atomic<int> ended{0};
};

int Serve(InstancesManager* manager, uint16_t port, int count) {
    CInterfacePtr<ITavrinThreadFactory> factory;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<CEcho> echo;
    CInterfacePtr<IVeskIoOperation> accept;
    if (manager->Verify(vesksdk::MakeStringPair("com.app.telvor")) != S_OK ||
        manager->GetInstance(vesksdk::MakeStringPair("threadfactory"), IID_ITavrinThreadFactory,
                             Out(factory)) != S_OK ||
        vesksdk::CreateObject<CEcho>(echo.put()) != S_OK ||
        manager->GetInstance(vesksdk::MakeStringPair("telvor"), IID_IVeskNetwork, Out(echo->network)) ||
        factory->CreateTavrinThread(nullptr, nullptr, ENGINE_COMPLETION_PORT, echo.get(), thread.put()) ||
        thread->CreateTavrin(echo.get(), 8, echo->frame.put()) != S_OK ||
        echo->network->CreateVeskTcpSocketListener(vesksdk::MakeStringPair(""), echo->listener.put()) ||
        echo->listener->Open(thread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) != S_OK ||
        echo->listener->Bind(vesksdk::MakeStringPair("127.0.0.1"), port, 0, nullptr) != S_OK ||
        echo->listener->GetSockAddress(nullptr, nullptr, &port, nullptr) != S_OK ||
        echo->network->CreateVeskIoOperation(echo->frame.get(), OP_TYPE_DEFAULT, 0, IID_IVeskIoOperation,
                                             Out(accept)) != S_OK ||
        echo->listener->Accept(accept.get()) != S_OK) {
        fprintf(stderr, "tcp_echo: no listener\n");
        return 1;
    }
    printf("tcp_echo: listening on 127.0.0.1:%u\n", port);
    fflush(stdout);
    for (int seen; (seen = echo->ended.load()) < count;) echo->ended.wait(seen);
    // From a plain thread Dispatch returns once the request ran, with 1223 for the ended request.
    const HRESULT stopped = thread->Dispatch(nullptr, echo.get(), MSG_EXECUTE, 0, 0, nullptr);
    if (stopped != S_OK && stopped != ERROR_CANCELLED) {
        fprintf(stderr, "tcp_echo: the stop request was refused (%d)\n", static_cast<int>(stopped));
        return 1;
    }
    printf("tcp_echo: %d connections echoed\n", count);
    return 0;
}

int main(int argc, char** argv) {
    const auto port = static_cast<uint16_t>(argc > 1 ? atoi(argv[1]) : 0);
    const int count = argc > 2 ? atoi(argv[2]) : 1;
    if (Initialize(nullptr, nullptr) != S_OK) return 1;
    const int status = Serve(GetInstancesManager(), port, count);
    Destory();
    return status;
}
