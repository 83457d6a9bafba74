// The plug-in's one export; everything else in the module stays hidden.
#include "net_agent.h"
#include "tavrin/export.h"

TAVRIN_EXPORT HRESULT CreateTavrinPlugin(void** out) { return gavrel::CVeskNetAgent::New(out); }
