/*
 * Takes a resolver test from a started network to a recorded completion. ResolverHost starts the
 * network plug-in and a frame thread, and makes the resolvers and operations that tests commit.
 * The plug-in's questions come through Trampoline to the hook a test has set, Answer sends replies
 * back as state messages, and CCompletionSink records what reaches the frame so that the test's
 * thread can wait for it. StartNetwork has to run before resolvers or operations are made, and
 * Hook only reaches a plug-in that is already loaded.
 */
#include "resolver_test_support.h"

#include <thread>

#include "hosts_file.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace telvor_test {

// Tests step this forward in milliseconds and nothing sets it back between them, so they may rely
// on differences only.
std::atomic<uint64_t> ManualClock::now{1'000'000'000};

// Runs for the frame while the test waits on its own thread, so everything shared with the waiter
// is changed under m_mutex.
HRESULT CCompletionSink::OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept {
    if (message == kRunningMark) {
        {
            std::scoped_lock lock(m_mutex);
            m_running = true;
        }
        m_cv.notify_all();
        return S_OK;
    }
    if (message != MSG_IOCOMPLETE || object == nullptr || *object == nullptr) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskIoOperation> op(*object);
    if (!op) return E_NOTIMPL;
    Completion done{};
    done.op = *object;
    op->GetCompletedResult(&done.error, nullptr, nullptr);
    CInterfacePtr<IStringsStack> stack;
    // A look-up without a result object is still recorded, with its error and an empty name and
    // address list.
    if (op->GetCompletedObject(1, IID_IStringsStack, reinterpret_cast<void**>(stack.put())) == S_OK &&
        stack) {
        tagSTRING name{};
        if (stack->Get(&name) == S_OK) done.name.assign(vesksdk::ViewOf(name));
        // The name is read without taking it off; the addresses are then popped in order until the
        // stack has no more.
        for (;;) {
            vesksdk::CStringSetter out(1);
            if (stack->Pop(&out) != S_OK) break;
            done.addresses.push_back(out.Text());
        }
    }
    {
        std::scoped_lock lock(m_mutex);
        m_done.push_back(std::move(done));
    }
    m_cv.notify_all();
    return S_OK;
}

std::vector<Completion> CCompletionSink::All() {
    // Returns a copy, so callers can go through it without the lock while further completions
    // arrive.
    std::scoped_lock lock(m_mutex);
    return m_done;
}

std::vector<Completion> CCompletionSink::Of(IUnknown* op) {
    std::vector<Completion> mine;
    for (auto& done : All()) {
        if (done.op == op) mine.push_back(done);
    }
    return mine;
}

// The predicate runs with m_mutex held, so it must work on the list it is given: calling All or Of
// from it would lock the same mutex again.
bool CCompletionSink::WaitFor(const std::function<bool(const std::vector<Completion>&)>& done,
                              std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return done(m_done); });
}

bool CCompletionSink::WaitRunning() {
    std::unique_lock lock(m_mutex);
    // m_running stays set, so a mark that arrives before this wait is not lost.
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_running; });
}

// Satisfied by n or more completions; a test that wants exactly one has to check the size as well.
bool CCompletionSink::WaitCount(IUnknown* op, size_t n, std::chrono::milliseconds limit) {
    return WaitFor(
        [&](const std::vector<Completion>& all) {
            size_t count = 0;
            for (const auto& done : all) count += done.op == op;
            return count >= n;
        },
        limit);
}

// The list and its records live on this stack frame, so the receiver has to take what it needs
// before OnMessage returns. The result is passed on and tells an accepted answer (0) from a stale
// one (1).
HRESULT Answer(IVeskMessageEvents* sink, IUnknown* entry, uint32_t error,
               const std::vector<std::string>& addresses, uint8_t ttl) {
    std::vector<tagSTRING> records;
    for (const auto& text : addresses) records.push_back(vesksdk::MakeStringPair(text));
    DnsAnswerList list{};
    // The count is cast to 8 bits, so a caller may pass at most 255 addresses.
    list.count = static_cast<uint8_t>(records.size());
    list.ttl = ttl;
    list.addresses = records.data();
    IUnknown* slot = entry;
    return sink->OnMessage(MSG_STATE, error, reinterpret_cast<uint64_t>(&list), &slot);
}

