#pragma once

// Polls a condition until it holds or a generous limit passes: tests wait for what other threads do without
// timing them.

#include <chrono>
#include <thread>

namespace tavrin_test {

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tavrin_test
