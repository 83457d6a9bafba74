/*
 * Drives a key/value set through its interface and checks what can be read back, counted,
 * serialized or exported. Values are text or objects: text comes back through a string setter,
 * while objects are followed by a probe that flips a flag when it dies. Each set test builds its
 * own set, and listing goes through a recording sink whose answer decides whether exported entries
 * stay. The last tests exercise the string setters themselves, including reference counting from
 * several threads.
 */
#include "tavrin/sdk/keyval_setter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_setter.h"

namespace {

using vesksdk::CKeyvalSetter;
using vesksdk::CStringSetter;
using vesksdk::MakeObjectPair;
using vesksdk::MakeStringPair;
using vesksdk::MakeValuePair;

// An object value that reports when it dies.
class CProbe final : public vesksdk::CComObject<CProbe, vesksdk::CMultiThreadModelObject, IStringSetter> {
public:
    // The destructor writes through this pointer, so the flag must outlive the probe. The tests
    // declare the flag before the pointers and sets that hold the probe, which makes it the last
    // to go.
    explicit CProbe(bool* destroyed) : m_destroyed(destroyed) {}
    ~CProbe() override { *m_destroyed = true; }
    // Get writes nothing to its argument and Set ignores its text, so the probe matters only for
    // its lifetime.
    HRESULT Get(tagSTRING*) noexcept override { return S_FALSE; }
    HRESULT Set(tagSTRING) noexcept override { return S_OK; }

private:
    bool* m_destroyed;
};

// Records exported entries and answers with a fixed value.
class CRecordingSink final
    : public vesksdk::CComObject<CRecordingSink, vesksdk::CSingleThreadModelObject, IVeskMessageEvents> {
public:
    // The sink lives on the stack, so it takes a reference on itself that is never given back.
    // Balanced AddRef and Release calls during an export then cannot drop the last reference and
    // delete a stack object.
    explicit CRecordingSink(HRESULT answer) : m_answer(answer) { AddRef(); }
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        EXPECT_EQ(message, MSG_STATE);
        // The integer parameters carry addresses of string pairs: lparam1 the key, lparam2 the
        // value. The text is copied because the entries are compared after the export has ended.
        std::string entry(vesksdk::ViewOf(*reinterpret_cast<const tagSTRING*>(lparam1)));
        if (lparam2 != 0) {
            entry += "=" + std::string(vesksdk::ViewOf(*reinterpret_cast<const tagSTRING*>(lparam2)));
        } else {
            // A zero lparam2 means that the value is an object, delivered through the fourth
            // parameter instead. The two markers tell a real object from a null one.
            EXPECT_NE(object, nullptr);
            entry += object != nullptr && *object != nullptr ? "=<object>" : "=<null>";
        }
        entries.push_back(entry);
        // The answer steers the export: S_OK leaves the entry in the set, S_FALSE has it erased.
        return m_answer;
    }
    std::vector<std::string> entries;

private:
    HRESULT m_answer;
};

CInterfacePtr<IKeyvalSetter> NewSet() {
    CInterfacePtr<IKeyvalSetter> set;
    set.Attach(CKeyvalSetter::New());
    return set;
}

std::string GetText(IKeyvalSetter* set, const char* key, uint32_t index, HRESULT* hr = nullptr) {
    // The starting text lets a caller tell a Get that wrote nothing from one that stored an empty
    // text.
    CStringSetter value(1, "untouched");
    const HRESULT result = set->Get(MakeStringPair(key), index, 0, &value);
    if (hr != nullptr) *hr = result;
    return value.Text();
}

std::vector<std::string> Keys(IKeyvalSetter* set) {
    // Answering S_OK keeps the listing from changing the set. The result holds whole entries such
    // as "a=1", and text under a key that starts with ';' does not appear in it.
    CRecordingSink sink(S_OK);
    EXPECT_EQ(set->Export(static_cast<IVeskMessageEvents*>(&sink)), S_OK);
    return sink.entries;
}

