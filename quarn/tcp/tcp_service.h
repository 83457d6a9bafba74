#pragma once

#include "service_base.h"
#include "service_options.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/interface_ptr.h"

namespace quarn::tcp {

// The service over the application service's listener: eight accepts posted while running, each accepted
// connection's first bytes read within the time-out and offered to the layers.
HRESULT NewTcpService(CAppService* app, ITavrinThread* thread, const ServiceOptions& options,
                      CInterfacePtr<IVeskMessageEvents>* events, CServiceBase** service) noexcept;

// The built-in "tcp" layer: offered connections complete its host's pending accepts.
HRESULT NewTcpLayer(IVeskNetwork* network, IVeskMessageEvents* events,
                    CInterfacePtr<IVeskMessageEvents>* layer) noexcept;

}  // namespace quarn::tcp
