#pragma once

// The HTTP message socket: requests and responses with their bodies over a stream socket, as client or
// server, with a tunnel mode after a CONNECT.

#include <deque>
#include <string>

#include "http_head.h"
#include "msg_socket.h"
#include "tavrin/sdk/netmsg.h"

namespace http {

class CHttpSocket final : public msgsock::CMsgSocket<CHttpSocket, IHttpTxTunnel> {
public:
    CHttpSocket(IVeskTcpSocket* lower, IVeskNetwork* network, bool tls, std::string version) noexcept;

    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                   IVeskIoOperation* op) noexcept override;
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                    int32_t timeout) noexcept override;
    HRESULT Request(tagSTRING a, tagSTRING b, IUnknown* head, IVeskIoOperation* op) noexcept override;
    HRESULT SetTunnelMode(uint32_t enable) noexcept override { return CoreSetTunnelMode(enable); }

protected:
    msgsock::Serve ServeLocked(msgsock::ReadJob& job, msgsock::Delivery* out) override;

private:
    enum class Body { None, Active, Ended };

    msgsock::Serve FailLocked(msgsock::Delivery* out);
    // Takes body bytes into m_collect up to the whole-body cap; Done when the body ended.
    Parse CollectLocked(bool* over);
    HRESULT BuildHead(tagSTRING a, tagSTRING b, IUnknown* head, std::string* text, std::string* method);

    const std::string m_version;
    bool m_server = false;
    std::string m_host;
    uint32_t m_port = 0;
    std::deque<std::string> m_methods;  // requests written and not yet answered, oldest first
    std::string m_requestMethod;        // server: of the request read last
    std::string m_requestVersion;
    Body m_body = Body::None;
    BodyDecoder m_decoder;
    CInterfacePtr<vesksdk::CNetmsg> m_head;  // read and not yet given out
    std::string m_collect;
};

}  // namespace http
