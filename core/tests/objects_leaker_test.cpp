/*
 * Checks a registry that remembers objects by address and reports them grouped by the module they
 * come from. Each test gets a new leaker and a recording setter from the fixture, registers
 * objects, calls Report and compares the whole text the setter received. A group reads "in
 * <module>: " followed by a new line with "<name>.<address>" for each object; groups are ordered
 * by module name and objects by address. Registration does not keep an object alive, so entries
 * can outlast the memory they point to.
 */
#include "manager/objects_leaker.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "tavrin/sdk/interface_ptr.h"

namespace {

// Remembers what it was given and how often.
class CRecordingSetter final
    : public vesksdk::CComObject<CRecordingSetter, vesksdk::CMultiThreadModelObject, IStringSetter> {
public:
    // The returned text points into m_text and holds only until the next Set. An empty text is
    // answered with 1.
    HRESULT Get(tagSTRING* value) noexcept override {
        *value = {static_cast<uint32_t>(m_text.size()), m_text.c_str()};
        return m_text.empty() ? 1 : 0;
    }
    // Copies by length, since the text need not end in a zero. The call is counted even when the
    // text is empty, which lets a test tell an empty report from none.
    HRESULT Set(tagSTRING value) noexcept override {
        ++m_calls;
        m_text.assign(value.text, value.length);
        return S_OK;
    }
    std::string m_text;
    int m_calls = 0;
};

// The tests use only its address and the module it belongs to, so the method does nothing.
class CObjectA final
    : public vesksdk::CComObject<CObjectA, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
};

class CObjectB final : public vesksdk::CComObject<CObjectB, vesksdk::CMultiThreadModelObject, IStringSetter> {
public:
    HRESULT Get(tagSTRING*) noexcept override { return 1; }
    HRESULT Set(tagSTRING) noexcept override { return S_OK; }
};

// The result points at the caller's characters and must not outlive them.
tagSTRING Text(const char* text) { return {static_cast<uint32_t>(std::strlen(text)), text}; }

// Expected addresses are printed by a stream, so the report has to use the same pointer format to
// match.
std::string Address(const void* object) {
    std::ostringstream text;
    text << object;
    return text.str();
}

std::string BinaryName() {
    char path[PATH_MAX] = {};
    // readlink writes no terminating zero, so the string is built from the returned length. On
    // failure it is empty.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    const std::string full(path, length > 0 ? static_cast<size_t>(length) : 0);
    // For "/a/b/tests" the last slash is at 4 and the name starts at 5. Without a slash, npos + 1
    // wraps to 0 and the whole string is kept.
    return full.substr(full.rfind('/') + 1);
}

class ObjectsLeakerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vesksdk::CreateObject<mabrin::CObjectsLeaker>(m_leaker.put()), S_OK);
        m_setter = new CRecordingSetter;
    }

    // Notify with a filter; the report lands in m_setter.
    HRESULT Report(const char* module = "") {
        // An empty module name means no filter: all groups are reported.
        return m_leaker->Notify(Text(module), 0, 0, 0, static_cast<IStringSetter*>(m_setter.get()));
    }

    CInterfacePtr<IVeskMessageObject> m_leaker;
    CInterfacePtr<CRecordingSetter> m_setter;
};

TEST_F(ObjectsLeakerTest, ArgumentsAndEmptyRegistry) {
    CInterfacePtr<IVeskMessageEvents> a;
    ASSERT_EQ(vesksdk::CreateObject<CObjectA>(a.put()), S_OK);
    EXPECT_EQ(m_leaker->Register(nullptr, Text("A")), E_INVALIDARG);
    // A null text is refused, while an empty name with a valid pointer is accepted, as the next
    // test shows.
    EXPECT_EQ(m_leaker->Register(a.get(), {0, nullptr}), E_INVALIDARG);
    EXPECT_EQ(m_leaker->Unregister(nullptr), E_INVALIDARG);
    EXPECT_EQ(m_leaker->Notify(Text(""), 0, 0, 0, nullptr), E_INVALIDARG);
    // An empty registry gives S_FALSE and leaves the setter alone, unlike a filter without
    // matches, which gives S_OK and an empty text.
    EXPECT_EQ(Report(), S_FALSE);
    EXPECT_EQ(m_setter->m_calls, 0);

    // Unregister of an unknown object is harmless; after it the registry is empty again.
    EXPECT_EQ(m_leaker->Unregister(a.get()), S_OK);
    ASSERT_EQ(m_leaker->Register(a.get(), Text("A")), S_OK);
    EXPECT_EQ(m_leaker->Unregister(a.get()), S_OK);
    EXPECT_EQ(Report(), S_FALSE);
    EXPECT_EQ(m_setter->m_calls, 0);
}

