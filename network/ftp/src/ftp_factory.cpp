/*
 * Makes an FTP socket over a lower one: msgsock::PrepareSocket judges the protocol name and fills
 * in the parts, and CFtpSocket is built from them. An error from either step goes back to the
 * caller unchanged, and the new object is stored only after both have succeeded.
 */
#include "ftp_factory.h"

#include "ftp_socket.h"
#include "socket_factory.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/log_line.h"

namespace ftp {

namespace {

constinit vesksdk::CModuleLogger g_logger("CFtpFactory");

}  // namespace

HRESULT CreateFtpSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                        void** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "CreateVeskPtlSocket: protocol=" << (protocol != nullptr ? protocol : "(null)"));
    msgsock::SocketParts parts;
    // "ssl" is TLS from the first byte; "tls" starts plain and asks for TLS after the greeting.
    const HRESULT hr = msgsock::PrepareSocket(manager, ppLower, protocol, ppObject, false, true, &parts);
    if (hr != S_OK) {
        VESK_LOG(g_logger, 5, "[CreateVeskPtlSocket] protocol refused, lErrorCode: " << hr);
        return hr;
    }
    INet* made = nullptr;
    // Both flags come from one transport value, so at most one is true.
    if (const HRESULT made_hr = vesksdk::CreateObject<CFtpSocket>(
            &made, parts.lower.get(), parts.network.get(), parts.transport == msgsock::Transport::Ssl,
            parts.transport == msgsock::Transport::Tls);
        made_hr != S_OK)
        return made_hr;
    *ppObject = made;
    return S_OK;
}

}  // namespace ftp
