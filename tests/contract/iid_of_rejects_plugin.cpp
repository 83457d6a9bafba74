// Must not compile: a plug-in root has no identifier, so nothing may ask for one.
#include "tavrin/tavrin.h"

const IID& plugin_iid() { return iid_of<ITavrinPlugin>(); }
