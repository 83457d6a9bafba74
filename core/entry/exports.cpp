// The core's three exports; everything else in the library stays hidden. Defining them as C functions here
// makes the compiler hold them to the declarations hosts include.
#include "manager/core_entry.h"
#include "tavrin/core.h"

TAVRIN_EXPORT HRESULT Initialize(IVeskMessageEvents* host, IKeyvalSetter* settings) {
    return mabrin::InitializeCore(host, settings);
}

TAVRIN_EXPORT InstancesManager* GetInstancesManager() { return mabrin::CoreInstancesManager(); }

// The name is part of the binary contract, misspelling included.
TAVRIN_EXPORT HRESULT Destory() { return mabrin::DestoryCore(); }
