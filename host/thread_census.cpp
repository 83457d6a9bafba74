#include "thread_census.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace host {

namespace {

// The system names the framework gives its threads, as the OS keeps them (15 bytes).
bool IsFrameworkThread(const std::string& name) {
    for (const char* prefix : {"FrameMess", "fixed.", "autox.", "event.", "socks.", "trapdelivery"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

std::vector<std::string> Census() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && IsFrameworkThread(name)) names.push_back(name);
    }
    return names;
}

}  // namespace

std::vector<std::string> FrameworkThreadsLeft() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> names = Census();
    // A thread whose end was waited for can still be listed for a moment while the kernel lets it go.
    while (!names.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = Census();
    }
    return names;
}

}  // namespace host
