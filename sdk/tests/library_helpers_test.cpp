/*
 * Takes a fixture module through loading, symbol lookup, object creation and freeing, and checks
 * that null handles and missing exports are tolerated.
 */
#include "tavrin/sdk/library_helpers.h"

#include <gtest/gtest.h>

#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_pair.h"

namespace {

using namespace vesksdk;

TEST(LibraryHelpers, LoadLookUpCreateAndFree) {
    EXPECT_EQ(GetProcAddressSafe(nullptr, "DllGetClassObject"), nullptr);
    FreeLibrarySafe(nullptr);
    // The handle lookup does not load anything itself, so it finds the module only after the load
    // below.
    EXPECT_EQ(GetModuleHandleSafe(SDK_FIXTURE_MODULE), nullptr);  // not loaded yet

    HMODULE module = LoadLibrarySafe(SDK_FIXTURE_MODULE);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetModuleHandleSafe(SDK_FIXTURE_MODULE), module);
    EXPECT_NE(GetProcAddressSafe(module, "FixtureModuleTag"), nullptr);
    EXPECT_EQ(GetProcAddressSafe(module, "NoSuchExport"), nullptr);

    CInterfacePtr<IStringSetter> made;
    ASSERT_TRUE(CreateObjectFromModule(module, IID_IUnknown, IID_IStringSetter,
                                       reinterpret_cast<void**>(made.put())));
    tagSTRING text{};
    ASSERT_EQ(made->Get(&text), S_OK);
    EXPECT_EQ(ViewOf(text), "made here");
    // The object's code lives in the module, so it must be released before the module is freed.
    made = nullptr;

    // A module without the export creates nothing.
    HMODULE layer = GetModuleHandleSafe("kernel32.dll");
    // The non-null start value shows that a failed creation overwrites the output with null.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_FALSE(CreateObjectFromModule(layer, IID_IUnknown, IID_IStringSetter, &none));
    EXPECT_EQ(none, nullptr);
    FreeLibrarySafe(module);
}

}  // namespace
