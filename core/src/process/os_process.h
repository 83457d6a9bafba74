#pragma once

#include <span>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/model_object.h"

namespace mabrin {

// The command "cmd": starts a program from an argv array and completes the caller's operation with the
// child's exit code when it ends. The child is watched by a handle wait on the runner's thread, whose events
// come back through this object's IVeskMessageEvents face.
class COsProcess final : public vesksdk::CComObjectChain<COsProcess, vesksdk::CMultiThreadModelObject,
                                                         IOsCommand, IVeskMessageEvents> {
public:
    // thread may be null: "help" still answers, Execute refuses.
    explicit COsProcess(IThread* thread) noexcept;

    HRESULT Execute(IUnknown* output, tagSTRING name, const tagSTRING* argv, uint32_t argc,
                    IKeyvalSetter* env, IUnknown* object) noexcept override;
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    HRESULT Start(IDataTransmit* output, tagSTRING name, const tagSTRING* argv, uint32_t argc,
                  IKeyvalSetter* env, IVeskIoOperation* operation);

    // Held with a reference: a wait posted to a released thread would leave the child unwatched.
    const CInterfacePtr<IThread> m_thread;
};

// NewInstance for IOsCommand: E_INVALIDARG without objects[0]; for the name "cmd" the runner over
// objects[1] (asked for IThread), asked for riid; S_FALSE for any other name, which is a library's.
HRESULT NewCommandInstance(IUnknown** objects, REFIID riid, void** ppv) noexcept;

}  // namespace mabrin