TEST_F(ObjectsLeakerTest, ObjectsOfOneModuleInAddressOrder) {
    CInterfacePtr<IVeskMessageEvents> a;
    CInterfacePtr<IStringSetter> b;
    ASSERT_EQ(vesksdk::CreateObject<CObjectA>(a.put()), S_OK);
    ASSERT_EQ(vesksdk::CreateObject<CObjectB>(b.put()), S_OK);
    ASSERT_EQ(m_leaker->Register(b.get(), Text("B")), S_OK);
    ASSERT_EQ(m_leaker->Register(a.get(), Text("A")), S_OK);

    ASSERT_EQ(Report(), S_OK);
    const std::string lineA = "\nA." + Address(a.get());
    const std::string lineB = "\nB." + Address(b.get());
    // The heap decides which object lies lower, so the expected text is built for either order.
    const bool aFirst = reinterpret_cast<uintptr_t>(a.get()) < reinterpret_cast<uintptr_t>(b.get());
    EXPECT_EQ(m_setter->m_text, "in " + BinaryName() + ": " + (aFirst ? lineA + lineB : lineB + lineA));

    // A second registration renames the entry; an object without a class name has no dot.
    ASSERT_EQ(m_leaker->Register(a.get(), Text("Renamed")), S_OK);
    ASSERT_EQ(m_leaker->Register(b.get(), Text("")), S_OK);
    ASSERT_EQ(Report(), S_OK);
    const std::string renamedA = "\nRenamed." + Address(a.get());
    const std::string bareB = "\n" + Address(b.get());
    EXPECT_EQ(m_setter->m_text, "in " + BinaryName() + ": " + (aFirst ? renamedA + bareB : bareB + renamedA));
    // Registering again must replace the name under the same address, not add a second entry.
    EXPECT_EQ(m_setter->m_text.find("\nA."), std::string::npos);
}

TEST_F(ObjectsLeakerTest, ModulesInNameOrderAndFiltered) {
    void* module = dlopen(CORE_LEAK_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto create = reinterpret_cast<IUnknown* (*)()>(dlsym(module, "CreateLeakFixtureObject"));
    ASSERT_NE(create, nullptr);
    IUnknown* plugged = create();
    CInterfacePtr<IVeskMessageEvents> local;
    ASSERT_EQ(vesksdk::CreateObject<CObjectA>(local.put()), S_OK);
    ASSERT_EQ(m_leaker->Register(plugged, Text("Plugged")), S_OK);
    ASSERT_EQ(m_leaker->Register(local.get(), Text("Local")), S_OK);

    ASSERT_EQ(Report(), S_OK);
    const std::string binaryGroup = "in " + BinaryName() + ": \nLocal." + Address(local.get());
    const std::string fixtureGroup = "in leakfixture.so: \nPlugged." + Address(plugged);
    const bool binaryFirst = BinaryName() < "leakfixture.so";
    // Nothing separates the groups: the second "in " follows directly on the last address of the
    // first. Their order depends on the name of the test binary.
    EXPECT_EQ(m_setter->m_text, binaryFirst ? binaryGroup + fixtureGroup : fixtureGroup + binaryGroup);

    ASSERT_EQ(Report("leakfixture.so"), S_OK);
    EXPECT_EQ(m_setter->m_text, fixtureGroup);

    // A filter that matches nothing still hands over the (empty) report.
    m_setter->m_text = "untouched";
    const int calls = m_setter->m_calls;
    ASSERT_EQ(Report("nosuchmodule.so"), S_OK);
    EXPECT_EQ(m_setter->m_text, "");
    EXPECT_EQ(m_setter->m_calls, calls + 1);

    // The order matters: the entry goes first, then the reference, and the module last, because
    // Release runs code that lives in it.
    m_leaker->Unregister(plugged);
    plugged->Release();
    dlclose(module);
}

TEST_F(ObjectsLeakerTest, NameIsCopiedAtRegistration) {
    CInterfacePtr<IVeskMessageEvents> a;
    ASSERT_EQ(vesksdk::CreateObject<CObjectA>(a.put()), S_OK);
    {
        auto transient = std::make_unique<std::string>("Transient");
        ASSERT_EQ(m_leaker->Register(a.get(), {static_cast<uint32_t>(transient->size()), transient->data()}),
                  S_OK);
        // Overwriting the characters before they are freed makes a kept pointer show up as a wrong
        // name in the report.
        std::fill(transient->begin(), transient->end(), 'x');
    }
    ASSERT_EQ(Report(), S_OK);
    EXPECT_EQ(m_setter->m_text, "in " + BinaryName() + ": \nTransient." + Address(a.get()));
}

TEST_F(ObjectsLeakerTest, DeadObjectHasNoModule) {
    // An object whose memory is gone while it is still registered.
    const long page = sysconf(_SC_PAGESIZE);
    // A page of its own can be unmapped, so later reads are certain to fault; freed heap memory
    // could still be readable.
    void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* dead = new (memory) CObjectA;
    ASSERT_EQ(m_leaker->Register(static_cast<IVeskMessageEvents*>(dead), Text("Dead")), S_OK);
    // The object was intact when registered, yet the report names no module for it, so the module
    // is looked up at report time and the lookup has to survive unreadable memory.
    munmap(memory, page);

    // One whose table pointer leads nowhere.
    uintptr_t badTable[2] = {16, 0};
    // The first word stands where an object keeps its table pointer, and 16 is far too low to be a
    // mapped address. Calling any method on this entry, even AddRef, would crash.
    ASSERT_EQ(m_leaker->Register(reinterpret_cast<IUnknown*>(badTable), Text("Bad")), S_OK);

    ASSERT_EQ(Report(), S_OK);
    const bool deadFirst = reinterpret_cast<uintptr_t>(memory) < reinterpret_cast<uintptr_t>(badTable);
    const std::string deadLine = "\nDead." + Address(memory);
    const std::string badLine = "\nBad." + Address(badTable);
    // Objects whose module cannot be found share one group with an empty name.
    EXPECT_EQ(m_setter->m_text, "in : " + (deadFirst ? deadLine + badLine : badLine + deadLine));
    // badTable ends with this function while the leaker belongs to the fixture, so the entry is
    // removed first.
    m_leaker->Unregister(reinterpret_cast<IUnknown*>(badTable));
}

}  // namespace
