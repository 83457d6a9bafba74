/*
 * Starts the framework's core for one benchmark process in a fixed order: host object, settings,
 * Initialize, instances manager, plug-in check, then the network object and the thread factory.
 * NewThread pairs each frame thread with a sink counting its state messages, and FrameThread::End
 * relies on that count to know the thread is over. The destructor releases the core's interfaces
 * and unsets the manager before it shuts the core down.
 */
#include "tavrin_server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tavrin/codes.h"
#include "tavrin/core.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace vesksdk {
// A const at namespace scope has internal linkage in C++; this declaration gives the definition
// below external linkage, so that other translation units can link to it.
extern const char kModuleTag[];
const char kModuleTag[] = "netbench";
}  // namespace vesksdk

namespace netbench {

namespace {

// The host object: the benchmark answers no host event.
class CBenchHost final
    : public vesksdk::CComObject<CBenchHost, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
};

// A frame thread's own sink: it counts the thread's start and stop messages.
class CThreadSink final
    : public vesksdk::CComObject<CThreadSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown**) noexcept override {
        if (message != MSG_STATE) return E_NOTIMPL;
        m_states.fetch_add(1);
        m_states.notify_all();
        return S_OK;
    }
    void WaitStopped() {
        // After the start message seen is 1, and the wait sleeps until the counter differs from 1;
        // the stop message makes it 2 and ends the loop. If both came before the call, the first
        // load reads 2 and nothing sleeps.
        for (int seen; (seen = m_states.load()) < 2;) m_states.wait(seen);
    }

private:
    std::atomic<int> m_states{0};
};

// Runs in the constructor's initializer list, so a bad name, the peers' "-" included, ends the
// program before the core is started.
uint32_t EngineOf(const std::string& engine) {
    if (engine == "port") return ENGINE_COMPLETION_PORT;
    if (engine == "apc") return ENGINE_APC;
    Fail("--engine port|apc is required");
}

}  // namespace

void RunOnThread(ITavrinThread* thread, IVeskMessageEvents* sink, uint64_t lparam1, uint64_t lparam2) {
    if (const HRESULT hr = vesksdk::RunOnThread(thread, sink, lparam1, lparam2, UINT32_MAX); hr != S_OK)
        Fail("a frame thread refused a request", hr);
}

void Fail(const std::string& what, long code) {
    std::fprintf(stderr, "tavrin echo server: %s (%ld)\n", what.c_str(), code);
    std::exit(1);
}

void Unavailable(const std::string& why) {
    std::fprintf(stderr, "unavailable: %s\n", why.c_str());
    // The core is up: no exit handler may run under its threads.
    std::_Exit(3);
}

TavrinServer::TavrinServer(const std::string& engine) : m_engine(EngineOf(engine)) {
    IVeskMessageEvents* host = nullptr;
    if (vesksdk::CreateObject<CBenchHost>(&host) != 0) Fail("no host object");
    m_host.Attach(host);
    // The system root is the core's folder of the build; the per-user folder stays out of the home.
    const auto appdata = std::filesystem::temp_directory_path() / "tavrin-netbench";
    CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
    vesksdk::SetKeyvalString(settings.get(), ";appdata", appdata.string());
    if (const HRESULT hr = Initialize(m_host.get(), settings.get()); hr != 0) Fail("Initialize", hr);
    InstancesManager* manager = GetInstancesManager();
    if (manager == nullptr) Fail("no instances manager");
    vesksdk::SetInstancesManager(manager);
    if (const HRESULT hr = manager->Verify(vesksdk::MakeStringPair("com.app.telvor")); hr != 0)
        Fail("Verify com.app.telvor", hr);
    if (vesksdk::GetInstanceInto(manager, "telvor", &m_network) != 0 ||
        vesksdk::GetInstanceInto(manager, "threadfactory", &m_factory) != 0)
        Fail("no network object or thread factory");
}

TavrinServer::~TavrinServer() {
    // Member destructors run after this body, which would be after Destory, so these two are
    // released by hand. m_host is left to its destructor and keeps its reference through the
    // shutdown.
    m_network = nullptr;
    m_factory = nullptr;
    vesksdk::SetInstancesManager(nullptr);
    Destory();
}

TavrinServer::FrameThread TavrinServer::NewThread() const {
    FrameThread made;
    IVeskMessageEvents* sink = nullptr;
    if (vesksdk::CreateObject<CThreadSink>(&sink) != 0) Fail("no thread sink");
    made.sink.Attach(sink);
    if (const HRESULT hr =
            vesksdk::StartFrameThread(GetInstancesManager(), m_engine, sink, made.thread.put());
        hr != S_OK)
        Fail("StartFrameThread", hr);
    return made;
}

void TavrinServer::FrameThread::End() {
    thread = nullptr;
    // The cast holds because NewThread puts nothing but a CThreadSink here. The sink is released
    // last since the wait runs inside it; a second End finds it null and returns at once.
    if (sink) static_cast<CThreadSink*>(sink.get())->WaitStopped();
    sink = nullptr;
}

}  // namespace netbench
