#pragma once

// The end of every fixture that starts the core: once the core is destroyed, its objects leaker reports no
// live object and no frame or pool thread of the framework is left beyond those running before the fixture.
//
//   tavrin_test::CoreEndCheck end;        // a member: counts the threads before the core starts
//   ... start the core; end.Watch(manager);
//   ... let go of everything; Destory(); end.Expect();

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_setter.h"

namespace tavrin_test {

// The names of the framework's frame and pool threads running in this process now, as the OS keeps them
// (15 bytes). The platform layer's own service threads are not among them.
inline std::vector<std::string> FrameworkThreads() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name)) continue;
        for (const char* prefix : {"FrameMess", "fixed.", "autox.", "event.", "socks."}) {
            if (name.rfind(prefix, 0) == 0) {
                names.push_back(name);
                break;
            }
        }
    }
    return names;
}

class CoreEndCheck {
public:
    CoreEndCheck() : m_threadsBefore(FrameworkThreads().size()) {}

    // Keeps the started core's leaker (handed out borrowed, as stored), to be asked once the core is gone; a
    // fixture that starts the core again watches each start's. required: a core without one fails the test
    // (false for a core a test may have changed).
    void Watch(InstancesManager* manager, bool required = true) {
        IUnknown* stored = nullptr;
        const tagSTRING name{sizeof(kLeaker) - 1, kLeaker};
        CInterfacePtr<IVeskMessageObject> leaker;
        if (manager != nullptr &&
            manager->GetInstance(name, IID_IVeskMessageObject, reinterpret_cast<void**>(&stored)) == S_OK &&
            stored != nullptr) {
            stored->QueryInterface(IID_IVeskMessageObject, reinterpret_cast<void**>(leaker.put()));
        }
        if (!leaker) {
            if (required) ADD_FAILURE() << "the core has no objects leaker";
            return;
        }
        for (const auto& known : m_leakers) {
            if (known.get() == leaker.get()) return;
        }
        m_leakers.push_back(std::move(leaker));
    }

    // After Destory: the framework's threads back to their number before the fixture, and then no live
    // object (a thread still ending may hold the last completions, and with them plug-in objects; both get a
    // generous while to go).
    void Expect(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + patience;
        std::vector<std::string> names = FrameworkThreads();
        while (names.size() > m_threadsBefore && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            names = FrameworkThreads();
        }
        std::string list;
        for (const auto& name : names) list += " " + name;
        EXPECT_LE(names.size(), m_threadsBefore) << "framework threads left:" << list;
        for (const auto& leaker : m_leakers) {
            for (;;) {
                vesksdk::CStringSetter report(1);
                const HRESULT hr = leaker->Notify(tagSTRING{0, ""}, 0, 0, 0, &report);
                if (hr == S_FALSE) break;
                if (std::chrono::steady_clock::now() >= until) {
                    ADD_FAILURE() << "live objects at the end:\n" << report.Text();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        m_leakers.clear();
    }

private:
    static constexpr char kLeaker[] = "objectsleaker";
    size_t m_threadsBefore;
    std::vector<CInterfacePtr<IVeskMessageObject>> m_leakers;
};

}  // namespace tavrin_test
