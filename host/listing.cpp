/*
 * Prints one tab-separated line per named instance. PrintListing walks a fixed table and then the
 * caller's names; PrintRow asks the manager for the instance through the given interface and picks
 * the detail from it: the text of a string setter, the key names of a key-value set, or just the
 * interface name.
 */
#include "listing.h"

#include <cstdio>
#include <cstring>

#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/multilanguage.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wrackle.h"

namespace host {

namespace {

// Collects the keys of an exported set; never its values, which may be secrets.
class CKeyCollector final
    : public vesksdk::CComObject<CKeyCollector, vesksdk::CSingleThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t, IUnknown**) noexcept override {
        if (message != MSG_STATE || lparam1 == 0) return 0;
        tagSTRING key{};
        // lparam1 carries the address of a tagSTRING; the key's text is copied into keys at once,
        // so nothing here points into the exporter's memory afterwards.
        std::memcpy(&key, reinterpret_cast<const void*>(static_cast<uintptr_t>(lparam1)), sizeof(key));
        if (!keys.empty()) keys += ',';
        keys.append(vesksdk::ViewOf(key));
        return 0;  // keep the entry
    }
    std::string keys;
};

// iid says how to ask for the instance, face what to print when its content is not shown.
struct Row {
    const char* name;
    const IID* iid;
    const char* face;
};

constexpr Row kRows[] = {
    {"loggerfactory", &IID_IVeskLoggerFactory, "IVeskLoggerFactory"},
    {"objectsleaker", &IID_IVeskMessageObject, "IVeskMessageObject"},
    {"threadfactory", &IID_ITavrinThreadFactory, "ITavrinThreadFactory"},
    {"sysargv", &IID_IKeyvalSetter, "IKeyvalSetter"},
    {"sysroot", &IID_IStringSetter, "IStringSetter"},
    {"appdata", &IID_IStringSetter, "IStringSetter"},
    {"sysroot_ansi", &IID_IStringSetter, "IStringSetter"},
    {"appdata_ansi", &IID_IStringSetter, "IStringSetter"},
    {"uniquemempool", &IID_IMemoryPool, "IMemoryPool"},
    {"multilanguage", &IID_IMultiLanguage2, "IMultiLanguage2"},
    {"wrackle", &IID_IWrackle, "IWrackle"},
};

void PrintRow(InstancesManager* manager, const std::string& name, const IID& iid, const char* face) {
    IUnknown* object = nullptr;
    const HRESULT hr =
        manager->GetInstance(vesksdk::MakeStringPair(name), iid, reinterpret_cast<void**>(&object));
    std::string detail;
    if (hr == 0 && object != nullptr) {
        if (iid == IID_IStringSetter) {
            tagSTRING text{};
            static_cast<IStringSetter*>(object)->Get(&text);
            detail = std::string(vesksdk::ViewOf(text));
        } else if (iid == IID_IKeyvalSetter) {
            CKeyCollector collector;
            // The collector lives on the stack: this extra reference keeps its count above zero
            // while Export takes and drops references, so no Release tries to delete it.
            collector.AddRef();
            static_cast<IKeyvalSetter*>(object)->Export(static_cast<IVeskMessageEvents*>(&collector));
            detail = collector.keys;
        } else {
            detail = face;
        }
        // The leaker comes without a reference.
        if (name != "objectsleaker") object->Release();
    }
    // Failures are listed too, with the result code and an empty detail.
    printf("%s\t%d\t%s\n", name.c_str(), static_cast<int>(hr), detail.c_str());
}

}  // namespace

void PrintListing(InstancesManager* manager, const std::vector<std::string>& extra) {
    for (const Row& row : kRows) PrintRow(manager, row.name, *row.iid, row.face);
    // Asked for as plain IUnknown, so a name that is found prints as name, 0, IUnknown.
    for (const auto& name : extra) PrintRow(manager, name, IID_IUnknown, "IUnknown");
    fflush(stdout);
}

}  // namespace host
