// A TCP client: resolves a name through the network object's resolver, connects to the first IPv4 address
// with a time-out, writes a text, reads the same number of bytes back and closes.
// usage: resolve_connect HOST PORT [TEXT]
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tavrin/codes.h"
#include "tavrin/core.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

constexpr int32_t kConnectTimeout = 5000;  // milliseconds

template <class T>
void** Out(CInterfacePtr<T>& holder) {
    // The instance calls take a void**, so the address that put() gives is cast; T has to match
    // the interface id passed beside it.
    return reinterpret_cast<void**>(holder.put());
}

// The frame's event sink: main starts one request at a time and waits here for its completion.
class CWaiter final
    : public vesksdk::CComObject<CWaiter, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Runs for the frame while main may be blocked in Wait, so the result is handed over under
    // m_mutex. State messages are accepted without action, and other messages are declined with
    // E_NOTIMPL.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t action, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        uint32_t error = 0;
        CInterfaceQIPtr<IVeskIoOperation>(*object)->GetCompletedResult(&error, nullptr, nullptr);
        std::scoped_lock lock(m_mutex);
        m_done = {true, action, error};
        m_changed.notify_all();
        return S_OK;  // main keeps the operation
    }
    // The completion's error code, once the request of action completed; hr when it never started.
    uint32_t Wait(HRESULT hr, uint64_t action) {
        // S_FALSE means the request was queued, so a completion still follows. After another
        // result none will come, and waiting would block for good.
        if (hr != S_OK && hr != S_FALSE) return static_cast<uint32_t>(hr);
        std::unique_lock lock(m_mutex);
        // The request was started before this call, so its completion may already be here. The
        // arrived flag keeps it until it is looked at, and no wake-up is lost.
        m_changed.wait(lock, [this] { return m_done.arrived; });
        // Cleared for the next request: m_done has room for one completion, which is enough while
        // one request runs at a time.
        m_done.arrived = false;
        return m_done.action == action ? m_done.error : static_cast<uint32_t>(E_UNEXPECTED);
    }

private:
    struct Done {
        bool arrived;
        uint64_t action;
        uint32_t error;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Done m_done{false, 0, 0};
};

// Returns 0 after a full exchange, 1 when the set-up fails, 2 when the name gives no address and 3
// when connecting, writing or reading fails.
int Talk(InstancesManager* manager, const char* host, uint32_t port, const std::string& text) {
    CInterfacePtr<ITavrinThreadFactory> factory;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<CWaiter> waiter;
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<IVeskNetwork> network;
    CInterfacePtr<IObjectHolder> parts;
    CInterfacePtr<IVeskDnsResolver> resolver;
    CInterfacePtr<IVeskNetIoOperation> lookUp;
    // The chain stops at the first failure, and its order matters: the factory makes the thread,
    // the thread makes the frame, and the look-up operation needs both network and frame.
    if (manager->Verify(vesksdk::MakeStringPair("com.app.telvor")) != S_OK ||
        manager->GetInstance(vesksdk::MakeStringPair("threadfactory"), IID_ITavrinThreadFactory,
                             Out(factory)) ||
        manager->GetInstance(vesksdk::MakeStringPair("telvor"), IID_IVeskNetwork, Out(network)) != S_OK ||
        network.As(&parts) != S_OK || parts->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, Out(resolver)) ||
        vesksdk::CreateObject<CWaiter>(waiter.put()) != S_OK ||
        factory->CreateTavrinThread(nullptr, nullptr, ENGINE_COMPLETION_PORT, waiter.get(), thread.put()) ||
        thread->CreateTavrin(waiter.get(), 8, frame.put()) != S_OK ||
        network->CreateVeskIoOperation(frame.get(), OP_TYPE_INET, 0, IID_IVeskNetIoOperation, Out(lookUp))) {
        fprintf(stderr, "resolve_connect: no network\n");
        return 1;
    }
    // The look-up: its completed object is the list of addresses.
    lookUp->SetHost(vesksdk::MakeStringPair(host), 0);
    uint32_t error = waiter->Wait(resolver->Commit(lookUp.get(), COMMIT_INET), IO_RESOLVE);
    CInterfacePtr<IStringsStack> addresses;
    vesksdk::CStringSetter address(1);
    // The error is tested first, so the list is fetched only from a look-up that succeeded. An
    // empty list also ends here, with 0 printed as the error.
    if (error != 0 || lookUp->GetCompletedObject(1, IID_IStringsStack, Out(addresses)) != S_OK ||
        addresses->Pop(&address) != S_OK) {
        fprintf(stderr, "resolve_connect: %s not resolved (%u)\n", host, error);
        return 2;
    }
    printf("resolve_connect: %s is %s\n", host, address.Text().c_str());

    // Connect, write, read back, close: one operation carries each request in turn.
    CInterfacePtr<IVeskTcpSocket> socket;
    CInterfacePtr<IVeskIoOperation> op;
    const auto length = static_cast<uint32_t>(text.size());
    if (network->CreateVeskTcpSocket(socket.put()) != S_OK ||
        socket->Open(thread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) != S_OK ||
        network->CreateVeskIoOperation(frame.get(), OP_TYPE_DEFAULT, 0, IID_IVeskIoOperation, Out(op)) ||
        op->AllocIoBuffer(0, text.data(), 0, length, length, nullptr) != S_OK) {
        fprintf(stderr, "resolve_connect: no socket\n");
        return 1;
    }
    // Connect starts before Wait is entered, since its result is Wait's first argument. The later
    // steps run only while error is 0, so the first failure is the one reported.
    error = waiter->Wait(
        socket->Connect(vesksdk::MakeStringPair(address.Text()), port, 0, op.get(), kConnectTimeout),
        IO_CONNECT);
    if (error == 0) {
        // The buffer is set to the whole text: the default "hello, echo" gives 11 for both values.
        op->SetIoBuffer(0, length, length);
        error = waiter->Wait(socket->Write(op.get(), 0), IO_WRITE);
    }
    if (error == 0) {
        op->SetIoBuffer(0, length, length);  // the whole text, however many reads it takes
        error = waiter->Wait(socket->Read(op.get()), IO_READ);
    }
    void* data = nullptr;
    uint32_t transferred = 0;
    // Count and buffer address are taken before the socket and the frame go. The operation itself
    // is held until Talk returns, so data can still be printed below.
    op->GetCompletedResult(nullptr, &transferred, nullptr);
    op->GetIoBufferObject(0, nullptr, &data);
    socket->Close(0);
    frame->Shutdown();
    if (error != 0 || data == nullptr) {
        fprintf(stderr, "resolve_connect: %s:%u failed (%u)\n", address.Text().c_str(), port, error);
        return 3;
    }
    // The precision limits the output to the bytes received, because the buffer holds the text
    // without a terminating zero.
    printf("resolve_connect: sent %u bytes, received \"%.*s\"\n", length, static_cast<int>(transferred),
           static_cast<const char*>(data));
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: resolve_connect HOST PORT [TEXT]\n");
        return 2;
    }
    if (Initialize(nullptr, nullptr) != S_OK) return 1;
    const int status = Talk(GetInstancesManager(), argv[1], static_cast<uint32_t>(atoi(argv[2])),
                            argc > 3 ? argv[3] : "hello, echo");
    // Talk has returned by now, so its local interface pointers are released before the core is
    // shut down.
    Destory();
    return status;
}
