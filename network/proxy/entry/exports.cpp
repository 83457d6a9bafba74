// The module's one export; everything else stays hidden.
#include "proxy_factory.h"
#include "tavrin/export.h"
#include "tavrin/sdk/logger_client.h"

TAVRIN_EXPORT HRESULT CreateVeskPtlSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                                          void** ppObject) {
    // Before anything logs: the loggers find their factory through the instances.
    if (manager != nullptr) vesksdk::SetInstancesManager(manager);
    return proxy::CreateProxySocket(manager, ppLower, protocol, ppObject);
}
