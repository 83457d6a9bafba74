// The plug-in's one export; everything else in the module stays hidden.
#include "tavrin/export.h"
#include "wrackle.h"

TAVRIN_EXPORT HRESULT CreateTavrinPlugin(void** out) { return wrackle::CWrackle::New(out); }
