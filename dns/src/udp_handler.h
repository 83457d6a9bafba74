#pragma once

// The resolver of "udp://" URLs: one UDP socket for the handler's life, one datagram per query, one receive
// outstanding. Replies are taken only from a server the request asked and only for a question it sent.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dns_handler_base.h"
#include "tavrin/sdk/com_object.h"

namespace dns {

// A receive that fails this many times in a row gives the socket up; the next Commit makes a new one.
inline constexpr uint32_t kMaxFailedReceives = 3;
// Bytes of one datagram, sent or received.
inline constexpr uint32_t kDatagramSize = 1500;

class CVNetUdpDnsHandler final
    : public vesksdk::CComObject<CVNetUdpDnsHandler, CDnsHandlerBase, IVeskDnsResolver> {
public:
    // The factory's step after Initialise: mode 0 forgets the IPv6 servers, mode 1 the IPv4 ones; a given
    // socket starts the receive loop at once and is the only one this handler ever uses.
    HRESULT Start(IVeskRawSocket* given);

    // IVeskDnsResolver
    HRESULT SetDnsServer(tagSTRING svc, const void* pDnsHosts, uint32_t size) noexcept override;
    HRESULT Commit(IUnknown* pData, uint32_t trys) noexcept override;
    // The frame: 7 a new operation, 8 a completed one.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    // For tests: receives posted so far, and whether a socket is held.
    uint32_t ReadsPosted() const noexcept { return m_readsPosted.load(); }
    bool HasSocket();

protected:
    void LastRelease() noexcept override;

private:
    // The socket to send on, made at the first need; null when none can be had.
    CInterfacePtr<IVeskRawSocket> Socket(uint32_t* family);
    CInterfacePtr<IVeskRawSocket> OpenSocket(int32_t family);
    // Posts the read of op (or of a new operation when op is null) on socket; false when it did not start.
    bool PostReceive(IVeskRawSocket* socket, IVeskIoOperation* op, bool onFrameThread);
    // Sends the query to server; false when it could not be posted (the request stays).
    bool Send(IVeskRawSocket* socket, const std::string& server, const uint8_t* query, uint32_t length,
              uint16_t id, std::string_view name, uint16_t type, bool onFrameThread);
    HRESULT Completed(uint64_t action, IVeskIoOperation* op);
    // Ends the receive loop of op; the socket is given up unless the caller gave it.
    void EndLoop(IVeskIoOperation* op);

    // Under m_lock (the base's lock).
    CInterfacePtr<IVeskRawSocket> m_socket;
    uint32_t m_socketFamily = 0;
    bool m_given = false;                   // the socket came from the caller: never replaced
    bool m_givenEnded = false;              // the caller's socket closed: nothing more is sent or received
    IVeskIoOperation* m_receive = nullptr;  // the one outstanding receive (kept alive by its record)
    uint32_t m_failedReceives = 0;
    std::atomic<bool> m_closing{false};
    std::atomic<uint32_t> m_readsPosted{0};
};

}  // namespace dns
