// The plug-in's one export; everything else in the module stays hidden.
#include "tavrin/export.h"
#include "vesk_ipc_channel.h"

TAVRIN_EXPORT HRESULT CreateTavrinPlugin(void** out) { return pindle::CVeskIpcChannel::New(out); }
