/*
 * Checks that CSharedMemory objects in one process see each other's writes through sections shared
 * by name or by duplicated handle. An object first gets a section from Create, Open or a
 * handed-over handle, and then needs Map before its view can be used.
 */
#include "tavrin/sdk/shared_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pal/base.h"
#include "pal/handles.h"

namespace {

using common::ipc::CSharedMemory;

TEST(SharedMemory, NamedSectionsAreCreatedOnceAndOpenedAfter) {
    // The process id keeps test runs at the same time from sharing a name.
    const std::string name = "sdk-test." + std::to_string(::getpid());
    CSharedMemory first;
    ASSERT_TRUE(first.Create(name, false, false, 4096));
    ASSERT_TRUE(first.Map(0));
    // Seven bytes include the terminator, which EXPECT_STREQ needs on the other view.
    std::memcpy(first.view(), "shared", 7);

    // The same name again without bOpenExisting fails and holds nothing, even on the creator.
    CSharedMemory second;
    EXPECT_FALSE(second.Create(name, false, false, 4096));
    EXPECT_EQ(second.mapping(), nullptr);
    EXPECT_FALSE(second.Map(0));

    ASSERT_TRUE(second.Create(name, false, true, 4096));
    ASSERT_TRUE(second.Map(4096));
    EXPECT_STREQ(static_cast<const char*>(second.view()), "shared");
    std::memcpy(second.view(), "back", 5);
    EXPECT_STREQ(static_cast<const char*>(first.view()), "back");

    CSharedMemory reader;
    ASSERT_TRUE(reader.Open(name, true));
    ASSERT_TRUE(reader.Map(0));
    EXPECT_STREQ(static_cast<const char*>(reader.view()), "back");
    EXPECT_TRUE(reader.Unmap());
    EXPECT_FALSE(reader.Unmap());

    CSharedMemory again;
    EXPECT_FALSE(again.Create(name, false, false, 4096));
    // A failed Create still drops what the object held, so first loses its section and view here.
    // The name remains taken because second and reader hold the section.
    EXPECT_FALSE(first.Create(name, false, false, 4096));
    EXPECT_EQ(first.mapping(), nullptr);
    EXPECT_EQ(first.view(), nullptr);
}

TEST(SharedMemory, AnonymousSectionsAndAdoptedHandles) {
    CSharedMemory anonymous;
    ASSERT_TRUE(anonymous.Create("", false, false, 8192));
    EXPECT_EQ(anonymous.size(), 8192u);
    ASSERT_TRUE(anonymous.Map(0));
    // Index 8191 is the last of the 8192 bytes, so Map(0) has to cover the whole section.
    static_cast<char*>(anonymous.view())[8191] = 'z';

    // A handle passed on (here a duplicate) is adopted and closed by its new owner.
    HANDLE copy = nullptr;
    ASSERT_NE(DuplicateHandle(GetCurrentProcess(), anonymous.mapping(), GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS),
              FALSE);
    CSharedMemory adopted(copy, true);
    ASSERT_TRUE(adopted.Map(0));
    EXPECT_EQ(static_cast<const char*>(adopted.view())[8191], 'z');
    CSharedMemory none;
    EXPECT_FALSE(none.Map(0));
    EXPECT_FALSE(none.Open("sdk-test.missing." + std::to_string(::getpid()), true));
}

}  // namespace
