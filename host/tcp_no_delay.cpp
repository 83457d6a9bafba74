/*
 * Queries the device for its raw-socket interface and passes a four-byte 1 as the option's value;
 * a device lacking that interface gives E_NOINTERFACE.
 */
#include "tcp_no_delay.h"

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/interface_ptr.h"

namespace host {

HRESULT SetNoDelay(IUnknown* device) noexcept {
    CInterfaceQIPtr<IVeskRawSocket> socket(device);
    if (!socket) return E_NOINTERFACE;
    const uint32_t one = 1;
    tagSTRING value{sizeof one, reinterpret_cast<const char*>(&one)};
    return socket->SetSockOpt(0, VESK_IPPROTO_TCP, VESK_TCP_NODELAY, &value);
}

}  // namespace host
