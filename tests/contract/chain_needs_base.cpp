// A chained QueryInterface table needs each face's base: without VESK_INTERFACE_BASE for IPrivate this must
// not compile (a forgotten base would otherwise drop IIDs silently). With NAME_THE_BASE it compiles.
#include "tavrin/sdk/com_object_chain.h"

inline constexpr IID IID_IPrivate{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
struct IPrivate : IVeskMessageEvents {
    virtual HRESULT Extra() noexcept = 0;

protected:
    ~IPrivate() = default;
};
template <>
constexpr const IID& iid_of<IPrivate>() {
    return IID_IPrivate;
}
#ifdef NAME_THE_BASE
VESK_INTERFACE_BASE(IPrivate, IVeskMessageEvents);
#endif

class CPrivate final : public vesksdk::CComObjectChain<CPrivate, vesksdk::CMultiThreadModelObject, IPrivate> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
    HRESULT Extra() noexcept override { return S_OK; }
};

std::span<const vesksdk::QIEntry> Table() { return CPrivate::InterfaceTable(); }
