#pragma once

// The system-resolver stage: getaddrinfo on a pool thread, its answer handed to the resolver as message 6.
// A sink of its own, so a blocking look-up holds nothing of the resolver.

#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

// The addresses getaddrinfo gives for name, as texts in its order (at most 255); 0, VESK_E_NONAME for no
// address, or the mapped error code.
uint32_t SystemLookup(const std::string& name, uint32_t family, const char* service,
                      std::vector<std::string>* texts);

class CSystemLookup final
    : public vesksdk::CComObject<CSystemLookup, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    CSystemLookup(IVeskMessageEvents* resolver, const void* owner) noexcept
        : m_resolver(resolver), m_owner(owner) {}

    // 10000 with the pending entry as object: looks its name up and answers the resolver.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    void SetService(std::string_view service);

private:
    CInterfacePtr<IVeskMessageEvents> m_resolver;
    const void* const m_owner;  // the resolver, named in log lines only
    common::CMutex m_lock;
    std::string m_service;
};

}  // namespace telvor
