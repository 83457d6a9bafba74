#pragma once

#include <string>
#include <vector>

#include "tavrin/interfaces.h"

namespace host {

// "name<TAB>result<TAB>detail" per name: the ten start-up names, then extra.
void PrintListing(InstancesManager* manager, const std::vector<std::string>& extra);

}  // namespace host
