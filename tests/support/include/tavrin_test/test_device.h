#pragma once

// A small device over a loopback socket, built the way plug-in devices use the core: Read and Write post
// steps, MSG_IOSTART issues the overlapped call with the step's request block and routine, and the core asks
// for the outcome through IVeskIoResult. Switches force a step's answer.

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "pal/kernel.h"
#include "pal/winsock.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/icmp_records.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace testdevice {

inline sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline uint16_t BoundPort(SOCKET s) {
    sockaddr_in address{};
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Two connected sockets: TCP over loopback, or two UDP sockets connected to each other.
inline void MakePair(bool datagram, SOCKET* mine, SOCKET* peer) {
    if (datagram) {
        *mine = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        *peer = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in any = LoopbackAddress(0);
        bind(*mine, reinterpret_cast<sockaddr*>(&any), sizeof any);
        bind(*peer, reinterpret_cast<sockaddr*>(&any), sizeof any);
        sockaddr_in toPeer = LoopbackAddress(BoundPort(*peer)), toMine = LoopbackAddress(BoundPort(*mine));
        connect(*mine, reinterpret_cast<sockaddr*>(&toPeer), sizeof toPeer);
        connect(*peer, reinterpret_cast<sockaddr*>(&toMine), sizeof toMine);
        return;
    }
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in any = LoopbackAddress(0);
    bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
    listen(listener, 4);
    *mine = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = LoopbackAddress(BoundPort(listener));
    connect(*mine, reinterpret_cast<sockaddr*>(&to), sizeof to);
    *peer = accept(listener, nullptr, nullptr);
    closesocket(listener);
}

// Counts what a speed controller is told.
class CountingSpeed final
    : public vesksdk::CComObject<CountingSpeed, vesksdk::CMultiThreadModelObject, ISpeedController> {
public:
    HRESULT Get(uint32_t, uint32_t, REFIID, void**) noexcept override { return E_NOTIMPL; }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Acquire(uint32_t, uint32_t*) noexcept override { return S_OK; }
    HRESULT Update(uint32_t bytes) noexcept override {
        total += bytes;
        return S_OK;
    }
    HRESULT GetSpeed(uint64_t*, uint32_t*) noexcept override { return E_NOTIMPL; }
    HRESULT Reset() noexcept override { return S_OK; }
    HRESULT GetLimit(uint32_t, uint32_t*) noexcept override { return S_FALSE; }
    HRESULT SetLimit(uint32_t) noexcept override { return S_OK; }
    std::atomic<uint64_t> total{0};
};

class Device final : public vesksdk::CComObject<Device, vesksdk::CMultiThreadModelObject, IVeskIoDevice,
                                                IVeskIoResult, IVeskMessageEvents> {
public:
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept {
        static constexpr vesksdk::QIEntry kTable[] = {
            vesksdk::QIFace<Device, IVeskIoDevice>(),
            vesksdk::QIFace<Device, IObjectHolder, IVeskIoDevice>(),
            vesksdk::QIFace<Device, IVeskIoResult>(),
            vesksdk::QIFace<Device, IVeskMessageEvents>(),
        };
        return kTable;
    }

    Device(ITavrinThread* thread, ITavrin* frame, SOCKET socket, bool datagram)
        : m_thread(thread), m_frame(frame), m_socket(socket), m_datagram(datagram) {
        CInterfaceQIPtr<Iocp> port(thread);
        if (port) port->AssociateHandle(reinterpret_cast<HANDLE>(socket), 0, &m_waitHandle);
    }
    ~Device() override {
        if (m_socket != INVALID_SOCKET) closesocket(m_socket);
        if (m_waitHandle != ~uint64_t{0} && m_waitHandle != 0) CloseHandle(WaitEvent());
    }

    // Switches.
    std::atomic<HRESULT> forced{S_OK};  // nonzero: MSG_IOSTART answers it without issuing anything
    std::atomic<int> forcedTimes{0};    // how many steps the forced answer applies to (-1: all)
    std::atomic<uint8_t> kind{STEP_ROUTINE};
    CInterfacePtr<CountingSpeed> speed[2];

    // What happened.
    std::atomic<int> starts{0}, completions{0};
    std::atomic<uint32_t> startThread{0}, completeThread{0};
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> startTimes;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept override {
        if (ppv == nullptr) return E_INVALIDARG;
        if (index == 4) return m_frame ? m_frame->QueryInterface(riid, ppv) : S_FALSE;
        if (index <= 1 && speed[index]) return speed[index]->QueryInterface(riid, ppv);
        return S_FALSE;
    }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    // IVeskIoDevice
    HRESULT IsOpened(IStringSetter*) noexcept override { return m_socket != INVALID_SOCKET ? S_OK : S_FALSE; }
    HRESULT GetBlockSize(uint32_t* size) noexcept override {
        if (size != nullptr) *size = m_datagram ? 65507 : 0;
        return m_datagram ? S_FALSE : S_OK;
    }
    HRESULT GetHandle(uint32_t, uint64_t* handle) noexcept override {
        *handle = static_cast<uint64_t>(m_socket);
        return S_OK;
    }
    // Kind 18 stands in for a pipe's accept: its side is the wait handle the thread gave (-1 on a port).
    HRESULT Read(IVeskIoOperation* op) noexcept override {
        return kind == STEP_DEVICE_WAIT ? Start(op, IO_ACCEPT, m_waitHandle) : Start(op, IO_READ, 0);
    }
    HRESULT Write(IVeskIoOperation* op, uint64_t) noexcept override { return Start(op, IO_WRITE, 1); }
    HRESULT Close(uint32_t) noexcept override { return S_FALSE; }
    HRESULT Attach(ITavrinThread*, uint32_t, uint32_t, HANDLE, HANDLE, IVeskIoOperation*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT Detach(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Clone(IUnknown*, REFIID, void**) noexcept override { return E_NOTIMPL; }
    // IVeskIoResult
    HRESULT GetOverlappedResult(uint32_t, OVERLAPPED* overlapped, uint32_t* transferred) noexcept override {
        if (kind == STEP_ROUTINE_BOTH) {
            *transferred = 0;
            return S_OK;
        }
        DWORD bytes = 0, flags = 0;
        const BOOL ok = WSAGetOverlappedResult(m_socket, overlapped, &bytes, FALSE, &flags);
        *transferred = bytes;
        return ok ? S_OK : static_cast<HRESULT>(WSAGetLastError());
    }
    // IVeskMessageEvents: the core's calls to the device.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t, IUnknown**) noexcept override {
        if (message == MSG_IOSTART) return Step(*reinterpret_cast<IoStepBlock*>(lparam1));
        if (message == MSG_IOCOMPLETE) {
            completeThread = GetCurrentThreadId();
            ++completions;
        }
        return S_OK;
    }

private:
    HRESULT Start(IVeskIoOperation* op, uint32_t action, uint64_t side) noexcept {
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, action);
        return m_thread->Post(op, this, 0, kind, side, static_cast<IVeskIoDevice*>(this));
    }

    HRESULT Step(const IoStepBlock& block) noexcept {
        ++starts;
        startThread = GetCurrentThreadId();
        {
            std::lock_guard lock(mutex);
            startTimes.push_back(std::chrono::steady_clock::now());
        }
        if (forcedTimes != 0 && forced != S_OK) {
            if (forcedTimes > 0) --forcedTimes;
            return forced;
        }
        if (kind == STEP_ROUTINE_BOTH) {
            // The request reports through the engine's routine (context form), here from a thread of its own.
            auto routine = reinterpret_cast<PIO_APC_ROUTINE>(block.routine);
            std::thread([routine, ov = block.overlapped] {
                IO_STATUS_BLOCK status{};
                routine(ov, &status, 0);
            }).detach();
            return S_OK;
        }
        std::vector<WSABUF> buffers;
        for (uint32_t i = 0; block.area != nullptr && i < block.area->count; ++i) {
            // Entries without a pointer are file bytes: a transmit sends them from a fixed pattern.
            char* pointer = static_cast<char*>(block.area->entries[i].pointer);
            buffers.push_back(
                WSABUF{block.area->entries[i].length, pointer != nullptr ? pointer : FileBytes()});
        }
        auto routine = reinterpret_cast<LPWSAOVERLAPPED_COMPLETION_ROUTINE>(block.routine);
        if (kind == STEP_DEVICE_WAIT || kind == STEP_TRANSMIT) {
            // As a pipe's accept or a file transmit would: an APC engine waits on the event, a port on the
            // packet.
            block.overlapped->hEvent = WaitEvent();
            if (WaitEvent() != nullptr) ResetEvent(WaitEvent());
        }
        DWORD flags = 0;
        const int rc = block.direction != 1
                           ? WSARecv(m_socket, buffers.data(), static_cast<DWORD>(buffers.size()), nullptr,
                                     &flags, block.overlapped, routine)
                           : WSASend(m_socket, buffers.data(), static_cast<DWORD>(buffers.size()), nullptr, 0,
                                     block.overlapped, routine);
        if (rc == 0) return S_OK;  // at once: the completion still comes
        const int error = WSAGetLastError();
        return error == 997 ? S_OK : static_cast<HRESULT>(error);
    }

public:
    static constexpr uint32_t kFileBytes = 4096;
    static char* FileBytes() noexcept {
        static std::array<char, kFileBytes> bytes = [] {
            std::array<char, kFileBytes> filled;
            filled.fill('F');
            return filled;
        }();
        return bytes.data();
    }

private:
    // The event the APC engine gave for the socket; null on a completion port, whose handle is -1.
    HANDLE WaitEvent() const noexcept {
        return m_waitHandle == ~uint64_t{0} ? nullptr
                                            : reinterpret_cast<HANDLE>(static_cast<uintptr_t>(m_waitHandle));
    }

    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    SOCKET m_socket;
    bool m_datagram;
    uint64_t m_waitHandle = 0;
};

}  // namespace testdevice
