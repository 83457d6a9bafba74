#pragma once

// One pending look-up: the name, family and query id the DNS plug-in asks with, the operations waiting for
// the answer and the entry's place in the resolver's stage lists. Everything but the canonical name is the
// resolver's, guarded by its lock.

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/device_interfaces.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

class CDnsHostInfo final
    : public vesksdk::CComObject<CDnsHostInfo, vesksdk::CMultiThreadModelObject, IDnsHostInfo> {
public:
    // A new entry with one reference; null when out of memory.
    static CDnsHostInfo* New(std::string_view name, uint32_t family, uint16_t id, uint64_t now) noexcept;

    CDnsHostInfo(std::string hostName, uint32_t hostFamily, uint16_t lookupId, uint64_t now) noexcept
        : name(std::move(hostName)), family(hostFamily), id(lookupId), stageTime(now) {}

    HRESULT GetHost(tagSTRING* name, uint32_t* family, uint16_t* id) noexcept override;
    HRESULT SetHost(tagSTRING name) noexcept override;

    // The canonical name when the plug-in set one, else the name asked for.
    std::string AnswerName() const;

    // Adds op unless it waits already.
    void AddWaiter(IVeskNetIoOperation* op);

    const std::string name;
    const uint32_t family;
    const uint16_t id;
    uint64_t stageTime;
    uint16_t stage = 0;
    bool linked = false;
    CDnsHostInfo* newer = nullptr;
    CDnsHostInfo* older = nullptr;
    std::vector<CInterfacePtr<IVeskNetIoOperation>> waiting;

private:
    mutable common::CMutex m_lock;  // the canonical name: the plug-in sets it from its own thread
    std::string m_canonical;
};

// Pending entries of one stage, oldest first; each linked entry holds a reference of the list.
struct StageList {
    CDnsHostInfo* oldest = nullptr;
    CDnsHostInfo* newest = nullptr;

    void Append(CDnsHostInfo* entry) noexcept;
    // Unlinks entry when it is linked; the list's reference goes to the caller.
    bool Unlink(CDnsHostInfo* entry) noexcept;
};

}  // namespace telvor
