// Pins the base interface the SDK names for every interface, written from the interface texts. A chained
// QueryInterface table answers exactly these chains, so a wrong base makes a class answer an IID it does not
// implement, or refuse one it does.

#include <gtest/gtest.h>

#include <type_traits>

#include "tavrin/sdk/interface_bases.h"

namespace {

// One pinned comparison, carrying the name that a failure prints.
struct BaseRow {
    const char* name;
    // Worked out by the compiler but checked at run time, so a wrong base fails its own row with
    // its name instead of stopping the build.
    bool pinned;
};

// Compares types with is_same_v, so only the direct base matches, not an ancestor further up.
// base<IVeskTcpSocket, IVeskRawSocket> gives true, while naming IVeskIoDevice there would give
// false although it is also in the chain.
template <class I, class Base>
BaseRow base(const char* name) {
    return {name, std::is_same_v<vesksdk::interface_base_t<I>, Base>};
}

// Each row pins one link, and the links together pin whole chains. IVeskFile, for example, leads
// to IVeskRawDevice, IVeskIoDevice, IObjectHolder, IUnknown and then void, which ends the walk.
TEST(Bases, EveryInterfaceNamesItsDirectBase) {
    // The string and the template argument are typed separately and nothing compares them, so
    // change both together or a failure will name the wrong interface.
    const BaseRow rows[] = {
        base<IUnknown, void>("IUnknown"),
        base<IVeskMessageEvents, IUnknown>("IVeskMessageEvents"),
        base<IVeskMessageObject, IUnknown>("IVeskMessageObject"),
        base<InstancesManager, IVeskMessageObject>("InstancesManager"),
        base<ITavrinPlugin, IUnknown>("ITavrinPlugin"),
        base<IObjectHolder, IUnknown>("IObjectHolder"),
        base<IThread, IUnknown>("IThread"),
        base<ITavrinThread, IThread>("ITavrinThread"),
        base<ITavrinThreadFactory, IUnknown>("ITavrinThreadFactory"),
        base<IThreadMessagePump, IUnknown>("IThreadMessagePump"),
        base<IThreadPool, IThread>("IThreadPool"),
        base<Iocp, IUnknown>("Iocp"),
        base<ITavrin, IObjectHolder>("ITavrin"),
        base<IVeskIoOperation, IObjectHolder>("IVeskIoOperation"),
        base<IVeskIoOperationFactory, IUnknown>("IVeskIoOperationFactory"),
        base<IVeskIoResult, IUnknown>("IVeskIoResult"),
        base<IVeskIoBridge, IObjectHolder>("IVeskIoBridge"),
        base<IBuffer, IUnknown>("IBuffer"),
        base<IMemoryPool, IVeskMessageEvents>("IMemoryPool"),
        base<ISpeedController, IObjectHolder>("ISpeedController"),
        base<IOsTime, IUnknown>("IOsTime"),
        base<IOsCommand, IUnknown>("IOsCommand"),
        base<IDataTransmit, IUnknown>("IDataTransmit"),
        base<IDataRwInvoke, IUnknown>("IDataRwInvoke"),
        base<IDllOpContext, IUnknown>("IDllOpContext"),
        base<IVeskLogger, IUnknown>("IVeskLogger"),
        base<IVeskLoggerFactory, IUnknown>("IVeskLoggerFactory"),
        base<IStringSetter, IUnknown>("IStringSetter"),
        base<IStringsStack, IStringSetter>("IStringsStack"),
        base<IKeyvalSetter, IUnknown>("IKeyvalSetter"),
        base<IConsole, IVeskMessageObject>("IConsole"),
        base<IVeskIoObject, IUnknown>("IVeskIoObject"),
        base<IVeskIoDevice, IObjectHolder>("IVeskIoDevice"),
        base<IVeskRawDevice, IVeskIoDevice>("IVeskRawDevice"),
        base<IVeskFile, IVeskRawDevice>("IVeskFile"),
        base<IVeskFileIoOperation, IVeskIoOperation>("IVeskFileIoOperation"),
        base<IVeskFileSystem, IVeskIoOperationFactory>("IVeskFileSystem"),
        base<IVeskFileWatcher, IUnknown>("IVeskFileWatcher"),
        base<IVeskRawSocket, IVeskIoDevice>("IVeskRawSocket"),
        base<IVeskTcpSocket, IVeskRawSocket>("IVeskTcpSocket"),
        base<IVeskTcpSocketListener, IVeskRawSocket>("IVeskTcpSocketListener"),
        base<IVeskUdpSocket, IVeskRawSocket>("IVeskUdpSocket"),
        base<IVeskGrpSocket, IUnknown>("IVeskGrpSocket"),
        base<IVeskProxySocket, IVeskRawSocket>("IVeskProxySocket"),
        base<ISsl, IVeskRawSocket>("ISsl"),
        base<IVeskNetIoOperation, IVeskIoOperation>("IVeskNetIoOperation"),
        base<IVeskDnsResolver, IUnknown>("IVeskDnsResolver"),
        base<IVeskTcplinkManager, IUnknown>("IVeskTcplinkManager"),
        base<IVeskNetwork, IVeskIoOperationFactory>("IVeskNetwork"),
        base<IDnsHostInfo, IUnknown>("IDnsHostInfo"),
        base<IDnsHostZone, IUnknown>("IDnsHostZone"),
        base<IMultiLanguage2, IUnknown>("IMultiLanguage2"),
        base<IAppService, IUnknown>("IAppService"),
        base<IQuarn, IAppService>("IQuarn"),
        base<IVeskQuarnSocketListener, IVeskMessageEvents>("IVeskQuarnSocketListener"),
        base<INet, IVeskRawSocket>("INet"),
        base<IHttpTxTunnel, IUnknown>("IHttpTxTunnel"),
        base<INetmsg, IKeyvalSetter>("INetmsg"),
        base<IVeskNetAgent, IVeskMessageEvents>("IVeskNetAgent"),
    };
    // Catches a row dropped by accident. The number is written by hand and has to change with the
    // table.
    EXPECT_EQ(std::size(rows), 59u);
    // EXPECT rather than ASSERT, so one run reports every wrong row.
    for (const BaseRow& r : rows) EXPECT_TRUE(r.pinned) << r.name;
}

// Only ITavrinPlugin lacks an identifier; a chained table skips it and keeps walking its bases.
TEST(Bases, OnlyThePluginRootHasNoIid) {
    // HasIid lets code ask about an identifier without naming iid_of, which for this type must not
    // compile; iid_of_rejects_plugin.cpp covers that side.
    EXPECT_FALSE(vesksdk::HasIid<ITavrinPlugin>);
    EXPECT_TRUE(vesksdk::HasIid<IUnknown>);
    // The positive cases sample the root, an interface deep in a chain and one directly under
    // IUnknown, so a HasIid that answered false for everything would fail here.
    EXPECT_TRUE(vesksdk::HasIid<IVeskTcpSocket>);
    EXPECT_TRUE(vesksdk::HasIid<IDnsHostZone>);
}

}  // namespace
