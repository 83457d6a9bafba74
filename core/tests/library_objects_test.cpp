// Command and transmit objects of libraries in the program folder: wrapped, and unloaded after their last
// reference.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "startup_test_support.h"

namespace {

using namespace startup_test;

class LibraryObjectTest : public CoreTest {
protected:
    // Asks an already loaded library for a value. RTLD_NOLOAD keeps the probe from loading it, and
    // a library that is not loaded yields a zero value. The successful dlopen takes a reference,
    // so dlclose must give it back or the later unload checks would fail.
    template <class R>
    R Call(const std::string& relative, const char* function) {
        void* handle = dlopen(Program(relative).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return R{};
        const R value = reinterpret_cast<R (*)()>(dlsym(handle, function))();
        dlclose(handle);
        return value;
    }
    // Creates an object by library name: the name travels as a string object in the first slot,
    // second goes beside it, and the interface type selects the identifier asked for.
    template <class I>
    HRESULT New(const char* name, IUnknown* second, uint64_t param, CInterfacePtr<I>* out) {
        CInterfacePtr<IStringSetter> setter;
        vesksdk::CreateObject<vesksdk::CStringSetter>(setter.put(), 0, name);
        IUnknown* objects[2] = {setter.get(), second};
        return manager->NewInstance(objects, param, iid_of<I>(), reinterpret_cast<void**>(out->put()));
    }
};

TEST_F(LibraryObjectTest, TheLibraryStaysUntilTheLastReference) {
    Stage("cmdfx.so");
    Start();
    IUnknown* second = static_cast<IVeskMessageEvents*>(host.get());
    CInterfacePtr<IOsCommand> command;
    ASSERT_EQ(New<IOsCommand>("cmdfx", second, 77, &command), 0);
    EXPECT_EQ(Call<uint64_t>("cmdfx.so", "FixtureLastParam"), 77u);
    // Compares raw addresses, so the very pointer passed in must reach the library.
    EXPECT_EQ(Call<IUnknown*>("cmdfx.so", "FixtureLastObject"), second);
    // Calls reach the library's object.
    EXPECT_EQ(command->Execute(nullptr, Str("abc"), nullptr, 0, nullptr, nullptr), 0x4203);
    // With two references held, dropping the first must keep the library loaded and dropping the
    // second must unload it at once.
    CInterfacePtr<IOsCommand> again(command);
    command = nullptr;
    EXPECT_TRUE(Loaded("cmdfx.so"));
    again = nullptr;
    EXPECT_FALSE(Loaded("cmdfx.so"));

    // The same library has to load again after its unload, this time for the other interface.
    CInterfacePtr<IDataTransmit> transmit;
    ASSERT_EQ(New<IDataTransmit>("cmdfx", nullptr, 5, &transmit), 0);
    EXPECT_EQ(transmit->Transmit(nullptr, "xy", 2), 0x4302);
    transmit = nullptr;
    EXPECT_FALSE(Loaded("cmdfx.so"));
}

TEST_F(LibraryObjectTest, FailuresAreFreedAndOfferedLikeUnknownIdentifiers) {
    Stage("cmdnoexport.so");
    Stage("cmdrefuses.so");
    // Where a loader that trusted the name would look.
    std::filesystem::copy_file(std::filesystem::path(CORE_FIXTURE_ROOT) / "program/cmdfx.so",
                               dir / "sysroot/x.so");
    Start();
    auto log = CaptureLog();
    // The first two libraries exist but yield no object, the third has no file, and the last two
    // names contain a path separator.
    for (const char* name : {"cmdnoexport", "cmdrefuses", "absent", "../x", "a/b"}) {
        CInterfacePtr<IOsCommand> command;
        EXPECT_EQ(New<IOsCommand>(name, nullptr, 0, &command), E_NOTIMPL) << name;
        CInterfacePtr<IDataTransmit> transmit;
        EXPECT_EQ(New<IDataTransmit>(name, nullptr, 0, &transmit), E_NOTIMPL) << name;
    }
    EXPECT_FALSE(Loaded("cmdnoexport.so"));
    EXPECT_FALSE(Loaded("cmdrefuses.so"));
    // Looks the planted copy up by its full path without loading it, so a null handle proves that
    // no name above brought it in.
    void* planted = dlopen((dir / "sysroot/x.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(planted, nullptr);
    if (planted != nullptr) dlclose(planted);
    EXPECT_TRUE(Contains(log->Texts(), "not support to new instance of {"));
}

}  // namespace
