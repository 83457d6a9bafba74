#pragma once

#include <string>

namespace mabrin {

// File name of the module that holds address; empty for null or an address outside every module.
std::string ModuleNameOfAddress(const void* address);

}  // namespace mabrin
