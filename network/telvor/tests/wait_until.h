#pragma once

// Polls a condition for a generous minute: tests wait for what other threads do without timing them.

#include <chrono>
#include <thread>

namespace telvor_test {

template <class Pred>
bool WaitUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace telvor_test
