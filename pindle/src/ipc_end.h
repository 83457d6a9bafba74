#pragma once

// One end of an IPC connection: the packet engine the client device and the listener share. Data and handle
// packets go out one at a time through the send queue and wait in the unacknowledged map for the peer's
// acknowledgement; received packets wait in the received list for a host read; the end's frame runs every
// internal completion (and the listener's heartbeat timer) on its frame thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "ipc_packet.h"
#include "tavrin/codes.h"
#include "tavrin/ipc_interfaces.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace pindle {

class CIpcEnd : public vesksdk::vesk_message_events_impl {
public:
    enum class Role { Client, Listener };

    CIpcEnd(Role role, IVeskIpcChannel* channel, IVeskIoDevice* pipe, uint32_t keepAlive,
            uint32_t cap) noexcept;
    ~CIpcEnd() override;

    HRESULT EndIsOpened(IStringSetter* kind) noexcept;
    HRESULT EndGetBlockSize(uint32_t* size) noexcept;
    HRESULT EndRead(IVeskIoOperation* op) noexcept;
    HRESULT EndWrite(IVeskIoOperation* op) noexcept;
    HRESULT EndClose() noexcept;
    HRESULT EndTransmit(IUnknown* object, const void* data, uint64_t count) noexcept;
    // Client.
    HRESULT EndConnect(ITavrinThread* thread, tagSTRING name, uint32_t nPid, IVeskIoOperation* op,
                       uint32_t timeout) noexcept;
    // Listener.
    HRESULT EndOpen(ITavrinThread* thread, tagSTRING name) noexcept;
    HRESULT EndAccept(IVeskIoOperation* op) noexcept;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

protected:
    // The thread a clone starts with.
    void SeedThread(ITavrinThread* thread) noexcept;
    IVeskIoDevice* Pipe() const noexcept { return m_pipe.get(); }
    IVeskIpcChannel* Channel() const noexcept { return m_channel.get(); }
    CInterfacePtr<ITavrinThread> Thread() noexcept;
    uint32_t KeepAlive() const noexcept { return m_keepAlive; }
    uint32_t Cap() const noexcept { return m_cap; }

private:
    // A received packet a host read has not taken yet.
    struct Entry {
        uint16_t id = 0;
        CInterfacePtr<IBuffer> buffer;
        uint64_t param = 0;
        uint32_t length = 0;
    };
    // A host read and what completes it, gathered under the lock and finished outside it.
    struct Delivery {
        CInterfacePtr<IVeskIoOperation> read;
        Entry entry;
        bool end = false;
        uint32_t error = 0;
        bool acknowledge = false;
    };
    // How a connection ended: the code reads complete with once the received list is empty.
    enum class Ending { Open, Closed, Failed };

    HANDLE PipeHandle() noexcept;
    // An internal operation from the frame's cache, marked as ours.
    CInterfacePtr<IVeskIoOperation> TakeInternal(ITavrin* frame) noexcept;
    // Builds a packet on op: the header and, when given, a copy of the payload. *header receives the first
    // byte.
    HRESULT BuildPacket(IVeskIoOperation* op, const IpcHeader& header, const void* payload, uint32_t length,
                        uint8_t** first) noexcept;
    // Writes an acknowledgement or a request at once (outside the send queue).
    void SendControl(uint8_t flags, uint16_t id, uint64_t param, const void* payload = nullptr,
                     uint32_t length = 0) noexcept;
    HRESULT StartHeaderRead(IVeskIoOperation* op) noexcept;
    void ReaderBusy(bool busy) noexcept;
    // The next send-queue packet to write, when none is being written and its id is free.
    CInterfacePtr<IVeskIoOperation> NextSendLocked() noexcept;
    void WriteQueued(CInterfacePtr<IVeskIoOperation> op) noexcept;
    void DeliverLocked(std::deque<Delivery>& out) noexcept;
    void Finish(std::deque<Delivery>& done) noexcept;
    // Ends the connection: every waiting read, every unacknowledged and queued write and the linked connect
    // or accept complete; closePipe shuts the pipe as well.
    void EndConnection(Ending how, uint32_t code, uint32_t writeCode, bool closePipe) noexcept;
    void CompleteWrites(std::deque<CInterfacePtr<IVeskIoOperation>>& ops, uint32_t code) noexcept;

    HRESULT OnWriteDone(IVeskIoOperation* op) noexcept;
    HRESULT OnReadDone(IVeskIoOperation* op) noexcept;
    HRESULT OnAcceptDone(IVeskIoOperation* op) noexcept;
    // A whole packet; false stops the header reads.
    bool OnPacket(IVeskIoOperation* op, const IpcHeader& header) noexcept;
    void OnHandle(const IpcHeader& header, IVeskIoOperation* op) noexcept;
    bool OnConnectRequest(IVeskIoOperation* op) noexcept;
    HRESULT OnHeartbeatTimer(uint64_t v) noexcept;
    void OnConnectTimer() noexcept;

    const Role m_role;
    const CInterfacePtr<IVeskIpcChannel> m_channel;
    const CInterfacePtr<IVeskIoDevice> m_pipe;
    const uint32_t m_keepAlive;
    const uint32_t m_cap;

    common::CMutex m_lock;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    CInterfacePtr<IVeskIoOperation> m_reader;  // the one header read, linked to a connect or accept at first
    std::deque<Entry> m_received;
    std::deque<CInterfacePtr<IVeskIoOperation>> m_reads;
    std::deque<CInterfacePtr<IVeskIoOperation>> m_sendQueue;  // the head is being written while m_sending
    bool m_sending = false;
    bool m_headDone = false;  // the head's caller has completed: its write-done gives it back to the cache
    std::map<uint16_t, CInterfacePtr<IVeskIoOperation>> m_unacked;
    IpcPacketReader m_packets;
    uint32_t m_peerPid = 0;
    uint16_t m_idCounter = 0;
    bool m_connected = false;
    Ending m_ending = Ending::Open;
    uint32_t m_endCode = 0;
    uint64_t m_lastArrival = 0;
    // The close request of our own Close, and whether its write is done.
    std::mutex m_closeLock;
    std::condition_variable m_closeDone;
    IVeskIoOperation* m_closeRequest = nullptr;
    bool m_readerBusy = false;  // the header read's operation has a request under way
};

}  // namespace pindle
