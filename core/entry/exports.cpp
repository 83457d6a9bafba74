// The core's three exports; everything else in the library stays hidden.
#include "core_entry.h"
#include "tavrin/export.h"

TAVRIN_EXPORT HRESULT Initialize(IVeskMessageEvents* host, IKeyvalSetter* settings) {
    return mabrin::InitializeCore(host, settings);
}

TAVRIN_EXPORT InstancesManager* GetInstancesManager() { return mabrin::CoreInstancesManager(); }

// The name is part of the binary contract, misspelling included.
TAVRIN_EXPORT HRESULT Destory() { return mabrin::DestoryCore(); }
