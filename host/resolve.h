#pragma once

#include <cstdint>
#include <string>

#include "tavrin/interfaces.h"

namespace host {

// Resolves name through the socket plug-in's default resolver, or through one made for the DNS plug-in's
// url when it is not empty, as a host would: a look-up committed on a frame thread. Prints the canonical
// name and the addresses. family is 2 or 23. The exit status: 0 answered, 2 no socket plug-in or resolver,
// 3 a failed look-up, 4 no answer in time.
int RunResolve(InstancesManager* manager, const std::string& name, const std::string& url, uint32_t family);

}  // namespace host
