/*
 * Turns a protocol text and a lower object into an HTTP socket: PrepareSocket fills the parts, and
 * only when it gives S_OK is a CHttpSocket built from them and handed out.
 */
#include "http_factory.h"

#include "http_socket.h"
#include "socket_factory.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/log_line.h"

namespace http {

namespace {

constinit vesksdk::CModuleLogger g_logger("CHttpFactory");

}  // namespace

HRESULT CreateHttpSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                         void** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "CreateVeskPtlSocket: protocol=" << (protocol != nullptr ? protocol : "(null)"));
    msgsock::SocketParts parts;
    parts.version = "1.1";
    // "tls" and "ssl" both mean TLS from the start.
    const HRESULT hr = msgsock::PrepareSocket(manager, ppLower, protocol, ppObject, true, true, &parts);
    // Any result but S_OK ends here, even a success code such as S_FALSE.
    if (hr != S_OK) {
        VESK_LOG(g_logger, 5, "[CreateVeskPtlSocket] protocol refused, lErrorCode: " << hr);
        return hr;
    }
    INet* made = nullptr;
    // The new object goes into a local first, so a failed creation stores nothing in *ppObject
    // here.
    if (const HRESULT made_hr =
            vesksdk::CreateObject<CHttpSocket>(&made, parts.lower.get(), parts.network.get(),
                                               parts.transport != msgsock::Transport::Tcp, parts.version);
        made_hr != S_OK)
        return made_hr;
    *ppObject = made;
    return S_OK;
}

}  // namespace http
