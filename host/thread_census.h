#pragma once

#include <string>
#include <vector>

namespace host {

// The names of the framework's frame and pool threads still running in this process, once those that are
// ending have had up to 10 s to go. The platform layer's own reaper thread is not one of them.
std::vector<std::string> FrameworkThreadsLeft();

}  // namespace host
