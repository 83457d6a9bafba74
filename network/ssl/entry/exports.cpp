// The plug-in's one export; everything else in the module stays hidden.
#include "ssl_handler.h"
#include "tavrin/export.h"
#include "tavrin/sdk/logger_client.h"

TAVRIN_EXPORT HRESULT CreateVeskPtlSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                                          void** ppObject) {
    if (manager != nullptr) vesksdk::SetInstancesManager(manager);
    return ssl::CreateSslSocket(manager, ppLower, protocol, ppObject);
}