void ResolverHost::SetUp() {
    TelvorHost::SetUp();
    // The tick source is shared by the whole process; null takes a manual clock of an earlier test
    // out of use.
    telvor::SetResolverTickSource(nullptr);
}

// Also runs after a SetUp that skipped or failed, hence the null checks. The frame is shut down
// before the network plug-in it works with.
void ResolverHost::TearDown() {
    if (frame) frame->Shutdown();
    frame = CInterfacePtr<ITavrin>();
    thread = CInterfacePtr<ITavrinThread>();
    if (m_plugin) m_plugin->Shutdown();
    m_plugin = CInterfacePtr<ITavrinPlugin>();
    // The fixture plug-in holds a pointer to this object, which has to go before the object does.
    Hook(nullptr);
    telvor::SetResolverTickSource(nullptr);
    TelvorHost::TearDown();
}

void ResolverHost::StartNetwork(const std::vector<std::pair<std::string, std::string>>& settings) {
    // A fatal failure inside StartCore returns from StartCore alone; the macro makes this function
    // stop too.
    ASSERT_NO_FATAL_FAILURE(StartCore());
    vesksdk::SetInstancesManager(manager);
    void* made = nullptr;
    ASSERT_EQ(telvor::CVeskNetwork::New(&made), 0);
    m_plugin.Attach(static_cast<ITavrinPlugin*>(made));
    CInterfacePtr<IKeyvalSetter> keys(vesksdk::CKeyvalSetter::New(), false);
    for (const auto& [key, value] : settings) vesksdk::SetKeyvalString(keys.get(), key, value);
    ASSERT_EQ(m_plugin->Startup(manager, nullptr, keys.get()), 0);
    // Set only after Startup has succeeded, which lets StartResolver see from net whether this
    // function got through.
    net = static_cast<telvor::CVeskNetwork*>(m_plugin.get());
    sink = Make<CCompletionSink, IVeskMessageEvents>();
    ASSERT_EQ(manager->GetInstance(Str("uniquetavrinthread"), IID_ITavrinThread,
                                   reinterpret_cast<void**>(thread.put())),
              0);
    ASSERT_EQ(thread->CreateTavrin(sink.get(), 8, frame.put()), 0);
    // A new frame thread names itself the owner of its operations only once it runs: until then a
    // completion cannot be posted to it.
    ASSERT_EQ(frame->PostMessage(CCompletionSink::kRunningMark, 0, 0, nullptr), 0);
    ASSERT_TRUE(sink->WaitRunning());
}

CInterfacePtr<telvor::CVeskDnsResolver> ResolverHost::MakeResolver(const std::string& owner,
                                                                   const tagSTRING* hosts) {
    IVeskDnsResolver* made = nullptr;
    EXPECT_EQ(net->CreateVeskDnsResolver(Str(owner), nullptr, Str("udp://*:53"), hosts, &made), 0);
    // The pointer takes over the reference that the factory returned, so no further one is added.
    return CInterfacePtr<telvor::CVeskDnsResolver>(static_cast<telvor::CVeskDnsResolver*>(made), false);
}

CInterfacePtr<telvor::CVeskDnsResolver> ResolverHost::StartResolver(const std::string& owner,
                                                                    bool manualClock) {
    // The plug-in is staged before the network starts, and the clock is switched before the
    // resolver is made, so its first reading is already a manual one.
    if (owner == "dns") StageDns();
    StartNetwork();
    if (manualClock) telvor::SetResolverTickSource(&ManualClock::Read);
    // An empty path keeps the machine's own hosts file out of the test.
    const tagSTRING none = Str("");
    return net != nullptr ? MakeResolver(owner, &none) : CInterfacePtr<telvor::CVeskDnsResolver>();
}

