#pragma once

// The FTP message socket: commands and whole replies over a control connection, as client or server.

#include <string>
#include <vector>

#include "ftp_line.h"
#include "msg_socket.h"

namespace ftp {

class CFtpSocket final : public msgsock::CMsgSocket<CFtpSocket> {
public:
    // explicitTls: "AUTH TLS" after the greeting, before Connect completes.
    CFtpSocket(IVeskTcpSocket* lower, IVeskNetwork* network, bool tls, bool explicitTls) noexcept;

    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                   IVeskIoOperation* op) noexcept override;
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                    int32_t timeout) noexcept override;
    HRESULT Request(tagSTRING a, tagSTRING b, IUnknown* head, IVeskIoOperation* op) noexcept override;

protected:
    msgsock::Serve ServeLocked(msgsock::ReadJob& job, msgsock::Delivery* out) override;
    void AfterServe() noexcept override;
    void OnConnected(IVeskIoOperation* caller, uint32_t error) noexcept override;

private:
    msgsock::Serve FailLocked(msgsock::Delivery* out);

    const bool m_explicitTls;
    bool m_server = false;
    std::vector<std::string> m_answers;  // replies the server socket gives by itself, not yet written
};

}  // namespace ftp
