#pragma once

// Event adapters: the small objects that frames, devices and operations hold as their events sink, and that
// forward each call to a handler that can stop receiving at once.

#include <atomic>
#include <cstdint>

#include "tavrin/interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/model_object.h"
#include "tavrin/sdk/mutex.h"

namespace vesksdk {

class CVeskMessageEvent1;

// A handler that lives as long as whoever calls it (a stack adapter, one frame thread).
class vesk_message_events_base {
public:
    virtual HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                              IUnknown** object) noexcept;

protected:
    vesk_message_events_base() = default;
    vesk_message_events_base(const vesk_message_events_base&) = default;
    vesk_message_events_base& operator=(const vesk_message_events_base&) = default;
    ~vesk_message_events_base() = default;
};

// The base of every handler that others call from any thread. Give others GetMessageEvents(), never the
// handler itself: after Detach the adapter answers E_NOTIMPL, so late calls are harmless.
class vesk_message_events_impl : public vesk_message_events_base {
public:
    vesk_message_events_impl();  // std::bad_alloc when the adapter cannot be made
    virtual ~vesk_message_events_impl();
    vesk_message_events_impl(const vesk_message_events_impl&) = delete;
    vesk_message_events_impl& operator=(const vesk_message_events_impl&) = delete;

    // The adapter, without a reference added.
    IVeskMessageEvents* GetMessageEvents() const noexcept;
    // Points this handler's adapter at another handler; null silences it.
    void SetTarget(vesk_message_events_impl* target) noexcept;
    // Silences the adapter, shuts frame down when given, and returns once no callback is running (at once
    // when called from this handler's own callback).
    void Detach(ITavrin* frame) noexcept;

private:
    CVeskMessageEvent1* m_adapter;
};

// Serialises every call to one handler under its lock; the target is atomic because Detach clears it
// outside that lock.
class CVeskMessageEvent1 final
    : public CComObject<CVeskMessageEvent1, CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CVeskMessageEvent1(vesk_message_events_impl* target) noexcept : m_target(target) {}

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    void SetTarget(vesk_message_events_impl* target) noexcept;
    // Returns once no callback holds the lock; sleeps 1 ms between tries.
    void WaitIdle() noexcept;

private:
    std::atomic<vesk_message_events_impl*> m_target;
    common::CMutex m_lock;
};

// For one frame thread: forwards requests, and with keep holds the object of the start message until the
// stop message.
class CVeskMessageEvent2 final
    : public CComObject<CVeskMessageEvent2, CMultiThreadModelObject, IVeskMessageEvents> {
public:
    CVeskMessageEvent2(int32_t count, vesk_message_events_base* handler, bool keep) noexcept;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    IUnknown* kept() const noexcept { return m_kept.get(); }

private:
    vesk_message_events_base* m_handler;
    CInterfacePtr<IUnknown> m_kept;
    bool m_keep;
};

// Built on the stack around a live handler: no lock, no null test.
class CVeskMessageEvent3 final
    : public CComObject<CVeskMessageEvent3, CSingleThreadModelObject, IVeskMessageEvents> {
public:
    CVeskMessageEvent3(int32_t count, vesk_message_events_base* handler) noexcept;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        return m_handler->OnMessage(message, lparam1, lparam2, object);
    }

private:
    vesk_message_events_base* m_handler;
};

}  // namespace vesksdk
