/*
 * Loads two fixture modules and checks that each keeps its own state and really leaves the process
 * when closed.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Owns one dlopen handle for its scope. The handle is null after a failed load, so tests assert it
// before calling Get.
struct Module {
    explicit Module(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Module() {
        if (handle != nullptr) dlclose(handle);
    }
    template <class F>
    F* Get(const char* name) const {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
    void* handle;
};

TEST(Isolation, ModulesKeepTheirOwnGlobals) {
    Module a(FIXTURE_A);
    Module b(FIXTURE_B);
    ASSERT_NE(a.handle, nullptr) << dlerror();
    ASSERT_NE(b.handle, nullptr) << dlerror();
    a.Get<void(int)>("FixtureSetGlobal")(1);
    b.Get<void(int)>("FixtureSetGlobal")(2);
    EXPECT_EQ(a.Get<int()>("FixtureGetGlobal")(), 1);
    EXPECT_EQ(b.Get<int()>("FixtureGetGlobal")(), 2);
    // Both first calls return 1; a counter shared between the modules would make the second return
    // 2.
    EXPECT_EQ(a.Get<int()>("FixtureCountCalls")(), 1);
    EXPECT_EQ(b.Get<int()>("FixtureCountCalls")(), 1);
    EXPECT_EQ(a.Get<void>("CountCalls"), nullptr);  // nothing but the declared exports is visible
}

TEST(Isolation, ModuleUnloadsAfterClose) {
    {
        Module a(FIXTURE_A);
        ASSERT_NE(a.handle, nullptr) << dlerror();
        // A static local in an inline function must not pin the module.
        EXPECT_GE(a.Get<int()>("FixtureCountCalls")(), 1);
    }
    // RTLD_NOLOAD only looks for a loaded module, so null means it is gone.
    EXPECT_EQ(dlopen(FIXTURE_A, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
