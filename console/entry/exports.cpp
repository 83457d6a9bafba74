// The plug-in's one export; everything else in the module stays hidden.
#include "console.h"
#include "tavrin/export.h"

TAVRIN_EXPORT HRESULT CreateTavrinPlugin(void** out) { return console::CConsole::New(out); }
