#pragma once

#include <cstdint>
#include <string>

#include "tavrin/interfaces.h"

namespace host {

struct EchoOptions {
    uint32_t connections = 64;
    uint32_t messages = 1000;  // in all, spread evenly over the connections
    uint32_t size = 4096;      // bytes of each message
};

// The TCP echo demo on one engine ("port" or "apc"): "localhost" resolved through the default resolver, a
// listener handing the accepted connections to one frame thread per processor, the clients connected through
// the connection-rate manager, every message echoed byte-exact. 0 when all came back, 3 on a failure (a wrong
// byte, a lost connection, a refused call); a run during which nothing moves for 30 s ends the process
// with 4.
int RunEcho(InstancesManager* manager, const std::string& engine, const EchoOptions& options);

// Raises the soft descriptor limit to the hard one. With echo options: false, with the reason on stderr,
// when their connections do not fit in the descriptors left.
bool RaiseDescriptorLimit(const EchoOptions* echo);

// Asks the objects leaker which of the objects registered with it are still alive and prints the answer; 0
// when none is.
int ReportLiveObjects(IVeskMessageObject* leaker);

}  // namespace host
