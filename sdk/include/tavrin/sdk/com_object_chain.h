#pragma once

// QueryInterface tables made from the faces a class lists: every face answers its own IID and the IID of each
// interface along its base chain (vesksdk::interface_base), so a base can no longer be forgotten. When two
// faces share a base, the first face listed answers it. IUnknown is answered with the first face.

#include <array>
#include <cstddef>
#include <span>

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_bases.h"

namespace vesksdk {

// The interface a face implements: the face itself, or Face::Interface for an SDK base that implements an
// interface's operations (the stubs and forwarders of tavrin/sdk/interface_stubs.h).
template <class Face>
struct face_interface {
    using type = Face;
};
template <class Face>
requires requires { typename Face::Interface; }
struct face_interface<Face> {
    using type = typename Face::Interface;
};
template <class Face>
using face_interface_t = typename face_interface<Face>::type;

namespace chain_detail {

// One candidate row; rows with equal identifiers are one interface reached twice.
struct Row {
    const IID* iid;
    IUnknown* (*face)(void* object) noexcept;
};

template <class I>
constexpr size_t ChainLength() noexcept {
    static_assert(DeclaresInterfaceBase<I>,
                  "declare the interface's base with VESK_INTERFACE_BASE (tavrin/sdk/interface_bases.h)");
    if constexpr (std::is_same_v<I, IUnknown>) {
        return 0;
    } else {
        return (HasIid<I> ? 1 : 0) + ChainLength<interface_base_t<I>>();
    }
}

// Appends the rows of I and its bases, each reached through Via (the face as the class derives it).
template <class Class, class Via, class I, size_t N>
constexpr void AppendChain(std::array<Row, N>& rows, size_t& n) noexcept {
    if constexpr (!std::is_same_v<I, IUnknown>) {
        if constexpr (HasIid<I>) {
            rows[n++] = {&iid_of<I>(), [](void* object) noexcept -> IUnknown* {
                             return static_cast<I*>(static_cast<Via*>(static_cast<Class*>(object)));
                         }};
        }
        AppendChain<Class, Via, interface_base_t<I>>(rows, n);
    }
}

template <class Class, class... Faces>
constexpr auto AllRows() noexcept {
    constexpr size_t kCount = (ChainLength<face_interface_t<Faces>>() + ... + 0);
    std::array<Row, kCount> rows{};
    size_t n = 0;
    (AppendChain<Class, Faces, face_interface_t<Faces>>(rows, n), ...);
    return rows;
}

template <size_t N>
constexpr size_t DistinctCount(const std::array<Row, N>& rows) noexcept {
    size_t count = 0;
    for (size_t i = 0; i < N; ++i) {
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || *rows[j].iid == *rows[i].iid;
        if (!seen) ++count;
    }
    return count;
}

// Row 0 answers IUnknown with the first face; then every IID once, the first face's row kept.
template <class Class, class First, class... Faces>
constexpr auto MakeTable() noexcept {
    constexpr auto kRows = AllRows<Class, First, Faces...>();
    std::array<QIEntry, DistinctCount(kRows) + 1> table{};
    table[0] = {&IID_IUnknown, [](void* object) noexcept -> IUnknown* {
                    return static_cast<IUnknown*>(static_cast<First*>(static_cast<Class*>(object)));
                }};
    size_t n = 1;
    for (size_t i = 0; i < kRows.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || *kRows[j].iid == *kRows[i].iid;
        if (!seen) table[n++] = {kRows[i].iid, kRows[i].face};
    }
    return table;
}

template <class Class, class... Faces>
inline constexpr auto kTable = MakeTable<Class, Faces...>();

}  // namespace chain_detail

// The table of Class with Faces (the main face first) and every base of each.
template <class Class, class... Faces>
std::span<const QIEntry> ChainedInterfaceTable() noexcept {
    return chain_detail::kTable<Class, Faces...>;
}

// CComObject whose QueryInterface answers each face and every base along its chain. A class lists only its
// own faces: `CComObjectChain<CSocket, CMultiThreadModelObject, IVeskTcpSocket, IVeskIoObject>` answers
// IVeskTcpSocket, IVeskRawSocket, IVeskIoDevice, IObjectHolder, IVeskIoObject and IUnknown.
template <class Derived, class Model, class... Faces>
class CComObjectChain : public CComObject<Derived, Model, Faces...> {
public:
    static std::span<const QIEntry> InterfaceTable() noexcept {
        return ChainedInterfaceTable<Derived, Faces...>();
    }

protected:
    CComObjectChain() noexcept = default;
};

}  // namespace vesksdk
