#pragma once

// The core library's three exports, for hosts that link it (-lmabrin) or look the names up after loading it.
//
// Initialize starts the core: host is the host's event sink, settings the start-up key-value set (both may
// be null; without settings the core reads "config.ini" beside the executable). GetInstancesManager then
// hands out the instances manager, through which every other service is reached. Destory shuts the core
// down. The three are not guarded against each other: call Initialize and Destory once each, from one
// thread, while no other thread uses the core.

#include "tavrin/export.h"
#include "tavrin/interfaces.h"

// 1 when the core is already initialised (nothing is done), else 0.
TAVRIN_EXPORT HRESULT Initialize(IVeskMessageEvents* host, IKeyvalSetter* settings);
// The manager without an added reference, valid until Destory; null when the core is not initialised.
TAVRIN_EXPORT InstancesManager* GetInstancesManager();
// The name is part of the binary contract, misspelling included. 1 when the core is not initialised, else 0.
TAVRIN_EXPORT HRESULT Destory();

// The exports' types, for a host that finds them by name.
using InitializeProc = HRESULT (*)(IVeskMessageEvents* host, IKeyvalSetter* settings);
using GetInstancesManagerProc = InstancesManager* (*)();
using DestoryProc = HRESULT (*)();
