// The module's one export; everything else stays hidden.
#include "ftp_factory.h"
#include "tavrin/export.h"
#include "tavrin/sdk/logger_client.h"

TAVRIN_EXPORT HRESULT CreateVeskPtlSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                                          void** ppObject) {
    // Done before the socket is made, because CreateFtpSocket logs from its first line. A null
    // manager leaves the earlier setting in place.
    if (manager != nullptr) vesksdk::SetInstancesManager(manager);
    return ftp::CreateFtpSocket(manager, ppLower, protocol, ppObject);
}
