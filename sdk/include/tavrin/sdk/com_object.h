#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "tavrin/iid.h"
#include "tavrin/interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/model_object.h"

namespace vesksdk {

// One row of a class's QueryInterface table: an IID and how to reach that face from the object.
struct QIEntry {
    const IID* iid;
    IUnknown* (*face)(void* object) noexcept;
};

// Entry for Face, reached through Via when Face is a base interface of one of the class's faces.
template <class Class, class Face, class Via = Face>
constexpr QIEntry QIFace() noexcept {
    return {&iid_of<Face>(), [](void* object) noexcept -> IUnknown* {
                return static_cast<Face*>(static_cast<Via*>(static_cast<Class*>(object)));
            }};
}

// The shared QueryInterface routine; IUnknown answers with the first entry's face.
HRESULT QueryInterfaceFromTable(void* object, std::span<const QIEntry> table, REFIID riid,
                                void** ppv) noexcept;

// The name of class T without its namespaces, read from the compiler's text of this function.
template <class T>
constexpr std::string_view ClassNameOf() noexcept {
    std::string_view text = __PRETTY_FUNCTION__;
    const size_t at = text.find("T = ");
    if (at == std::string_view::npos) return {};
    text.remove_prefix(at + 4);
    text = text.substr(0, text.find_first_of(";]"));
    const size_t scope = text.substr(0, text.find('<')).rfind("::");
    if (scope != std::string_view::npos) text.remove_prefix(scope + 2);
    return text;
}

// Implements IUnknown once for all faces. The faces come first (the main face first), the count last.
// Derived may declare its own static InterfaceTable() to answer base interfaces of its faces.
template <class Derived, class Model, class... Faces>
class CComObject : public Faces..., public Model {
public:
    uint32_t AddRef() noexcept override { return Model::AddRef(); }
    uint32_t Release() noexcept override { return Model::Release(); }
    HRESULT QueryInterface(REFIID riid, void** ppv) noexcept override {
        return QueryInterfaceFromTable(static_cast<Derived*>(this), Derived::InterfaceTable(), riid, ppv);
    }

    static std::span<const QIEntry> InterfaceTable() noexcept {
        static constexpr QIEntry kTable[] = {QIFace<Derived, Faces>()...};
        return kTable;
    }

protected:
    // A plug-in's objects are known to the objects leaker while they live (see TrackObject).
    CComObject() noexcept : Model(0), m_live(static_cast<MainFaceType*>(this), ClassNameOf<Derived>()) {}

private:
    using MainFaceType = std::tuple_element_t<0, std::tuple<Faces...>>;

    LiveObjectEntry m_live;
};

// Makes an object with count 0 and hands out the only reference through face I.
template <class T, class I, class... Args>
HRESULT CreateObject(I** ppObject, Args&&... args) noexcept {
    if (ppObject == nullptr) return E_POINTER;
    *ppObject = nullptr;
    T* object = nullptr;
    try {
        object = new (std::nothrow) T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (object == nullptr) return E_OUTOFMEMORY;
    I* face = object;
    face->AddRef();
    *ppObject = face;
    return S_OK;
}

}  // namespace vesksdk
