// The benchmark's DNS plug-in: each Commit goes to the benchmark's callback (see held_dns.h).

#include "held_dns.h"

#include "tavrin/device_interfaces.h"
#include "tavrin/export.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace {

// Resolver that does no look-up itself: it passes each Commit to the owner's callback along with
// the sink given at creation, and returns the callback's result as its own.
class CHeldDns final
    : public vesksdk::CComObject<CHeldDns, vesksdk::CMultiThreadModelObject, IVeskDnsResolver> {
public:
    CHeldDns(HeldDns* owner, IVeskMessageEvents* sink) noexcept : m_owner(owner), m_sink(sink) {}

    // Accepts any server and ignores it, since Commit uses none.
    HRESULT SetDnsServer(tagSTRING, const void*, uint32_t) noexcept override { return S_OK; }
    HRESULT Commit(IUnknown* entry, uint32_t trys) noexcept override {
        return m_owner->commit(m_owner, entry, trys, m_sink.get());
    }

private:
    // Not owned, so the HeldDns must outlive this resolver.
    HeldDns* const m_owner;
    CInterfacePtr<IVeskMessageEvents> m_sink;
};

}  // namespace

TAVRIN_EXPORT HRESULT CreateVeskDnsResolver(InstancesManager*, void* pParam1, const char*,
                                            IVeskMessageEvents* sink, IVeskDnsResolver** ppObject) {
    // The cast below cannot check the type: pParam1 must point to a HeldDns whose commit is set.
    if (pParam1 == nullptr || sink == nullptr || ppObject == nullptr) return E_INVALIDARG;
    return vesksdk::CreateObject<CHeldDns>(ppObject, static_cast<HeldDns*>(pParam1), sink);
}
