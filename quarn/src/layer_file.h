#pragma once

// A protocol layer made by an outside layer library.

#include "tavrin/interfaces.h"
#include "tavrin/sdk/unknown_stub.h"

namespace quarn {

// Answers IVeskMessageEvents itself and forwards the rest to the layer. The library that made the layer is
// never unloaded: sockets the layer handed out may outlive this wrapper and run its code.
class CVeskAppSocketLayer_file final : public vesksdk::CUnknown_stub<IVeskMessageEvents> {
public:
    using CUnknown_stub::CUnknown_stub;
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** ppObject) noexcept override {
        return object()->OnMessage(message, lparam1, lparam2, ppObject);
    }
};

}  // namespace quarn