std::string ResolverHost::WriteHosts(const std::string& text) {
    const std::string path = (root / "hosts").string();
    uint64_t before = 0;
    const bool existed = telvor::HostsFileStamp(path, &before);
    // Written beside and renamed, so the resolver never reads half a file. The file clock ticks in steps of
    // a few milliseconds: the write is repeated until its stamp differs from the old file's.
    for (uint64_t stamp = before;;) {
        {
            std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
            out << text;
        }
        if (!existed || (telvor::HostsFileStamp(path + ".new", &stamp) && stamp != before)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The rename replaces the old file in one step and keeps the stamp that the loop has checked.
    std::filesystem::rename(path + ".new", path);
    return path;
}

CInterfacePtr<IVeskNetIoOperation> ResolverHost::Op(const std::string& host, uint32_t af) {
    CInterfacePtr<IVeskNetIoOperation> op;
    EXPECT_EQ(net->CreateVeskIoOperation(frame.get(), af, 0, IID_IVeskNetIoOperation,
                                         reinterpret_cast<void**>(op.put())),
              0);
    // An empty host leaves the operation without one, for tests that hand the name to Transmit.
    if (op && !host.empty()) {
        EXPECT_EQ(op->SetHost(Str(host), 0), 0) << host;
    }
    return op;
}

void ResolverHost::Hook(std::function<HRESULT(IUnknown*, uint32_t, IVeskMessageEvents*)> hook) {
    {
        std::scoped_lock lock(m_hookLock);
        m_hook = std::move(hook);
    }
    // Before the plug-in is loaded there is no module to tell and the hook is merely stored, so
    // tests call this after StartResolver.
    if (void* module = DnsModule(); module != nullptr) {
        // The built plug-in, staged by some tests, has no hook.
        auto set = reinterpret_cast<FixtureDnsSetHookFn>(dlsym(module, "FixtureDnsSetHook"));
        if (set != nullptr) set(m_hook ? &ResolverHost::Trampoline : nullptr, this);
        // Gives back the reference DnsModule took; the network's own keeps the module loaded.
        dlclose(module);
    }
}

// Gives 0 and leaves param2 untouched when the plug-in is not loaded.
int ResolverHost::DnsMade(std::string* param2) {
    void* module = DnsModule();
    if (module == nullptr) return 0;
    char text[256] = {};
    const auto state = reinterpret_cast<FixtureDnsStateFn>(dlsym(module, "FixtureDnsState"));
    const int made = state != nullptr ? state(text, sizeof text) : 0;
    dlclose(module);
    if (param2 != nullptr) *param2 = text;
    return made;
}

void ResolverHost::Commit(telvor::CVeskDnsResolver* resolver, IVeskNetIoOperation* op, uint32_t af) {
    EXPECT_EQ(resolver->Commit(op, af), 0);
}

HRESULT ResolverHost::Trampoline(void* context, IUnknown* entry, uint32_t trys, IVeskMessageEvents* sink) {
    auto* self = static_cast<ResolverHost*>(context);
    // The hook is copied under the lock and called without it, so a hook that answers at once or
    // takes long does not block Hook or another try.
    std::function<HRESULT(IUnknown*, uint32_t, IVeskMessageEvents*)> hook;
    {
        std::scoped_lock lock(self->m_hookLock);
        hook = self->m_hook;
    }
    return hook ? hook(entry, trys, sink) : E_NOTIMPL;
}

void* ResolverHost::DnsModule() {
    if (root.empty()) return nullptr;
    // RTLD_NOLOAD finds the module only if it is loaded already, so asking does not load it. Each
    // handle returned counts as a reference that the caller must close.
    return dlopen(Program("dns.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
}

}  // namespace telvor_test
