#pragma once

#include "tavrin/interfaces.h"

namespace host {

// Opens the console plug-in's window on the terminal with three commands of the host's own: "list" (the
// start-up instances), "echo" (its arguments, one per line) and "wait N" (pending N seconds; Escape cancels
// it). Returns once the window is closed: 0; 2 when the plug-in does not verify or there is no terminal.
int RunConsole(InstancesManager* manager);

}  // namespace host
