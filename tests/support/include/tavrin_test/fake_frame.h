/*
 * Most methods answer E_NOTIMPL; the few that matter keep their arguments in public fields, which
 * a test sets up before a call and reads after it. An Operation leads to the other fakes:
 * GetOwnerThread gives its Thread, Get its Frame or linked Operation. ThreadFactory either hands
 * out a Thread or plays a loop's start and stop on the sink before it returns. No operation is
 * carried out here, so a test completes it itself. Only shutdowns is atomic; a test with several
 * threads must order its access to the other fields.
 */
#pragma once

// Stand-ins for a frame, a frame thread and an I/O operation that record what the SDK asks of them.

#include <atomic>
#include <functional>

#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/interface_stubs.h"
#include "tavrin/wire_values.h"

namespace fake {

class Frame final : public vesksdk::CComObject<Frame, vesksdk::CMultiThreadModelObject, ITavrin> {
public:
    HRESULT Get(uint32_t, uint32_t, REFIID, void**) noexcept override { return E_NOTIMPL; }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT SendMessage(uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT PostMessage(uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT CreateTimer(uint64_t, uint64_t, uint32_t, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT DeleteTimer(uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT CreateVeskIoOperation(uint32_t, uint32_t, IVeskIoOperation**) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT CancelVeskIoOperation(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT Cancel(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Add(IVeskIoOperation* op, uint32_t flags) noexcept override {
        // Stored without a reference: the test keeps the operation alive for as long as it uses
        // this.
        added = op;
        addFlags = flags;
        return S_OK;
    }
    HRESULT Pop(uint32_t, IVeskIoOperation**) noexcept override { return E_NOTIMPL; }
    HRESULT Shutdown() noexcept override {
        shutdowns.fetch_add(1);
        return S_OK;
    }

    IVeskIoOperation* added = nullptr;
    uint32_t addFlags = 0;
    std::atomic<int> shutdowns{0};
};

class Thread final : public vesksdk::CComObject<Thread, vesksdk::CMultiThreadModelObject, ITavrinThread,
                                                IThreadMessagePump> {
public:
    HRESULT SetPriority(int32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Post(IVeskIoOperation*, IVeskMessageEvents* events, uint32_t message, uint64_t lparam1,
                 uint64_t lparam2, IUnknown*) noexcept override {
        // The hook sees the sink, the message and both lparams, not the operation or the object.
        // Its result goes straight back to the poster, so a hook can also make a post fail.
        return onPost ? onPost(events, message, lparam1, lparam2) : E_NOTIMPL;
    }
    // Answers S_OK for every id and from every calling thread, so code under test sees itself on
    // the owner thread.
    HRESULT IsCurrentThread(uint32_t) noexcept override { return S_OK; }
    HRESULT Dispatch(IVeskIoOperation*, IVeskMessageEvents*, uint32_t, uint64_t, uint64_t,
                     IUnknown*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT SendVeskIoOperation(IVeskIoOperation* op) noexcept override {
        sent = op;
        return S_OK;
    }
    HRESULT PostVeskIoOperation(IVeskIoOperation* op) noexcept override {
        // After two posts and one send, posts is 2 and posted is the second operation:
        // SendVeskIoOperation leaves both alone.
        posted = op;
        ++posts;
        return S_OK;
    }
    HRESULT BindVeskIoOperation(IVeskIoOperation*, IVeskIoOperation*, uint32_t, int32_t) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT CreateTavrin(IVeskMessageEvents*, uint32_t, ITavrin**) noexcept override { return E_NOTIMPL; }
    HRESULT CreateVeskIoBridge(IVeskIoDevice*, IUnknown*, uint32_t, IVeskIoBridge**) noexcept override {
        return E_NOTIMPL;
    }

    HRESULT WaitMessage(uint64_t item, uint64_t timeout) noexcept override {
        waitItem = item;
        waitTimeout = timeout;
        return 1;
    }
    HRESULT PumpMessage(void*) noexcept override { return 7; }
    HRESULT IsRunning() noexcept override { return S_OK; }

    // What a message post does; without it posts are refused.
    std::function<HRESULT(IVeskMessageEvents*, uint32_t, uint64_t, uint64_t)> onPost;
    IVeskIoOperation* posted = nullptr;
    IVeskIoOperation* sent = nullptr;
    int posts = 0;
    uint64_t waitItem = 0, waitTimeout = 0;
};

// An operation with an optional owner thread, frame and linked operation.
class Operation final : public vesksdk::CComObjectChain<Operation, vesksdk::CMultiThreadModelObject,
                                                        vesksdk::CVeskIoOperationStub<>> {
public:
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override {
        *ppv = nullptr;
        if (index == HOLDER_OP_FRAME && frame) return frame->QueryInterface(riid, ppv);
        if (index == HOLDER_OP_LINKED) {
            getLinkedFlags = flags;
            if (!linked) return S_FALSE;
            // The query comes before the link is dropped, so the caller's new reference keeps the
            // object alive. With flags 1 the link is taken out and a second Get answers S_FALSE;
            // with other flags it stays.
            const HRESULT hr = linked->QueryInterface(riid, ppv);
            if (flags == 1) linked = nullptr;
            return hr;
        }
        return E_NOTIMPL;
    }
    HRESULT GetOwnerThread(void** ppThread) noexcept override {
        // As the core's operations: the owner is named even when the operation is closed.
        if (owner && ppThread != nullptr) {
            // The caller gets a reference of its own and must release it even when the result is
            // S_FALSE. The cast picks the ITavrinThread face, because Thread has two interfaces
            // and a void pointer cannot adjust between them.
            owner->AddRef();
            *ppThread = static_cast<ITavrinThread*>(owner.get());
        }
        // A closed operation with an owner gives S_FALSE and a filled pointer; one without an
        // owner gives S_FALSE and leaves the pointer untouched.
        return closed || !owner ? S_FALSE : S_OK;
    }
    HRESULT SetCompletedResult(uint32_t code) noexcept override {
        errcode = code;
        return S_OK;
    }
    HRESULT SetCompletedObject(IUnknown* object) noexcept override {
        completed = object;
        return S_OK;
    }
    HRESULT IsPending() noexcept override { return S_OK; }

    CInterfacePtr<Thread> owner;
    CInterfacePtr<Frame> frame;
    CInterfacePtr<Operation> linked;
    bool closed = false;
    // Get overwrites this when asked for the linked operation; 99 still here means it was not
    // asked, which 0 could not show.
    uint32_t getLinkedFlags = 99;
    uint32_t errcode = 0;
    CInterfacePtr<IUnknown> completed;
};

// Makes fake threads; with a null out-parameter it plays a whole loop: a start and a stop message.
class ThreadFactory final
    : public vesksdk::CComObject<ThreadFactory, vesksdk::CMultiThreadModelObject, ITavrinThreadFactory> {
public:
    HRESULT GetCurrentThread(ITavrinThread**) noexcept override { return S_FALSE; }
    HRESULT CreateTavrinThread(HANDLE hThread, void* pParam1, uint32_t unused, IVeskMessageEvents* sink,
                               ITavrinThread** ppObject) noexcept override {
        handle = hThread;
        param = pParam1;
        flags = unused;
        events = sink;
        if (ppObject == nullptr) {
            CInterfacePtr<Thread> looping;
            vesksdk::CreateObject<Thread>(looping.put());
            IUnknown* slot = static_cast<ITavrinThread*>(looping.get());
            // The third argument tells the two messages apart: 1 for the start, which carries the
            // thread, and 0 for the stop, which carries none. Both arrive on the caller's own
            // thread.
            sink->OnMessage(MSG_STATE, 1, 1, &slot);
            sink->OnMessage(MSG_STATE, 1, 0, nullptr);
            // The played loop is over, so the sink is let go; the other mode keeps it.
            events = nullptr;
            return S_OK;
        }
        vesksdk::CreateObject<Thread>(made.put());
        *ppObject = made.get();
        // One reference stays in made for the test to inspect, the other is the caller's to
        // release.
        made->AddRef();
        return S_OK;
    }

    HANDLE handle = nullptr;
    void* param = nullptr;
    uint32_t flags = 0;
    CInterfacePtr<IVeskMessageEvents> events;  // the real factory's thread holds the sink too
    CInterfacePtr<Thread> made;
};

}  // namespace fake