TEST(KeyvalSetter, KeysFoldCaseAndKeepValuesInOrder) {
    auto set = NewSet();
    ASSERT_TRUE(set);
    // The second argument 1 appends. "Key" and "KEY" fold to one key, so "a" gets index 0 and "b"
    // index 1.
    EXPECT_EQ(set->Set(MakeStringPair("Key"), 1, MakeValuePair("a")), S_OK);
    EXPECT_EQ(set->Set(MakeStringPair("KEY"), 1, MakeValuePair("b")), S_OK);
    uint32_t count = 0;
    EXPECT_EQ(set->Count(MakeStringPair("key"), &count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(GetText(set.get(), "key", 0), "a");
    EXPECT_EQ(GetText(set.get(), "key", 1), "b");

    // A missing index or key answers 1 and leaves the setter alone.
    HRESULT hr = S_OK;
    EXPECT_EQ(GetText(set.get(), "key", 2, &hr), "untouched");
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(GetText(set.get(), "none", 0, &hr), "untouched");
    EXPECT_EQ(hr, S_FALSE);
    // The count still holds 2 from above, so reading 0 afterwards proves that Count writes its
    // output even when it answers S_FALSE.
    EXPECT_EQ(set->Count(MakeStringPair("none"), &count), S_FALSE);
    EXPECT_EQ(count, 0u);

    // bAppend 0 erases every earlier value first.
    EXPECT_EQ(set->Set(MakeStringPair("kEy"), 0, MakeValuePair("c")), S_OK);
    EXPECT_EQ(set->Count(MakeStringPair("KEY"), &count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(GetText(set.get(), "key", 0), "c");

    // Order of keys: the folded bytes, so "A_" < "AA"; equal keys keep insertion order.
    auto order = NewSet();
    // The order shows folding to lower case: '_' is 0x5F and 'a' is 0x61, so "A_" comes first,
    // whereas upper case 'A' (0x41) would put "AA" first. "b" and "B" are equal, so they stay in
    // insertion order and keep their own spelling.
    for (const char* key : {"AA", "b", "A_", "B"}) {
        EXPECT_EQ(order->Set(MakeStringPair(key), 1, MakeValuePair(key)), S_OK);
    }
    EXPECT_EQ(Keys(order.get()), (std::vector<std::string>{"A_=A_", "AA=AA", "b=b", "B=B"}));

    // A key compares up to its first zero byte.
    EXPECT_EQ(set->Set({5, "key\0x"}, 1, MakeValuePair("d")), S_OK);
    EXPECT_EQ(GetText(set.get(), "KEY", 1), "d");
}

TEST(KeyvalSetter, RemoveShiftsIndicesAndArgumentsAreChecked) {
    auto set = NewSet();
    // Each value's text equals its starting index, so later reads show which value has moved
    // where.
    for (const char* v : {"0", "1", "2"}) set->Set(MakeStringPair("k"), 1, MakeValuePair(v));

    CStringSetter taken(1);
    EXPECT_EQ(set->Get(MakeStringPair("k"), 1, 1, &taken), S_OK);  // handed over, then erased
    EXPECT_EQ(taken.Text(), "1");
    // Taking "1" leaves "0" and "2", so "2" moves from index 2 to 1. Removing index 0 then moves
    // it to 0, and index 1 no longer exists.
    EXPECT_EQ(GetText(set.get(), "k", 1), "2");
    EXPECT_EQ(set->Remove(MakeStringPair("k"), 0), S_OK);
    EXPECT_EQ(GetText(set.get(), "k", 0), "2");
    EXPECT_EQ(set->Remove(MakeStringPair("k"), 1), S_FALSE);
    // This erases the last value, and the key goes with it: Count answers S_FALSE, and it accepts
    // a null output when only the answer matters.
    EXPECT_EQ(set->Get(MakeStringPair("k"), 0, 1, nullptr), S_OK);  // erase without reading
    EXPECT_EQ(set->Count(MakeStringPair("k"), nullptr), S_FALSE);

    // Three kinds of bad key: no text at all, zero length with a valid pointer, and a length
    // without text. Get, Set, Remove and Count must each refuse them.
    const tagSTRING bad[] = {{0, nullptr}, {0, ""}, {3, nullptr}};
    for (const tagSTRING& key : bad) {
        EXPECT_EQ(set->Get(key, 0, 0, nullptr), E_INVALIDARG);
        EXPECT_EQ(set->Set(key, 1, MakeValuePair("v")), E_INVALIDARG);
        EXPECT_EQ(set->Remove(key, 0), E_INVALIDARG);
        EXPECT_EQ(set->Count(key, nullptr), E_INVALIDARG);
    }
    // An empty value is never taken for an object: neither the null pair nor the SDK's own empty text.
    EXPECT_EQ(set->Set(MakeStringPair("k"), 1, MakeValuePair("")), E_INVALIDARG);
    EXPECT_EQ(set->Set(MakeStringPair("k"), 1, MakeStringPair("")), E_INVALIDARG);
    // The key was emptied earlier, so S_FALSE here shows that neither refused Set left an entry
    // behind.
    EXPECT_EQ(set->Count(MakeStringPair("k"), nullptr), S_FALSE);
    // The buffer structure itself is required. A counting pass is asked for by a null text pointer
    // inside it, not by a null structure.
    EXPECT_EQ(set->Serialize({}, {}, nullptr), E_INVALIDARG);
}

TEST(KeyvalSetter, ObjectValuesAreHeldAndReleased) {
    bool destroyed = false;
    CInterfacePtr<IStringSetter> probe;
    ASSERT_EQ(vesksdk::CreateObject<CProbe>(probe.put(), &destroyed), S_OK);
    auto set = NewSet();
    // One object goes in under two keys, so the set must take a separate reference for each entry.
    // Otherwise erasing one entry would destroy the object that the other still names.
    EXPECT_EQ(set->Set(MakeStringPair(";resultp"), 1, MakeObjectPair(static_cast<IUnknown*>(probe.get()))),
              S_OK);
    EXPECT_EQ(set->Set(MakeStringPair("obj"), 1, MakeObjectPair(static_cast<IUnknown*>(probe.get()))), S_OK);
    probe = nullptr;
    EXPECT_FALSE(destroyed);  // the set holds both references

    // Reading an object into a plain string setter leaves it empty and answers 1.
    CStringSetter value(1, "x");
    // The old text "x" is gone although the answer is S_FALSE. A missing key gives the same answer
    // but leaves the setter's text alone, so the return code does not tell the two cases apart.
    EXPECT_EQ(set->Get(MakeStringPair("obj"), 0, 0, &value), S_FALSE);
    EXPECT_EQ(value.Text(), "");

    // Replacing the object drops one of two references, so the probe survives. Removing the other
    // entry, found despite its different case, drops the last one.
    EXPECT_EQ(set->Set(MakeStringPair("obj"), 0, MakeValuePair("text")), S_OK);  // erased, released
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(set->Remove(MakeStringPair(";RESULTP"), 0), S_OK);
    EXPECT_TRUE(destroyed);
}

TEST(KeyvalSetter, SerializeWritesExactlyWhatTheSizePassCounted) {
    bool destroyed = false;
    CInterfacePtr<IStringSetter> probe;
    ASSERT_EQ(vesksdk::CreateObject<CProbe>(probe.put(), &destroyed), S_OK);
    auto set = NewSet();
    // The input is out of order, repeats a key and has '=' inside a value, which is written
    // unescaped. The ';' entry and the object must not show up in the output.
    set->Set(MakeStringPair("b"), 1, MakeValuePair("2"));
    set->Set(MakeStringPair("A"), 1, MakeValuePair("1=x"));
    set->Set(MakeStringPair("b"), 1, MakeValuePair("3"));
    set->Set(MakeStringPair(";sysroot"), 1, MakeValuePair("/opt"));
    set->Set(MakeStringPair("obj"), 1, MakeObjectPair(static_cast<IUnknown*>(probe.get())));

    struct Case {
        tagSTRING separator, lineEnd;
        std::string expected;
    };
    // Empty separators fall back to "=" and CRLF. Both cases come to 7 + 5 + 5 = 17 bytes; the
    // second gives that length explicitly because a std::string built from a plain literal would
    // stop at the first zero byte.
    const Case cases[] = {
        {{0, ""}, {0, ""}, "A=1=x\r\nb=2\r\nb=3\r\n"},
        {{2, ": "}, {1, "\0"}, std::string("A: 1=x\0b: 2\0b: 3\0", 17)},
    };
    for (const Case& c : cases) {
        // With a null text pointer, Serialize only advances position by the bytes it would write.
        SerializeBuffer size{0, nullptr};
        EXPECT_EQ(set->Serialize(c.separator, c.lineEnd, &size), S_OK);
        ASSERT_EQ(size.position, c.expected.size());
        // Four spare bytes make a guard of two on each side. For 17 bytes the buffer has 21,
        // writing starts at 2 and ends at 19, and a surviving "##" at both ends proves that
        // nothing was written outside.
        std::string bytes(size.position + 4, '#');
        SerializeBuffer write{2, bytes.data()};  // writes start at position
        EXPECT_EQ(set->Serialize(c.separator, c.lineEnd, &write), S_OK);
        EXPECT_EQ(write.position, c.expected.size() + 2);
        EXPECT_EQ(bytes, "##" + c.expected + "##");

        std::string text;
        EXPECT_EQ(vesksdk::SerializeToString(set.get(), vesksdk::ViewOf(c.separator),
                                             vesksdk::ViewOf(c.lineEnd), &text),
                  S_OK);
        EXPECT_EQ(text, c.expected);
    }

    // Only private keys and objects: nothing written, position unchanged.
    auto hidden = NewSet();
    hidden->Set(MakeStringPair(";a"), 1, MakeValuePair("1"));
    hidden->Set(MakeStringPair("obj"), 1, MakeObjectPair(static_cast<IUnknown*>(probe.get())));
    // Starting at 7 rather than 0 shows that position is left alone, not reset.
    SerializeBuffer none{7, nullptr};
    EXPECT_EQ(hidden->Serialize({}, {}, &none), S_OK);
    EXPECT_EQ(none.position, 7u);
}

TEST(KeyvalSetter, ExportErasesWhatTheSinkTakes) {
    bool destroyed = false;
    CInterfacePtr<IStringSetter> probe;
    ASSERT_EQ(vesksdk::CreateObject<CProbe>(probe.put(), &destroyed), S_OK);
    auto set = NewSet();
    set->Set(MakeStringPair("b"), 1, MakeValuePair("2"));
    set->Set(MakeStringPair(";context"), 1, MakeValuePair("private"));
    set->Set(MakeStringPair(";resultp"), 1, MakeObjectPair(static_cast<IUnknown*>(probe.get())));
    set->Set(MakeStringPair("a"), 1, MakeValuePair("1"));
    probe = nullptr;

    CRecordingSink keep(S_OK);
    EXPECT_EQ(set->Export(static_cast<IVeskMessageEvents*>(&keep)), S_OK);
    // Private text is held back, but an object under a private key is exported. ";resultp" comes
    // first because ';' (0x3B) sorts below the letters.
    EXPECT_EQ(keep.entries, (std::vector<std::string>{";resultp=<object>", "a=1", "b=2"}));

    CRecordingSink take(S_FALSE);
    EXPECT_EQ(set->Export(static_cast<IVeskMessageEvents*>(&take)), S_OK);
    // Equal lists show two things: the first export removed nothing, and erasing during the second
    // did not make the walk skip an entry.
    EXPECT_EQ(take.entries, keep.entries);
    EXPECT_TRUE(destroyed);  // the erased object value was released
    EXPECT_EQ(Keys(set.get()), std::vector<std::string>{});
    EXPECT_EQ(GetText(set.get(), ";CONTEXT", 0), "private");  // private bytes stay

    // Export needs an argument that offers the message event interface. A string setter does not,
    // which is answered with E_NOTIMPL.
    CStringSetter notASink(1);
    EXPECT_EQ(set->Export(static_cast<IStringSetter*>(&notASink)), E_NOTIMPL);
}

TEST(KeyvalSetter, StringHelpers) {
    auto set = NewSet();
    std::string text = "stale";
    // The helper clears the target when the key is missing, unlike Get, which leaves its setter
    // untouched.
    EXPECT_EQ(vesksdk::GetKeyvalString(set.get(), "k", &text), S_FALSE);
    EXPECT_EQ(text, "");
    EXPECT_EQ(vesksdk::AddKeyvalString(set.get(), "k", "1"), S_OK);
    EXPECT_EQ(vesksdk::AddKeyvalString(set.get(), "k", "2"), S_OK);
    EXPECT_EQ(vesksdk::AddKeyvalString(set.get(), "k", ""), E_INVALIDARG);
    EXPECT_EQ(vesksdk::GetKeyvalString(set.get(), "K", &text, 1), S_OK);
    EXPECT_EQ(text, "2");
    // This replaces both earlier values with "3", so index 1 is missing afterwards.
    EXPECT_EQ(vesksdk::SetKeyvalString(set.get(), "k", "3"), S_OK);
    EXPECT_EQ(vesksdk::GetKeyvalString(set.get(), "k", &text, 1), S_FALSE);
    EXPECT_EQ(vesksdk::SetKeyvalString(set.get(), "k", ""), S_OK);  // an empty value erases the key
    EXPECT_EQ(set->Count(MakeStringPair("k"), nullptr), S_FALSE);
}

TEST(StringSetter, GetSetAndRef) {
    CStringSetter setter(1, nullptr);
    // The length 99 shows that Get fills the pair even when it answers S_FALSE. An empty setter
    // hands out the shared empty text rather than a null pointer.
    tagSTRING value{99, nullptr};
    EXPECT_EQ(setter.Get(&value), S_FALSE);
    EXPECT_EQ(value.length, 0u);
    const char* text = value.text;
    EXPECT_EQ(text, vesksdk::kEmptyText);
    // The pair's length decides, not the terminator: three of the six characters are stored.
    EXPECT_EQ(setter.Set({3, "abcdef"}), S_OK);
    EXPECT_EQ(setter.Get(&value), S_OK);
    EXPECT_EQ(vesksdk::ViewOf(value), "abc");
    EXPECT_EQ(setter.Set(MakeObjectPair(&setter)), S_OK);  // an object empties a plain setter
    EXPECT_EQ(setter.Text(), "");

    std::string target = "old";
    // The reference setter works on the caller's string directly, so the string must outlive it
    // and a Set is visible there at once.
    vesksdk::CStringSetterRef ref(1, &target);
    EXPECT_EQ(ref.Get(&value), S_OK);
    EXPECT_EQ(vesksdk::ViewOf(value), "old");
    EXPECT_EQ(ref.Set(MakeStringPair("new")), S_OK);
    EXPECT_EQ(target, "new");
}

TEST(StringSetter, CountIsSafeAcrossThreads) {
    CInterfacePtr<IStringSetter> shared;
    ASSERT_EQ(vesksdk::CreateObject<CStringSetter>(shared.put(), 0, "published"), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads share a raw pointer. That holds only because `shared` keeps its reference
        // until they are joined, so the count cannot reach zero in between.
        threads.emplace_back([p = shared.get()] {
            for (int i = 0; i < 20000; ++i) {
                p->AddRef();
                p->Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    tagSTRING value{};
    EXPECT_EQ(shared->Get(&value), S_OK);
    // Detach gives the pointer up without releasing it, so the final Release can be checked. Zero
    // means that the 80,000 AddRef and Release pairs lost no update.
    EXPECT_EQ(shared.Detach()->Release(), 0u);
}

}  // namespace
