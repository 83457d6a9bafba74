#include "tavrin/sdk/module_path.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "fake_manager.h"
#include "pal/sysinfo.h"

namespace {

std::string RealPath(const char* path) {
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) != nullptr ? resolved : "";
}

struct FixtureModule {
    FixtureModule() : handle(dlopen(SDK_FIXTURE_MODULE, RTLD_NOW | RTLD_LOCAL)) {}
    ~FixtureModule() {
        if (handle != nullptr) dlclose(handle);
    }
    void* handle;
};

TEST(ModulePath, ModuleAndExecutablePathsAreAbsoluteAfterChdir) {
    FixtureModule module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    auto* modulePath =
        reinterpret_cast<void (*)(std::string*, int)>(dlsym(module.handle, "FixtureModulePath"));
    ASSERT_NE(modulePath, nullptr);
    const std::string expected = RealPath(SDK_FIXTURE_MODULE);

    std::string before, folder, name;
    modulePath(&before, 0);
    modulePath(&folder, 1);
    modulePath(&name, 2);
    EXPECT_EQ(before, expected);
    EXPECT_EQ(folder + "/" + name, expected);
    EXPECT_EQ(name, "sdkfixture.so");

    std::string cwd;
    {
        char* current = ::getcwd(nullptr, 0);
        cwd = current;
        std::free(current);
    }
    ASSERT_EQ(::chdir("/"), 0);
    std::string after;
    modulePath(&after, 0);
    std::string executable, executableName;
    vesksdk::GetExecutablePath(&executable);
    vesksdk::GetExecutableName(&executableName);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(executable, RealPath("/proc/self/exe"));
    EXPECT_EQ(executableName, "sdk_tests");
}

TEST(ModulePath, NameOfAnAddressWithItsOffset) {
    FixtureModule module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    Dl_info info{};
    ASSERT_NE(::dladdr(dlsym(module.handle, "FixtureModulePath"), &info), 0);
    const auto* base = static_cast<const char*>(info.dli_fbase);
    char expected[128];
    std::snprintf(expected, sizeof(expected), "sdkfixture.so:0x%016" PRIXPTR "[1234]",
                  reinterpret_cast<uintptr_t>(base));
    std::string out;
    EXPECT_EQ(*vesksdk::GetModuleNameOfAddress(&out, base + 0x1234, true), expected);
    EXPECT_EQ(*vesksdk::GetModuleNameOfAddress(&out, base + 0x1234, false), "sdkfixture.so");
    EXPECT_EQ(*vesksdk::GetModuleNameOfAddress(&out, nullptr, true), "");
    int onTheStack = 0;
    EXPECT_EQ(*vesksdk::GetModuleNameOfAddress(&out, &onTheStack, true), "");
}

TEST(ModulePath, VirtualFunctionsOfUnreadableObjectsAreNull) {
    fake::Text object("x");
    const void* const* table =
        *reinterpret_cast<const void* const* const*>(static_cast<IStringSetter*>(&object));
    EXPECT_EQ(vesksdk::GetVirtualFunctionAddress(static_cast<IStringSetter*>(&object), 3), table[3]);

    const long page = ::sysconf(_SC_PAGESIZE);
    void* gone = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    ASSERT_EQ(::munmap(gone, static_cast<size_t>(page)), 0);
    EXPECT_EQ(vesksdk::GetVirtualFunctionAddress(gone, 0), nullptr);
    const void* pointsAway = gone;  // a readable object whose table is not
    EXPECT_EQ(vesksdk::GetVirtualFunctionAddress(&pointsAway, 0), nullptr);
    EXPECT_EQ(vesksdk::GetVirtualFunctionAddress(nullptr, 0), nullptr);
}

TEST(ModulePath, VersionsOfFilesAndTheSystem) {
    uint16_t major = 1, minor = 1, build = 1, revision = 1;
    EXPECT_FALSE(vesksdk::GetFileVersion("/proc/self/exe", &major, &minor, &build, &revision));
    std::string text = "stale";
    EXPECT_EQ(*vesksdk::GetFileVersionText(&text, "/proc/self/exe", true), "");
    OSVERSIONINFOEXA info{};
    ASSERT_TRUE(vesksdk::GetOsVersion(&info));
    EXPECT_GT(info.dwMajorVersion, 0u);
}

}  // namespace
