// The plug-in's one export; everything else in the module stays hidden.
#include "dns_factory.h"
#include "tavrin/export.h"
#include "tavrin/sdk/logger_client.h"

TAVRIN_EXPORT HRESULT CreateVeskDnsResolver(InstancesManager* manager, void* pParam1, const char* url,
                                            IVeskMessageEvents* sink, IVeskDnsResolver** ppObject) {
    if (manager != nullptr) vesksdk::SetInstancesManager(manager);
    return dns::CreateDnsResolver(manager, pParam1, url, sink, ppObject);
}
