#pragma once

#include "service_base.h"
#include "service_options.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/interface_ptr.h"

namespace quarn::udp {

// The service over the application service's UDP socket: eight receives posted while running, each datagram
// offered to the layers, and datagrams sent paced by a thread of its own.
HRESULT NewUdpService(CAppService* app, ITavrinThread* thread, const ServiceOptions& options,
                      CInterfacePtr<IVeskMessageEvents>* events, CServiceBase** service) noexcept;

// The built-in "udp" layer: the service as an ordinary UDP socket for its host.
HRESULT NewUdpLayer(InstancesManager* manager, IVeskMessageEvents* events, IDataTransmit* transmit,
                    IVeskRawSocket* socket, CInterfacePtr<IVeskMessageEvents>* layer) noexcept;

}  // namespace quarn::udp
