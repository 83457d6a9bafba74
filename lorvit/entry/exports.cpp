// The plug-in's one export; everything else in the module stays hidden.
#include "tavrin/export.h"
#include "vesk_file_system.h"

TAVRIN_EXPORT HRESULT CreateTavrinPlugin(void** out) { return lorvit::CVeskFileSystem::New(out); }
