// The library's one export: the socket plug-in calls it for IVeskNetwork::CreateAppService.
#include "app_service.h"
#include "tavrin/export.h"
#include "tavrin/sdk/out_param.h"

TAVRIN_EXPORT HRESULT CreateAppService(InstancesManager* manager, IVeskRawSocket** pParam1,
                                       const char* param2, IUnknown* /*events: not used*/,
                                       IQuarn** ppObject) noexcept {
    // Cleared before the other checks, so a caller that ignores the result finds null rather than
    // a stale pointer.
    if (ppObject != nullptr) *ppObject = nullptr;
    if (manager == nullptr || ppObject == nullptr || pParam1 == nullptr || *pParam1 == nullptr) {
        return E_INVALIDARG;
    }
    CInterfacePtr<IVeskNetwork> network;
    if (vesksdk::GetInstanceInto(manager, "com.app.telvor", &network) != S_OK || !network)
        return E_INVALIDARG;
    // Done only once the network interface has been found, so a failed lookup leaves the stored
    // manager as it was, and before Create runs.
    vesksdk::SetInstancesManager(manager);
    // param2 goes through unchecked, even when null.
    return quarn::CAppService::Create(manager, network.get(), *pParam1, param2, ppObject);
}
