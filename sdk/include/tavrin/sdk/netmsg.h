#pragma once

// The message object of the text protocols: a start line of three texts and the headers as a key-value set.
// Takes no lock of its own: one thread at a time, as the socket that made it or the handler that fills it.

#include <string>

#include "tavrin/net_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/keyval_map.h"
#include "tavrin/sdk/model_object.h"

namespace vesksdk {

class CNetmsg : public CComObjectChain<CNetmsg, CMultiThreadModelObject, INetmsg> {
public:
    CNetmsg() noexcept = default;

    HRESULT Get(tagSTRING key, uint32_t index, uint32_t bRemove, IStringSetter* value) noexcept override {
        return m_headers.Get(key, index, bRemove, value);
    }
    HRESULT Set(tagSTRING key, uint32_t bAppend, tagSTRING value) noexcept override {
        return m_headers.Set(key, bAppend, value);
    }
    HRESULT Remove(tagSTRING key, uint32_t index) noexcept override { return m_headers.Remove(key, index); }
    HRESULT Count(tagSTRING key, uint32_t* count) noexcept override { return m_headers.Count(key, count); }
    HRESULT Serialize(tagSTRING separator, tagSTRING lineEnd, SerializeBuffer* out) noexcept override {
        return m_headers.Serialize(separator, lineEnd, out);
    }
    HRESULT Export(IUnknown* sink) noexcept override { return m_headers.Export(sink); }

    HRESULT GetStartLine(tagSTRING* f1, tagSTRING* f2, tagSTRING* f3) noexcept override;
    HRESULT SetStartLine(tagSTRING f1, tagSTRING f2, tagSTRING f3) noexcept override;

    // For the module that fills the message before handing it out.
    CKeyvalMap& Headers() noexcept { return m_headers; }
    const std::string& Field(int index) const noexcept { return m_fields[index]; }
    void SetField(int index, std::string text) noexcept { m_fields[index] = std::move(text); }

private:
    std::string m_fields[3];
    CKeyvalMap m_headers;
};

// A new empty message with one reference, or null when memory is short.
CNetmsg* NewNetmsg() noexcept;

}  // namespace vesksdk
