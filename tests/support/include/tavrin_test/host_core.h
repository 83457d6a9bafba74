#pragma once

// The host's side of a core a test starts: text helpers, a host sink, a capture of the core's log and the
// core's exports looked up in a library the build made.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/core.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"

namespace tavrin_test {

inline tagSTRING Str(const char* text) { return {static_cast<uint32_t>(std::strlen(text)), text}; }
inline tagSTRING Str(const std::string& text) { return {static_cast<uint32_t>(text.size()), text.data()}; }

// A new object of class T as a reference of its own, made through its face I.
template <class T, class I = IUnknown>
CInterfacePtr<T> Make() {
    I* face = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<T>(&face), 0);
    return CInterfacePtr<T>(static_cast<T*>(face), false);
}

// The text an IStringSetter holds; "<no setter>" when object has none.
inline std::string TextOf(IUnknown* object) {
    CInterfaceQIPtr<IStringSetter> setter(object);
    if (!setter) return "<no setter>";
    tagSTRING text{};
    if (setter->Get(&text) != 0) return "";
    return std::string(text.text, text.length);  // packed: copy the fields out, never bind to them
}

// A transmit that keeps every text it is given, in order: on the logger factory it captures the core's log.
class CCaptureTransmit
    : public vesksdk::CComObject<CCaptureTransmit, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    HRESULT Transmit(IUnknown* object, const void*, uint64_t) noexcept override {
        std::string text = TextOf(object);
        std::scoped_lock lock(m_mutex);
        m_texts.push_back(std::move(text));
        return 0;
    }
    std::vector<std::string> Texts() {
        std::scoped_lock lock(m_mutex);
        return m_texts;
    }
    // Lines that contain part, at level letter (" I " for 3, " W " for 4).
    size_t Count(const std::string& part, const char* level) {
        size_t n = 0;
        for (const auto& text : Texts()) {
            if (text.find(part) != std::string::npos && text.find(level) != std::string::npos) ++n;
        }
        return n;
    }
    // Lines that hold every one of parts, at level letter.
    size_t CountAll(const std::vector<std::string>& parts, const char* level) {
        size_t n = 0;
        for (const auto& text : Texts()) {
            bool all = text.find(level) != std::string::npos;
            for (const auto& part : parts) all = all && text.find(part) != std::string::npos;
            if (all) ++n;
        }
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

// Installs a new capture on the manager's logger factory; null when the factory is missing.
inline CInterfacePtr<CCaptureTransmit> CaptureLog(InstancesManager* manager) {
    CInterfacePtr<IVeskLoggerFactory> factory;
    if (manager->GetInstance(Str("loggerfactory"), IID_IVeskLoggerFactory,
                             reinterpret_cast<void**>(factory.put())) != 0 ||
        !factory) {
        ADD_FAILURE() << "no logger factory";
        return {};
    }
    auto capture = Make<CCaptureTransmit, IDataTransmit>();
    factory->SetTransmit(static_cast<IDataTransmit*>(capture.get()));
    return capture;
}

// The host's sink: keeps "type context" of every host request, answers E_NOTIMPL as a host that knows none.
class CHostSink
    : public vesksdk::CComObject<CHostSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept override {
        if (message != MSG_REQUEST || object == nullptr) return E_NOTIMPL;
        CInterfaceQIPtr<IKeyvalSetter> set(*object);
        std::string type;
        std::string context;
        vesksdk::GetKeyvalString(set.get(), ";dattype", &type);
        vesksdk::GetKeyvalString(set.get(), ";context", &context);
        std::scoped_lock lock(m_mutex);
        m_events.push_back(type + " " + context);
        return E_NOTIMPL;
    }
    std::vector<std::string> Events() {
        std::scoped_lock lock(m_mutex);
        return m_events;
    }
    // The events whose type starts with prefix, in order.
    std::vector<std::string> Events(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& event : Events()) {
            if (event.rfind(prefix, 0) == 0) out.push_back(event);
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The core's exports, from a core library loaded as a host loads it; null members when it cannot be loaded
// (dlerror says why).
struct CoreExports {
    InitializeProc initialize = nullptr;
    GetInstancesManagerProc manager = nullptr;
    DestoryProc destroy = nullptr;
};

// Loads library once; the process keeps it until it exits.
inline CoreExports LoadCore(const char* library) {
    CoreExports e;
    void* core = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (core == nullptr) return e;
    e.initialize = reinterpret_cast<InitializeProc>(dlsym(core, "Initialize"));
    e.manager = reinterpret_cast<GetInstancesManagerProc>(dlsym(core, "GetInstancesManager"));
    e.destroy = reinterpret_cast<DestoryProc>(dlsym(core, "Destory"));
    return e;
}

}  // namespace tavrin_test
