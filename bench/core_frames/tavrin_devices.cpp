// The framework's completion dispatch over a device (D1): an echo server of one frame thread whose
// connections are the core tests' loopback device (steps of kind 64: the APC engine runs their routines, the
// port engine their packets), driven by the plain epoll client every D1 server shares. This file sees the
// layer's sockets only; the client lives with the Linux ones in tavrin_contender.cpp.

#include <unordered_map>
#include <vector>

#include "contender.h"
#include "tavrin_test/test_device.h"

namespace contender {
namespace {

constexpr uint32_t kEchoBuffer = 1024;

// One connection: its device and the one operation that reads into its buffer and writes the same bytes back.
struct Session {
    CInterfacePtr<testdevice::Device> device;
    CInterfacePtr<IVeskIoOperation> op;
    bool open = true;
};

SOCKET AcceptOne(SOCKET listener) {
    const SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) Fail("accept");
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

// Serves `conns` connections on one frame thread until the client has closed them all.
void Serve(Context& c, SOCKET listener, int conns, uint64_t& echoed) {
    std::vector<SOCKET> sockets;
    for (int i = 0; i < conns; ++i) sockets.push_back(AcceptOne(listener));
    Frame f(c.factory.get(), c.engine, true);
    std::vector<Session> sessions(sockets.size());
    std::unordered_map<IUnknown*, Session*> byOp;
    for (size_t i = 0; i < sockets.size(); ++i) {
        Session& s = sessions[i];
        vesksdk::CreateObject<testdevice::Device>(s.device.put(), f.thread.get(), f.frame.get(), sockets[i],
                                                  false);
        if (f.frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, s.op.put()) != S_OK ||
            s.op->AllocIoBuffer(0, nullptr, 0, 0, kEchoBuffer, nullptr) != S_OK)
            Fail("no operation");
        byOp[s.op.get()] = &s;
    }
    size_t open = sessions.size();  // frame thread only
    Done done;
    auto read = [](Session& s) {
        s.op->SetIoBuffer(0, kEchoBuffer, 1);
        return s.device->Read(s.op.get());
    };
    f.sink->io = [&](IUnknown* object, uint64_t action) {
        const auto at = byOp.find(object);
        if (at == byOp.end() || !at->second->open) return;
        Session& s = *at->second;
        uint32_t error = 0, transferred = 0;
        s.op->GetCompletedResult(&error, &transferred, nullptr);
        HRESULT hr;
        if (error != 0 || transferred == 0) {
            hr = E_FAIL;  // the client's end
        } else if (action == IO_READ) {
            echoed += transferred;
            s.op->SetIoBuffer(0, transferred, transferred);
            hr = s.device->Write(s.op.get(), 0);
        } else {
            hr = read(s);
        }
        if (hr == S_OK || hr == S_FALSE) return;
        s.open = false;
        if (--open == 0) done.Set();
    };
    f.Run([&] {
        for (Session& s : sessions) {
            if (const HRESULT hr = read(s); hr != S_OK && hr != S_FALSE) Fail("the device refused a read");
        }
    });
    done.Wait();
    sessions.clear();
    f.Stop();
}

}  // namespace

// D1: loopback TCP ping-pong, 64 B, 1 and 100 connections.
void PingPong(Context& c) {
    for (const int conns : {1, 100}) {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = testdevice::LoopbackAddress(0);
        if (listener == INVALID_SOCKET ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 256) != 0)
            Fail("listen");
        uint64_t echoed = 0;
        RunPingPong(c, conns, testdevice::BoundPort(listener), echoed,
                    [&] { Serve(c, listener, conns, echoed); });
        closesocket(listener);
    }
}

}  // namespace contender
