/*
 * Turns a packed number or a pool name into a thread pool and returns it under the interface the
 * caller asks for. NewPool and MakePoolOnRequest pick the factory, and both ways end in Hand,
 * which settles who owns the reference. The two predicates tell whether a request belongs here and
 * are meant to be asked before the matching maker.
 */
#include "pool/thread_pool_instances.h"

#include "pool/thread_pool.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/out_param.h"

namespace mabrin {
namespace {

constexpr uint32_t kFixed = 0;
constexpr uint32_t kAutox = 1;
constexpr uint32_t kEvent = 2;
constexpr uint32_t kSocks = 3;

// The socks pool runs on the socket plug-in's event functions; without that plug-in there is none.
HRESULT NewSocksPool(InstancesManager* manager, IThreadPool** ppPool) noexcept {
    CInterfacePtr<IDllOpContext> context;
    if (manager == nullptr || vesksdk::GetInstanceInto(manager, "telvor", &context) != S_OK || !context) {
        return E_NOTIMPL;
    }
    return NewSocksThreadPool(context.get(), ppPool);
}

HRESULT NewPool(InstancesManager* manager, uint32_t kind, uint32_t count, IThreadPool** ppPool) noexcept {
    switch (kind) {
        case kFixed:
            // A count of 0 selects a default: the processor count here, 1 for the autox pool. The
            // event and socks pools ignore the count.
            return NewFixedThreadPool(count == 0 ? ProcessorCount() : count, ppPool);
        case kAutox:
            return NewAutoxThreadPool(count == 0 ? 1 : count, 0, ppPool);
        case kEvent:
            return NewEventThreadPool(ppPool);
        case kSocks:
            return NewSocksPool(manager, ppPool);
        default:
            return E_NOTIMPL;
    }
}

HRESULT Hand(HRESULT made, IThreadPool* pool, REFIID riid, void** ppv) noexcept {
    if (made != S_OK) return made;
    // Adopts the factory's reference without adding one, so after the return only the reference
    // from QueryInterface is left, and a refused riid frees the pool.
    CInterfacePtr<IThreadPool> hold(pool, false);
    return hold->QueryInterface(riid, ppv);
}

}  // namespace

bool IsThreadPoolKind(uint64_t param) noexcept { return (param >> 32) <= kSocks; }

HRESULT NewThreadPoolInstance(InstancesManager* manager, uint64_t param, REFIID riid, void** ppv) noexcept {
    IThreadPool* pool = nullptr;
    // A param of 0x0000000100000004 splits into kind 1 and count 4.
    const HRESULT hr =
        NewPool(manager, static_cast<uint32_t>(param >> 32), static_cast<uint32_t>(param), &pool);
    return Hand(hr, pool, riid, ppv);
}

bool IsPoolName(std::string_view key) noexcept {
    return key == "uniqueopspool" || key == "uniqueevtpool" || key == "uniquenetpool";
}

HRESULT MakePoolOnRequest(InstancesManager* manager, std::string_view key, REFIID riid, void** ppv) noexcept {
    IThreadPool* pool = nullptr;
    HRESULT hr;
    if (key == "uniqueopspool") {
        hr = NewAutoxThreadPool(ProcessorCount(), 0, &pool);
    } else if (key == "uniqueevtpool") {
        hr = NewEventThreadPool(&pool);
    } else {
        // Every key but the two above lands here, so the caller must have asked IsPoolName first.
        hr = NewSocksPool(manager, &pool);
    }
    return Hand(hr, pool, riid, ppv);
}

}  // namespace mabrin
