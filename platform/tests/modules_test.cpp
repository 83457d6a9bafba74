/*
 * Checks how shared libraries are loaded, looked up and freed through the module calls, and how
 * addresses are mapped back to modules. A fixture library is the subject, and dlopen with
 * RTLD_NOLOAD serves as an independent witness, since it returns a handle just for a library that
 * is already mapped. The layer also answers to system library names with one pseudo module. The
 * tests share the process's mappings and its working folder, so they restore the folder, and the
 * one that leaves the fixture mapped stands last.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "pal/kernel.h"

namespace {

// Gives an empty string when the path cannot be resolved.
std::string RealPath(const char* path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? resolved : "";
}

// Builds the string from the returned length, so a result of 0 gives an empty name and the buffer
// is not read.
std::string FileName(HMODULE module) {
    char buffer[PATH_MAX];
    const DWORD n = GetModuleFileNameA(module, buffer, sizeof buffer);
    return std::string(buffer, n);
}

// Restores the folder a test moved away from.
class InFolder {
public:
    // The working folder belongs to the whole process, so a test that did not put it back would
    // change how later tests resolve relative paths.
    explicit InFolder(const std::string& folder) {
        EXPECT_NE(getcwd(m_saved, sizeof m_saved), nullptr);
        EXPECT_EQ(chdir(folder.c_str()), 0);
    }
    ~InFolder() { EXPECT_EQ(chdir(m_saved), 0); }

private:
    char m_saved[PATH_MAX];
};

TEST(Modules, LoadFindFreeAndUnload) {
    const std::string path = RealPath(PAL_FIXTURE_MODULE);
    HMODULE module = LoadLibraryA(PAL_FIXTURE_MODULE);
    ASSERT_NE(module, nullptr) << pal::LastLoadErrorText();

    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "FixtureAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(module, "NotThere"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    {
        // From another folder the reported name must still be the full path, which shows that it
        // does not depend on where the process stands.
        InFolder elsewhere("/");
        EXPECT_EQ(FileName(module), path);
        auto address = reinterpret_cast<const void* (*)()>(GetProcAddress(module, "FixtureAddress"))();
        EXPECT_EQ(pal::ModuleOfAddress(address), module);
        EXPECT_EQ(FileName(pal::ModuleOfAddress(address)), path);
    }

    ASSERT_TRUE(FreeLibrary(module));
    // A null result proves that the free really unmapped the library and did not just drop a
    // handle.
    EXPECT_EQ(dlopen(PAL_FIXTURE_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_FALSE(FreeLibrary(module));
}

TEST(Modules, TheCurrentFolderIsNeverSearched) {
    const std::string path = RealPath(PAL_FIXTURE_MODULE);
    // For /b/mods/x.so this gives folder /b/mods, parent /b, leaf x.so and relative path
    // mods/x.so.
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    const std::string leaf = path.substr(path.rfind('/') + 1);
    const std::string relative = folder.substr(folder.rfind('/') + 1) + "/" + leaf;
    {
        // The relative path names the real file from here; it is refused before any look-up.
        InFolder here(parent);
        // Shows that the file can be reached from here, so the failure below is a refusal and not
        // a missing file.
        ASSERT_EQ(access(relative.c_str(), R_OK), 0);
        EXPECT_EQ(LoadLibraryA(relative.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        EXPECT_EQ(GetModuleHandleA(relative.c_str()), nullptr);
    }
    {
        // A bare name goes to the loader's folders, not to this one.
        InFolder here(folder);
        EXPECT_EQ(LoadLibraryA(leaf.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    // None of the refused loads may have mapped the fixture on the way.
    EXPECT_EQ(dlopen(PAL_FIXTURE_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(LoadLibraryA("/no/such/module.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // A text file is not a shared object, so the loader turns it down and its message has to be
    // kept for the caller.
    EXPECT_EQ(LoadLibraryA("/etc/hostname"), nullptr);
    EXPECT_STRNE(pal::LastLoadErrorText(), "");
}

TEST(Modules, TheLayerIsThePseudoModule) {
    // Different names in different letter case must all give this same handle.
    HMODULE pseudo = GetModuleHandleA("KERNEL32.DLL");
    ASSERT_NE(pseudo, nullptr);
    EXPECT_EQ(LoadLibraryA("kernel32.dll"), pseudo);
    EXPECT_EQ(GetModuleHandleA("iphlpapi.DLL"), pseudo);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(pseudo, "GetTickCount64")),
              reinterpret_cast<void*>(&GetTickCount64));
    EXPECT_EQ(GetProcAddress(pseudo, "SetFileValidData"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The hidden state outlasts the call, so it is taken back below; otherwise later look-ups in
    // this process would fail as well.
    pal::HideModuleEntry("GetTickCount64", true);
    EXPECT_EQ(GetProcAddress(pseudo, "GetTickCount64"), nullptr);
    pal::HideModuleEntry("GetTickCount64", false);
    EXPECT_NE(GetProcAddress(pseudo, "GetTickCount64"), nullptr);
    // Freeing the pseudo module succeeds but does not end it: the next line still asks for its
    // file name.
    EXPECT_TRUE(FreeLibrary(pseudo));
    EXPECT_NE(FileName(pseudo).find("libtavrin-pal.so"), std::string::npos);
}

TEST(Modules, MainProgramAndReadableProbe) {
    HMODULE main = GetModuleHandleA(nullptr);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(FileName(nullptr), RealPath("/proc/self/exe"));
    // FileName is compiled into the test program, so its address must lead to the main module.
    EXPECT_EQ(pal::ModuleOfAddress(reinterpret_cast<const void*>(&FileName)), main);

    int local = 5;
    EXPECT_TRUE(pal::IsReadable(&local, sizeof local));
    EXPECT_TRUE(pal::IsReadable(reinterpret_cast<const void*>(&RealPath), 16));
    EXPECT_FALSE(pal::IsReadable(nullptr, 1));
    const long page = sysconf(_SC_PAGESIZE);
    void* guarded =
        mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guarded, MAP_FAILED);
    // Closes the second of the two pages. With 4096-byte pages, 4096 bytes from the start are
    // readable, while 4097 reach one byte into the closed page.
    ASSERT_EQ(mprotect(static_cast<char*>(guarded) + page, static_cast<size_t>(page), PROT_NONE), 0);
    EXPECT_TRUE(pal::IsReadable(guarded, static_cast<size_t>(page)));
    EXPECT_FALSE(pal::IsReadable(guarded, static_cast<size_t>(page) + 1));  // runs into the closed page
    munmap(guarded, static_cast<size_t>(page) * 2);
    // Nothing is mapped there any more, so the probe has to answer false and must not fault.
    EXPECT_FALSE(pal::IsReadable(guarded, 1));
}

}  // namespace

// Kept at the end of the file: the fixture stays mapped for the rest of the process.
TEST(Modules, KeptLibrariesStayMappedAfterTheLastFree) {
    // Two tests above expect RTLD_NOLOAD to find nothing, which would fail once this load has
    // pinned the fixture.
    HMODULE module = pal::LoadLibraryKeep(PAL_FIXTURE_MODULE);
    ASSERT_NE(module, nullptr) << pal::LastLoadErrorText();
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "FixtureAnswer"));
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(FreeLibrary(module));
    // The code is still there for objects it made.
    EXPECT_NE(dlopen(PAL_FIXTURE_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(answer(), 42);
    // The keeping form refuses a relative path too.
    EXPECT_EQ(pal::LoadLibraryKeep("relative/x.so"), nullptr);
}
