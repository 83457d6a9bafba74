/*
 * Loads fixture modules with dlopen and checks that each one's allocations reach its own hook,
 * that oversized requests fail cleanly, and that a pool library is picked up only from the
 * module's own folder. Observe records the tag and count of hooked allocations in two globals,
 * which the first test compares before and after each request. The pool tests copy the module into
 * a temporary folder and ask the pool library itself what it received.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_seen{0};
std::atomic<const char*> g_lastTag{nullptr};

void Observe(const char* tag, uint32_t) {
    g_lastTag = tag;
    ++g_seen;
}

class Module {
public:
    // RTLD_LOCAL keeps the module's names out of the scope used to resolve other libraries, so two
    // modules exporting the same names don't bind to each other. RTLD_NOW makes an unresolved
    // function fail here and not at its first call.
    explicit Module(const std::string& path) : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Module() { Close(); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    void Close() {
        if (m_handle != nullptr) dlclose(m_handle);
        // Clearing the handle keeps the destructor from closing it a second time after an explicit
        // Close.
        m_handle = nullptr;
    }
    explicit operator bool() const { return m_handle != nullptr; }
    template <class F>
    F* Get(const char* name) const {
        // With glibc a null handle searches the default scope instead of failing, so check that
        // the module loaded before calling Get.
        auto* f = reinterpret_cast<F*>(dlsym(m_handle, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    int New(uint64_t size, int nothrow) const {
        return Get<int(uint64_t, int)>("HooksFixtureNew")(size, nothrow);
    }

private:
    void* m_handle;
};

// A private folder that is removed again.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "hooks.XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, which is why pattern must be a writable
        // string.
        m_path = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The error_code form of remove_all reports file errors there instead of throwing them out
        // of a destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The fixture module copied into folder (its pool library is looked for beside its real file).
std::string CopyModule(const fs::path& folder) {
    const fs::path to = folder / fs::path(HOOKS_TELVOR).filename();
    fs::copy_file(HOOKS_TELVOR, to);
    return to.string();
}

struct PoolCalls {
    int calls = -1;
    uint8_t flag = 0;
    uint32_t value = 0;
    uint64_t amount = 0;
};

// What the pool library at path received; -1 calls when it is not loaded.
PoolCalls ReadPool(const fs::path& path) {
    PoolCalls out;
    // RTLD_NOLOAD finds the library only if it is already in the process, so looking never loads
    // it. A hit still adds a reference, which the dlclose below must give back, or the library
    // would stay loaded after its module is gone.
    void* pool = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (pool == nullptr) return out;
    auto* read = reinterpret_cast<int (*)(uint8_t*, uint32_t*, uint64_t*)>(dlsym(pool, "PulvoFixtureCalls"));
    out.calls = read(&out.flag, &out.value, &out.amount);
    dlclose(pool);
    return out;
}

TEST(AllocHooks, EachModuleReachesItsOwnHook) {
    Module telvor(HOOKS_TELVOR);
    Module dns(HOOKS_DNS);
    ASSERT_TRUE(telvor) << dlerror();
    ASSERT_TRUE(dns) << dlerror();
    telvor.Get<void(void (*)(const char*, uint32_t))>("HooksFixtureSetObserver")(&Observe);
    dns.Get<void(void (*)(const char*, uint32_t))>("HooksFixtureSetObserver")(&Observe);

    const struct {
        const Module* module;
        const char* tag;
    } cases[] = {{&telvor, "telvor"}, {&dns, "dns"}};
    for (const auto& c : cases) {
        const int before = g_seen;
        EXPECT_EQ(c.module->New(24, 0), 1);
        EXPECT_EQ(g_seen, before + 1);
        ASSERT_NE(g_lastTag.load(), nullptr);
        EXPECT_STREQ(g_lastTag.load(), c.tag);
    }

    // The test program keeps libstdc++'s operators: neither hook sees its allocations.
    const int before = g_seen;
    // 100 characters don't fit inside the string object, so both the object and its text come from
    // the heap and either would be counted.
    auto* mine = new std::string(100, 'x');
    delete mine;
    EXPECT_EQ(g_seen, before);

    telvor.Get<void(void (*)(const char*, uint32_t))>("HooksFixtureSetObserver")(nullptr);
    dns.Get<void(void (*)(const char*, uint32_t))>("HooksFixtureSetObserver")(nullptr);
}

TEST(AllocHooks, OversizedAndNullRequests) {
    Module telvor(HOOKS_TELVOR);
    ASSERT_TRUE(telvor) << dlerror();
    // Cut to 32 bits, 1 << 32 would become 0 and UINT32_MAX + 10 would become 9. A hook that lost
    // the upper bits would hand out a tiny block, and these checks would fail.
    EXPECT_EQ(telvor.New(1ull << 32, 0), -1);  // throws std::bad_alloc
    EXPECT_EQ(telvor.New(1ull << 32, 1), 0);   // the nothrow form gives null
    EXPECT_EQ(telvor.New(UINT32_MAX + 10ull, 1), 0);
    // C++ requires a request for zero bytes to give a non-null pointer.
    EXPECT_EQ(telvor.New(0, 0), 1);
    telvor.Get<void()>("HooksFixtureDeleteNull")();  // does nothing, and does not crash
    // libstdc++ and the module free each other's blocks: both take them from the C heap.
    EXPECT_EQ(telvor.Get<int()>("HooksFixtureSharedBlock")(), 45);
}

TEST(AllocHooks, PoolLibraryBesideTheModuleGetsTheTuningCalls) {
    TempFolder folder;
    const fs::path pool = folder.path() / "libpulvo.so";
    fs::copy_file(PULVO_FIXTURE, pool);
    {
        // The inner block ends the module's life before the last check, which needs it unloaded.
        Module module(CopyModule(folder.path()));
        ASSERT_TRUE(module) << dlerror();
        EXPECT_EQ(module.Get<int()>("HooksFixturePoolLoaded")(), 1);
        module.Get<void(int, uint32_t, uint64_t)>("HooksFixtureSetMaxMemSize")(1, 4096, 65536);
        const PoolCalls calls = ReadPool(pool);
        // The single tuning call must arrive exactly once, with its three arguments unchanged.
        EXPECT_EQ(calls.calls, 1);
        EXPECT_EQ(calls.flag, 1);
        EXPECT_EQ(calls.value, 4096u);
        EXPECT_EQ(calls.amount, 65536u);
    }
    EXPECT_EQ(ReadPool(pool).calls, -1);  // the module closed its reference when it was unloaded
}

TEST(AllocHooks, WithoutAPoolLibraryNothingHappensAndTheCurrentFolderIsIgnored) {
    TempFolder moduleFolder;
    TempFolder current;
    // The decoy has the name the module looks for but lies in the current folder, where a search
    // by bare file name could find it.
    const fs::path decoy = current.path() / "libpulvo.so";
    fs::copy_file(PULVO_FIXTURE, decoy);
    const fs::path before = fs::current_path();
    fs::current_path(current.path());
    {
        Module module(CopyModule(moduleFolder.path()));
        ASSERT_TRUE(module) << dlerror();
        EXPECT_EQ(module.Get<int()>("HooksFixturePoolLoaded")(), 0);
        module.Get<void(int, uint32_t, uint64_t)>("HooksFixtureSetMaxMemSize")(1, 4096, 65536);
        // -1 shows that the decoy was never loaded, which is stronger than loaded but not called.
        EXPECT_EQ(ReadPool(decoy).calls, -1);
        EXPECT_EQ(module.New(64, 0), 1);  // allocates normally
    }
    fs::current_path(before);
}

}  // namespace
