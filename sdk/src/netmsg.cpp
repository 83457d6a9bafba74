/*
 * Holds the three text fields of a message's start line and hands out new messages with one
 * reference owned by the caller.
 */
#include "tavrin/sdk/netmsg.h"

#include <new>

#include "tavrin/sdk/string_pair.h"

namespace vesksdk {

HRESULT CNetmsg::GetStartLine(tagSTRING* f1, tagSTRING* f2, tagSTRING* f3) noexcept {
    tagSTRING* outs[] = {f1, f2, f3};
    for (int i = 0; i < 3; ++i) {
        if (outs[i] != nullptr) *outs[i] = MakeStringPair(m_fields[i]);
    }
    return S_OK;
}

HRESULT CNetmsg::SetStartLine(tagSTRING f1, tagSTRING f2, tagSTRING f3) noexcept {
    try {
        // All three copies are made before any field changes, and swapping can't fail, so running
        // out of memory leaves the old start line whole.
        std::string copies[] = {std::string(ViewOf(f1)), std::string(ViewOf(f2)), std::string(ViewOf(f3))};
        for (int i = 0; i < 3; ++i) m_fields[i].swap(copies[i]);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

CNetmsg* NewNetmsg() noexcept {
    auto* msg = new (std::nothrow) CNetmsg();
    if (msg != nullptr) msg->AddRef();
    return msg;
}

}  // namespace vesksdk
