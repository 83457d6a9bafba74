/*
 * Gives a stream socket one of two ways to send a file. Where the socket has its own transmit-file
 * entry, requests pass through a thin adapter into its transmission queue; otherwise the SDK's
 * copy loop does the work and needs the instances manager, reached through the socket's network.
 */
#include "file_transmit.h"

#include "tavrin/sdk/file_transmit1.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"
#include "vesk_network.h"

namespace telvor {

namespace {

constexpr const char* kFilePlugin = "com.app.lorvit";

// Null when the socket has no network. The copy loop cannot do without a manager, while the queue
// path then merely goes without a read controller.
CInterfacePtr<InstancesManager> ManagerOf(CVeskRawSocket* socket) noexcept {
    CVeskNetwork* network = socket->Network();
    return network != nullptr ? network->Manager() : CInterfacePtr<InstancesManager>();
}

// The file plug-in's read controller (its companion 0), or null without the plug-in.
CInterfacePtr<ISpeedController> FileReadController(InstancesManager* manager) noexcept {
    CInterfacePtr<ISpeedController> controller;
    if (manager == nullptr || manager->Verify(vesksdk::MakeStringPair(kFilePlugin)) != S_OK)
        return controller;
    CInterfacePtr<IObjectHolder> plugin;
    if (vesksdk::GetInstanceInto(manager, kFilePlugin, &plugin) != S_OK || !plugin) {
        return controller;
    }
    // The result is not checked, because the caller goes by whether the controller pointer is set.
    vesksdk::HolderGetInto(plugin.get(), HOLDER_READ_CONTROLLER, 0, &controller);
    return controller;
}

}  // namespace

HRESULT CFileTransmit::Transmit(IUnknown* object, const void* data, uint64_t offset) noexcept {
    // The pointer carries a file handle rather than a buffer, so the cast only fits the queue's
    // parameter type.
    return m_socket->TransmitFileQueue(object, const_cast<void*>(data), offset);
}

HRESULT NewFileTransmit(CVeskRawSocket* socket, IDataTransmit** ppTransmit) noexcept {
    if (ppTransmit == nullptr) return E_POINTER;
    *ppTransmit = nullptr;
    if (socket == nullptr) return E_INVALIDARG;
    CInterfacePtr<InstancesManager> manager = ManagerOf(socket);
    if (socket->TransmitFileEntry() == nullptr) {
        if (!manager) return E_NOTIMPL;
        return vesksdk::CFileTransmit1::New(manager.get(), static_cast<IVeskRawSocket*>(socket), 0,
                                            ppTransmit);
    }
    // A controller the socket already has is kept, and finding none is no error.
    if (!socket->HasFileReadController()) {
        if (CInterfacePtr<ISpeedController> controller = FileReadController(manager.get()))
            socket->SetFileReadController(controller.get());
    }
    return vesksdk::CreateObject<CFileTransmit>(ppTransmit, socket);
}

}  // namespace telvor
