#pragma once

// The base interface of every interface of the contract, so a QueryInterface table can answer a face's whole
// chain (tavrin/sdk/com_object_chain.h). A module that declares an interface of its own specialises
// vesksdk::interface_base for it beside its iid_of; a face without one does not compile into a chained table.

#include <type_traits>

#include "tavrin/agent_interfaces.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/interfaces.h"
#include "tavrin/ipc_interfaces.h"
#include "tavrin/net_interfaces.h"
#include "tavrin/quarn_interfaces.h"
#include "tavrin/sdk/multilanguage.h"

namespace vesksdk {

// type: the interface I derives from directly; void for IUnknown.
template <class I>
struct interface_base;

template <class I>
using interface_base_t = typename interface_base<I>::type;

template <class I>
concept DeclaresInterfaceBase = requires {
    typename interface_base<I>::type;
};

// True when I has an identifier QueryInterface can answer (ITavrinPlugin has none).
template <class I>
concept HasIid = requires {
    iid_of<I>();
};

template <>
struct interface_base<IUnknown> {
    using type = void;
};

}  // namespace vesksdk

// Names B as the interface I derives from directly; used at global scope, once per interface.
#define VESK_INTERFACE_BASE(I, B)                                                                 \
    template <>                                                                                   \
    struct vesksdk::interface_base<I> {                                                           \
        static_assert(std::is_base_of_v<B, I> && !std::is_same_v<B, I>, #B " is no base of " #I); \
        using type = B;                                                                           \
    }

// tavrin/interfaces.h
VESK_INTERFACE_BASE(IVeskMessageEvents, IUnknown);
VESK_INTERFACE_BASE(IVeskMessageObject, IUnknown);
VESK_INTERFACE_BASE(InstancesManager, IVeskMessageObject);
VESK_INTERFACE_BASE(ITavrinPlugin, IUnknown);
VESK_INTERFACE_BASE(IObjectHolder, IUnknown);
VESK_INTERFACE_BASE(IThread, IUnknown);
VESK_INTERFACE_BASE(ITavrinThread, IThread);
VESK_INTERFACE_BASE(ITavrinThreadFactory, IUnknown);
VESK_INTERFACE_BASE(IThreadMessagePump, IUnknown);
VESK_INTERFACE_BASE(IThreadPool, IThread);
VESK_INTERFACE_BASE(Iocp, IUnknown);
VESK_INTERFACE_BASE(ITavrin, IObjectHolder);
VESK_INTERFACE_BASE(IVeskIoOperation, IObjectHolder);
VESK_INTERFACE_BASE(IVeskIoOperationFactory, IUnknown);
VESK_INTERFACE_BASE(IVeskIoResult, IUnknown);
VESK_INTERFACE_BASE(IVeskIoBridge, IObjectHolder);
VESK_INTERFACE_BASE(IBuffer, IUnknown);
VESK_INTERFACE_BASE(IMemoryPool, IVeskMessageEvents);
VESK_INTERFACE_BASE(ISpeedController, IObjectHolder);
VESK_INTERFACE_BASE(IOsTime, IUnknown);
VESK_INTERFACE_BASE(IOsCommand, IUnknown);
VESK_INTERFACE_BASE(IDataTransmit, IUnknown);
VESK_INTERFACE_BASE(IDataRwInvoke, IUnknown);
VESK_INTERFACE_BASE(IDllOpContext, IUnknown);
VESK_INTERFACE_BASE(IVeskLogger, IUnknown);
VESK_INTERFACE_BASE(IVeskLoggerFactory, IUnknown);
VESK_INTERFACE_BASE(IStringSetter, IUnknown);
VESK_INTERFACE_BASE(IStringsStack, IStringSetter);
VESK_INTERFACE_BASE(IKeyvalSetter, IUnknown);
VESK_INTERFACE_BASE(IConsole, IVeskMessageObject);

// tavrin/device_interfaces.h
VESK_INTERFACE_BASE(IVeskIoObject, IUnknown);
VESK_INTERFACE_BASE(IVeskIoDevice, IObjectHolder);
VESK_INTERFACE_BASE(IVeskRawDevice, IVeskIoDevice);
VESK_INTERFACE_BASE(IVeskFile, IVeskRawDevice);
VESK_INTERFACE_BASE(IVeskFileIoOperation, IVeskIoOperation);
VESK_INTERFACE_BASE(IVeskFileSystem, IVeskIoOperationFactory);
VESK_INTERFACE_BASE(IVeskFileWatcher, IUnknown);
VESK_INTERFACE_BASE(IVeskRawSocket, IVeskIoDevice);
VESK_INTERFACE_BASE(IVeskTcpSocket, IVeskRawSocket);
VESK_INTERFACE_BASE(IVeskTcpSocketListener, IVeskRawSocket);
VESK_INTERFACE_BASE(IVeskUdpSocket, IVeskRawSocket);
VESK_INTERFACE_BASE(IVeskGrpSocket, IUnknown);
VESK_INTERFACE_BASE(IVeskProxySocket, IVeskRawSocket);
VESK_INTERFACE_BASE(ISsl, IVeskRawSocket);
VESK_INTERFACE_BASE(IVeskNetIoOperation, IVeskIoOperation);
VESK_INTERFACE_BASE(IVeskDnsResolver, IUnknown);
VESK_INTERFACE_BASE(IVeskTcplinkManager, IUnknown);
VESK_INTERFACE_BASE(IVeskNetwork, IVeskIoOperationFactory);

// tavrin/dns_interfaces.h
VESK_INTERFACE_BASE(IDnsHostInfo, IUnknown);
VESK_INTERFACE_BASE(IDnsHostZone, IUnknown);

// tavrin/quarn_interfaces.h
VESK_INTERFACE_BASE(IAppService, IUnknown);
VESK_INTERFACE_BASE(IQuarn, IAppService);
VESK_INTERFACE_BASE(IVeskQuarnSocketListener, IVeskMessageEvents);
// tavrin/net_interfaces.h
VESK_INTERFACE_BASE(INet, IVeskRawSocket);
VESK_INTERFACE_BASE(IHttpTxTunnel, IUnknown);
VESK_INTERFACE_BASE(INetmsg, IKeyvalSetter);
// tavrin/agent_interfaces.h
VESK_INTERFACE_BASE(IVeskNetAgent, IVeskMessageEvents);
// tavrin/ipc_interfaces.h
VESK_INTERFACE_BASE(IVeskIpcChannel, IVeskIoOperationFactory);
VESK_INTERFACE_BASE(IVeskNamedPipe, IVeskIoDevice);
VESK_INTERFACE_BASE(IVeskIpcDevice, IVeskIoDevice);
VESK_INTERFACE_BASE(IVeskIpcDeviceListener, IVeskIoDevice);
VESK_INTERFACE_BASE(IVeskIpcIoOperation, IVeskIoOperation);

// tavrin/sdk/multilanguage.h
VESK_INTERFACE_BASE(IMultiLanguage2, IUnknown);
