#pragma once

// What the three proxy handlers share: the proxy context, a frame of their own on the caller's thread, the
// wrapped socket and the device behaviour around the proxy dialogue. The dialogues themselves are each
// handler's own; until a handler has one, its dialogue steps fail the caller's operation with E_NOTIMPL.

#include <cstdint>
#include <string>

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/net_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace proxy {

// The handler's state word: idle, the dialogue with the proxy running, or passing bytes through.
inline constexpr uint32_t kStateIdle = 0;
inline constexpr uint32_t kStateDialogue = 1;
inline constexpr uint32_t kStatePassing = 2;

// The caller's operation bound ahead of an internal one: it shares the internal one's address.
inline constexpr uint32_t kBindAheadFlags = 0x10001;
// CreateVeskIoOperation: a one-shot operation of the frame; the network's operation of the frame's choice.
inline constexpr uint32_t kOneShotOperation = 2;
inline constexpr uint32_t kAnyOperationType = 0xFFFFFFFF;
inline constexpr uint32_t kOperationCacheStream = 0;
inline constexpr uint32_t kOperationCacheSocks = 8;
inline constexpr uint32_t kPortMax = 65535;

struct ProxyContext {
    std::string method;  // FTP: the log-in command; HTTP: the authentication scheme; SOCKS: unused
    std::string host;
    uint16_t port = 0;
    std::string account;  // "user:password" as given
    std::string user;     // FTP: the account split at its first ":"
    std::string password;
};

class CProxyHandlerCore : public vesksdk::vesk_message_events_impl {
public:
    CProxyHandlerCore(IVeskNetwork* network, IVeskRawSocket* wrapped,
                      vesksdk::CModuleLogger& logger) noexcept;
    ~CProxyHandlerCore() override;
    CProxyHandlerCore(const CProxyHandlerCore&) = delete;
    CProxyHandlerCore& operator=(const CProxyHandlerCore&) = delete;

    HRESULT CoreGet(uint32_t index, uint32_t level, REFIID riid, void** ppv) noexcept;
    HRESULT CoreSet(uint32_t index, uint32_t flags, IUnknown* object) noexcept;
    HRESULT CoreIsOpened(IStringSetter* kind) noexcept;
    // Virtual: a handler with a dialogue of its own decides when reads and writes pass.
    virtual HRESULT CoreRead(IVeskIoOperation* op) noexcept;
    virtual HRESULT CoreWrite(IVeskIoOperation* op, uint64_t ttl) noexcept;
    HRESULT CoreClose(uint32_t how) noexcept;
    HRESULT CoreAttach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                       IVeskIoOperation* op) noexcept;
    HRESULT CoreDetach(uint32_t level) noexcept;
    HRESULT CoreClone(IUnknown* existing, REFIID riid, void** ppv) noexcept;
    HRESULT CoreOpen(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept;
    HRESULT CoreSetProxyContext(tagSTRING host, uint32_t port, tagSTRING method,
                                IKeyvalSetter* params) noexcept;
    HRESULT CoreTransmit(IUnknown* object, const void* data, uint64_t length) noexcept;
    // Connect of the HTTP and FTP handlers: the wrapped socket connects to the proxy.
    HRESULT ConnectThroughProxy(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                                int32_t timeout) noexcept;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    // For tests: the state word and the stored context.
    void SetStateForTest(uint32_t state) noexcept;
    uint32_t StateForTest() noexcept;
    ProxyContext ContextForTest();
    std::string TargetForTest();

protected:
    // The handler as IUnknown (its primary face).
    virtual IUnknown* Self() noexcept = 0;
    // The context checks of the handler kind: fills context->method (and the account parts) or refuses.
    virtual HRESULT CheckContext(std::string_view method, const std::string& account,
                                 ProxyContext* context) = 0;
    // A handler of the same kind over clone (already checked to be the right socket), with one reference.
    virtual HRESULT NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept = 0;
    // Called when an internal operation of the dialogue completes, on the frame thread.
    virtual void DialogueStep(IVeskIoOperation* internal) noexcept;
    // The same with the completion's action; its result goes back to the frame (E_NOTIMPL closes the
    // internal operation, 0 keeps it for the next step).
    virtual HRESULT DialogueMessage(IVeskIoOperation* internal, uint64_t action) noexcept;
    // The state a connect or an attach sets while the wrapped socket connects.
    virtual uint32_t ConnectingState() const noexcept { return kStateDialogue; }
    // Open answers 1 once this holds (the FTP handler: its state instead of its frame).
    virtual bool OpenedLocked() const noexcept { return static_cast<bool>(m_frame); }
    // Attach completes at once while this holds.
    virtual bool BusyLocked() const noexcept { return m_state != kStateIdle; }
    virtual uint32_t CacheSize() const noexcept { return kOperationCacheStream; }
    // The how the wrapped socket is closed with.
    virtual uint32_t WrappedCloseHow(uint32_t how) const noexcept { return how; }
    // The internal operation of Attach.
    virtual HRESULT NewAttachOperation(ITavrin* frame, CInterfacePtr<IVeskIoOperation>* out) noexcept;

    // Takes thread when none is held and makes the frame; E_INVALIDARG without any thread.
    HRESULT MakeFrameLocked(ITavrinThread* thread) noexcept;
    // A handler made by Clone starts with these.
    void InheritFrom(const CProxyHandlerCore& source) noexcept;
    // Shuts the frame down and releases it; false when there was none.
    bool DropFrame() noexcept;

    CInterfacePtr<IVeskNetwork> m_network;
    CInterfacePtr<IVeskRawSocket> m_wrapped;
    vesksdk::CModuleLogger& m_logger;
    common::CMutex m_lock;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    uint32_t m_state = kStateIdle;
    ProxyContext m_context;
    std::string m_targetHost;
    uint32_t m_targetPort = 0;
    uint32_t m_tunnel = 0;  // HTTP: the tunnel mode a clone takes along
};

// The faces every handler answers and the operations that are the same in all three; Faces lists the
// handler's own faces after its primary one.
template <class Derived, class... Faces>
class CProxyHandler
    : public vesksdk::CComObjectChain<Derived, vesksdk::CCloseOnLastReleaseObject, IVeskProxySocket,
                                      IVeskTcpSocket, Faces..., IVeskIoObject, IDataRwInvoke, IDataTransmit>,
      public CProxyHandlerCore {
public:
    using CProxyHandlerCore::CProxyHandlerCore;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t level, REFIID riid, void** ppv) noexcept override {
        return CoreGet(index, level, riid, ppv);
    }
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override {
        return CoreSet(index, flags, object);
    }
    // IVeskIoDevice, IDataRwInvoke, IVeskIoObject
    HRESULT IsOpened(IStringSetter* kind) noexcept override { return CoreIsOpened(kind); }
    HRESULT GetBlockSize(uint32_t* size) noexcept override { return m_wrapped->GetBlockSize(size); }
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override {
        return m_wrapped->GetHandle(index, handle);
    }
    HRESULT Read(IVeskIoOperation* op) noexcept override { return CoreRead(op); }
    HRESULT Write(IVeskIoOperation* op, uint64_t ttl) noexcept override { return CoreWrite(op, ttl); }
    HRESULT Close(uint32_t how) noexcept override { return CoreClose(how); }
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                   IVeskIoOperation* op) noexcept override {
        return CoreAttach(thread, type, copy, h1, h2, op);
    }
    HRESULT Detach(uint32_t level) noexcept override { return CoreDetach(level); }
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override {
        return CoreClone(existing, riid, ppv);
    }
    // IVeskRawSocket
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override {
        return CoreOpen(thread, af, type, protocol);
    }
    HRESULT GetSockAddress(IStringSetter* host, void* address, uint16_t* port,
                           uint32_t* af) noexcept override {
        return m_wrapped->GetSockAddress(host, address, port, af);
    }
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return m_wrapped->GetSockOpt(index, level, optname, value);
    }
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return m_wrapped->SetSockOpt(index, level, optname, value);
    }
    // IVeskProxySocket
    HRESULT SetProxyContext(tagSTRING host, uint32_t port, tagSTRING method,
                            IKeyvalSetter* params) noexcept override {
        return CoreSetProxyContext(host, port, method, params);
    }
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override {
        return CoreTransmit(object, data, length);
    }

protected:
    IUnknown* Self() noexcept override { return static_cast<IVeskProxySocket*>(static_cast<Derived*>(this)); }
    void LastRelease() noexcept override { CoreClose(0); }
};

}  // namespace proxy
