// The framework's UDP echo server: one IVeskUdpSocket on 127.0.0.1 on one frame thread of the chosen engine.
// A few operations take turns on it: each reads a datagram (the source lands in its peer address) and writes
// the same bytes back to that address, then reads again; the socket's queue keeps one receive running while
// an echo goes out.
//
//   udp_echo_tavrin --engine port|apc     (the protocol of ../common/net_server.h)

#include <vector>

#include "../common/tavrin_server.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace {

constexpr uint32_t kDatagramRoom = 65536;
constexpr int kOperations = 8;
constexpr uint64_t kStop = 1;  // MSG_EXECUTE: close the socket on the frame thread

// The frame's sink: every completion of an echo operation, on the frame thread.
class CUdpEcho final
    : public vesksdk::CComObject<CUdpEcho, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    void SetSocket(IVeskUdpSocket* socket) { m_socket = socket; }

    HRESULT Read(IVeskIoOperation* op) noexcept {
        op->SetIoBuffer(0, kDatagramRoom, 1);
        return m_socket->Read(op);
    }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t action,
                      IUnknown** object) noexcept override {
        if (message == MSG_EXECUTE && lparam1 == kStop) {
            // The socket goes on the thread that uses it; a completion after this finds none.
            if (m_socket) m_socket->Close(0);
            m_socket = nullptr;
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE || object == nullptr || !m_socket) return E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        uint32_t error = 0, transferred = 0;
        op->GetCompletedResult(&error, &transferred, nullptr);
        if (error != 0) return S_OK;  // the socket closed under it: the run is over
        if (action == IO_READ) {
            nb_count(transferred);
            op->SetIoBuffer(0, transferred, transferred);
            m_socket->Write(op.get(), 0);
        } else {
            Read(op.get());
        }
        return S_OK;
    }

private:
    CInterfacePtr<IVeskUdpSocket> m_socket;
};

}  // namespace

int main(int argc, char** argv) {
    const nb_options options = nb_start(argc, argv);
    {
        netbench::TavrinServer server(options.engine);
        IVeskMessageEvents* made = nullptr;
        if (vesksdk::CreateObject<CUdpEcho>(&made) != 0) netbench::Fail("no sink");
        CInterfacePtr<CUdpEcho> echo(static_cast<CUdpEcho*>(made), false);
        auto frameThread = server.NewThread();
        ITavrinThread* thread = frameThread.thread.get();
        CInterfacePtr<ITavrin> frame;
        CInterfacePtr<IVeskUdpSocket> socket;
        uint16_t port = 0;
        if (thread->CreateTavrin(made, 8, frame.put()) != 0 ||
            server.network()->CreateVeskUdpSocket(socket.put()) ||
            socket->Open(thread, VESK_AF_INET, VESK_SOCK_DGRAM, VESK_IPPROTO_UDP) != 0 ||
            socket->Bind(vesksdk::MakeStringPair("127.0.0.1"), 0, 0, nullptr) != 0 ||
            socket->GetSockAddress(nullptr, nullptr, &port, nullptr) != 0)
            netbench::Fail("no bound UDP socket");
        echo->SetSocket(socket.get());
        std::vector<CInterfacePtr<IVeskIoOperation>> ops(kOperations);
        for (auto& op : ops) {
            if (server.network()->CreateVeskIoOperation(frame.get(), OP_TYPE_DEFAULT, 0, vesksdk::IidOf(op),
                                                        vesksdk::PutVoid(op)) != 0 ||
                op->AllocIoBuffer(0, nullptr, 0, 0, kDatagramRoom, nullptr) != 0)
                netbench::Fail("no operation");
            const HRESULT hr = echo->Read(op.get());
            if (hr != 0 && hr != 1) netbench::Fail("the socket refused a read", hr);
        }
        socket = nullptr;
        nb_ready(port);
        nb_wait();
        netbench::RunOnThread(thread, made, kStop, 0);
        nb_report();
        frame->Shutdown();
        frame = nullptr;
        ops.clear();
        // The core goes only after the thread.
        frameThread.End();
    }
    return 0;
}
