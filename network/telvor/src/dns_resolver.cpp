/*
 * Resolves host names for operations, letting those that ask for the same name in the same family
 * slot share one pending entry. Resolve tries the zone; Join then checks recent failures and
 * pending entries before it starts a query with the plug-in or, failing that, the system look-up.
 * Answers arrive through OnMessage in Complete, which retires the entry and completes its waiters,
 * while Tick moves unanswered entries through three stages until they time out. One lock guards
 * the pending maps, stage lists, ids, failed names and plug-in pointer; where the zone's lock is
 * needed too, it is taken second.
 */
#include "dns_resolver.h"

#include <sys/random.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "log_text.h"
#include "pal/modules.h"
#include "protocol_modules.h"
#include "resolver_names.h"
#include "resolver_system_step.h"
#include "resolver_tick.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/strings_stack4dns.h"

namespace telvor {
namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskDnsResolver");

constexpr uint64_t kTickMs = 1000;
constexpr uint64_t kNegativeMs = 5000;
constexpr size_t kNegativeSweep = 50;
// The longest wait in stages 0, 1 and 2, checked at each Tick. An entry begun at 10000 can leave
// stage 0 from 11000, stage 1 from 13000 and time out from 15000; one that starts in stage 2 can
// time out from 12000.
constexpr uint64_t kStageTimeoutMs[3] = {1000, 2000, 2000};
constexpr uint32_t kTimeout = 1460;

using DnsFactory = HRESULT (*)(InstancesManager* manager, void* pParam1, const char* param2,
                               IVeskMessageEvents* sink, IVeskDnsResolver** ppObject);

// Selects the slot of the pending, negative and zone tables. Every family but VESK_AF_INET6 shares
// slot 0.
size_t IndexOf(uint32_t family) noexcept { return family == static_cast<uint32_t>(VESK_AF_INET6) ? 1 : 0; }

HRESULT CompleteWith(IVeskIoOperation* op, uint32_t error) noexcept {
    return vesksdk::CompleteVeskIoOperation(op, error, nullptr);
}

// The answer stack counts its references without atomics: ours is dropped before the operation crosses
// to its owner thread, so only that thread touches the stack afterwards.
template <class Stack>
HRESULT CompleteWithStack(IVeskIoOperation* op, CInterfacePtr<Stack> stack) noexcept {
    op->SetCompletedObject(stack.get());
    stack = CInterfacePtr<Stack>();
    return vesksdk::PostVeskIoOperationToOwner(op);
}

// Each waiter gets a stack of its own: the host pops from it.
void CompleteWaiters(std::vector<CInterfacePtr<IVeskNetIoOperation>>& waiting, uint32_t error,
                     const std::string* name, const DnsAnswerList* answer) noexcept {
    for (auto& op : waiting) {
        // The answer is read only past this test, so callers that report an error may pass null
        // for both name and answer.
        if (error != 0 || name == nullptr) {
            CompleteWith(op.get(), error);
            continue;
        }
        // The false makes the pointer take over the reference that New returned instead of adding
        // another.
        CInterfacePtr<vesksdk::CStringsStack4DNS> stack(vesksdk::CStringsStack4DNS::New(*name), false);
        if (!stack) {
            CompleteWith(op.get(), static_cast<uint32_t>(E_OUTOFMEMORY));
            continue;
        }
        const tagSTRING* addresses = answer->addresses;
        for (uint8_t i = 0; i < answer->count; ++i) stack->Add(addresses[i]);
        CompleteWithStack(op.get(), std::move(stack));
    }
    waiting.clear();
}

}  // namespace

HRESULT CVeskDnsResolver::New(InstancesManager* manager, std::string hostsPath,
                              CVeskDnsResolver** out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // Each request of "uniqueopspool" gives a pool of its own. The tick gets one apart: a blocking
    // getaddrinfo on the thread that holds the pool's timer would hold the tick back with it.
    CInterfacePtr<IThreadPool> pool;
    CInterfacePtr<IThreadPool> tickPool;
    if (manager != nullptr) {
        for (CInterfacePtr<IThreadPool>* slot : {&pool, &tickPool}) {
            vesksdk::GetInstanceInto(manager, "uniqueopspool", slot);
        }
    }
    CInterfacePtr<CDnsHostZone> zone(CDnsHostZone::New(), false);
    if (!zone) return E_OUTOFMEMORY;
    IVeskDnsResolver* face = nullptr;
    const HRESULT hr = vesksdk::CreateObject<CVeskDnsResolver>(&face, std::move(pool), std::move(tickPool),
                                                               std::move(zone), std::move(hostsPath));
    if (hr != S_OK) return hr;
    auto* resolver = static_cast<CVeskDnsResolver*>(face);
    // The constructor cannot return an error, so a helper object it failed to create is noticed
    // here, before Start uses it.
    if (!resolver->m_events || !resolver->m_system) {
        face->Release();
        return E_OUTOFMEMORY;
    }
    resolver->Start();
    *out = resolver;
    return S_OK;
}

// The plug-in, the timer and the system look-up get the m_events sink rather than the resolver
// itself, which lets the destructor cut them off with one Detach. The system look-up needs that
// sink, so it is created only once the sink exists.
CVeskDnsResolver::CVeskDnsResolver(CInterfacePtr<IThreadPool> pool, CInterfacePtr<IThreadPool> tickPool,
                                   CInterfacePtr<CDnsHostZone> zone, std::string hostsPath)
    : m_pool(std::move(pool)),
      m_tickPool(std::move(tickPool)),
      m_zone(std::move(zone)),
      m_hostsPath(std::move(hostsPath)) {
    IVeskMessageEvents* events = nullptr;
    if (vesksdk::CreateObject<CResolverEvents>(
            &events, static_cast<vesksdk::vesk_message_events_base*>(this)) == S_OK) {
        m_events = CInterfacePtr<CResolverEvents>(static_cast<CResolverEvents*>(events), false);
        IVeskMessageEvents* system = nullptr;
        if (vesksdk::CreateObject<CSystemLookup>(&system, events, static_cast<const void*>(this)) == S_OK) {
            m_system = CInterfacePtr<CSystemLookup>(static_cast<CSystemLookup*>(system), false);
        }
    }
}

CVeskDnsResolver::~CVeskDnsResolver() {
    // No late tick or answer reaches a resolver being destroyed.
    if (m_events) m_events->Detach();
    CInterfacePtr<IVeskDnsResolver> plugin;
    Pending pending[2];
    {
        common::CMutexGuard guard(m_lock);
        plugin = std::move(m_plugin);
        for (StageList& list : m_stages) {
            // Unlink moves on to the next oldest entry and leaves the list's reference here, hence
            // one Release for each entry.
            while (list.oldest != nullptr) {
                CDnsHostInfo* entry = list.oldest;
                list.Unlink(entry);
                entry->Release();
            }
        }
        pending[0].swap(m_pending[0]);
        pending[1].swap(m_pending[1]);
    }
    // The plug-in goes before its module's handle, because its Release is code inside that module.
    // It also goes after the lock is released.
    plugin = CInterfacePtr<IVeskDnsResolver>();
    // The module was loaded never to be unmapped, so a thread of the plug-in still returning is safe.
    if (m_module != nullptr) FreeLibrary(m_module);
}

void CVeskDnsResolver::Start() noexcept {
    // The stamp is kept so that ReloadHostsIfChanged can tell a later change from the contents
    // read here.
    if (!m_hostsPath.empty() && HostsFileStamp(m_hostsPath, &m_hostsStamp)) {
        try {
            HostTables tables = ReadHostsFile(m_hostsPath);
            m_zone->ReplaceHosts(tables);
        } catch (const std::bad_alloc&) {
        }
    } else {
        try {
            // No file: the defaults alone.
            HostTables tables = ReadHostsFile(std::string());
            m_zone->ReplaceHosts(tables);
        } catch (const std::bad_alloc&) {
        }
    }
    if (m_tickPool) m_tickPool->Post(nullptr, m_events.get(), MSG_TIMER, 0, kTickMs, nullptr);
}

// Any failure leaves the plug-in loaded before, if there was one, in place. Without a plug-in,
// Join sends new entries straight to the system look-up.
void CVeskDnsResolver::LoadPlugin(InstancesManager* manager, std::string_view owner, void* pParam1,
                                  std::string_view param2) noexcept {
    if (owner.empty()) return;
    try {
        const std::string path = LocateProtocolModule(manager, owner);
        if (path.empty()) return;
        HMODULE module = LoadProtocolModule(path);
        if (module == nullptr) return;
        const auto factory = reinterpret_cast<DnsFactory>(GetProcAddress(module, "CreateVeskDnsResolver"));
        CInterfacePtr<IVeskDnsResolver> plugin;
        const std::string text(param2);
        if (factory == nullptr ||
            factory(manager, pParam1, text.empty() ? nullptr : text.c_str(), m_events.get(), plugin.put()) !=
                S_OK ||
            !plugin) {
            // A plug-in object may exist even though the factory failed; it is let go while its
            // module's handle is still held.
            plugin = CInterfacePtr<IVeskDnsResolver>();
            FreeLibrary(module);
            return;
        }
        // The plug-in pointer and its module handle change under one lock, so they stay a matching
        // pair for the destructor.
        common::CMutexGuard guard(m_lock);
        m_plugin = std::move(plugin);
        if (m_module != nullptr) FreeLibrary(m_module);
        m_module = module;
    } catch (const std::bad_alloc&) {
    }
}

// The two parts are independent: a service text goes to the system look-up, and a non-empty server
// block goes to the plug-in. S_OK does not tell whether the plug-in took the servers.
HRESULT CVeskDnsResolver::SetDnsServer(tagSTRING svc, const void* pDnsHosts, uint32_t size) noexcept {
    VESK_LOG(g_logger, 3,
             "SetDnsServer: svc=" << LogText(svc) << ", pDnsHosts=" << pDnsHosts << ", size=" << size);
    try {
        if (svc.length != 0 && svc.text != nullptr) m_system->SetService(vesksdk::ViewOf(svc));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (size != 0) {
        CInterfacePtr<IVeskDnsResolver> plugin;
        {
            common::CMutexGuard guard(m_lock);
            // The local reference keeps the plug-in alive during the call below, which runs
            // without the lock, even if LoadPlugin replaces it meanwhile.
            plugin = m_plugin;
        }
        if (plugin) plugin->SetDnsServer(tagSTRING{0, ""}, pDnsHosts, size);
    }
    return S_OK;
}

HRESULT CVeskDnsResolver::Commit(IUnknown* pData, uint32_t af) noexcept {
    VESK_LOG(g_logger, 3, "Commit: lpVeskIoOperation=" << pData << ", af=" << af);
    CInterfaceQIPtr<IVeskNetIoOperation> op(pData);
    if (!op) return E_INVALIDARG;
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_RESOLVE);
    try {
        tagSTRING host{};
        op->GetHost(&host);
        std::string name(vesksdk::ViewOf(host));
        int32_t changes = 0;
        NormalizeHostName(name, &changes);
        // A negative count means the name cannot be used. The operation is then completed with the
        // error, and the caller gets the result of that completion.
        if (changes < 0) return CompleteWith(op.get(), static_cast<uint32_t>(VESK_E_NONAME));
        // The operation is given the normalized name only when normalizing changed it.
        if (changes > 0) op->SetHost(vesksdk::MakeStringPair(name), 0);
        return Resolve(op.get(), std::move(name), af);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Here length carries the family and data, when not null, a zero-terminated name that takes the
// place of the operation's host. Unlike Commit, this path neither normalizes the name nor sets the
// operation's parameters.
HRESULT CVeskDnsResolver::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    CInterfaceQIPtr<IVeskNetIoOperation> op(object);
    if (!op) return E_INVALIDARG;
    try {
        std::string name;
        if (data != nullptr) {
            name = static_cast<const char*>(data);
        } else {
            tagSTRING host{};
            op->GetHost(&host);
            name.assign(vesksdk::ViewOf(host));
        }
        if (name.empty()) return E_INVALIDARG;
        return Resolve(op.get(), std::move(name), static_cast<uint32_t>(length));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CVeskDnsResolver::Resolve(IVeskNetIoOperation* op, std::string name, uint32_t family) noexcept {
    // The family is then the first four bytes of the operation's parameter block 1. Without such a
    // block the value stays as it is, and IndexOf puts it in slot 0 unless it equals
    // VESK_AF_INET6.
    if (family == COMMIT_OPERATION_FAMILY) {
        void* block = nullptr;
        if (op->GetIoParams(1, &block) == S_OK && block != nullptr)
            std::memcpy(&family, block, sizeof family);
    }
    // Names DNS cannot carry never leave the machine.
    if (IsOnionName(name) || !FitsDnsLimits(name))
        return CompleteWith(op, static_cast<uint32_t>(VESK_E_NONAME));
    const size_t index = IndexOf(family);
    CInterfacePtr<IStringsStack> stack;
    if (m_zone->Lookup(vesksdk::MakeStringPair(name), static_cast<uint32_t>(index), stack.put()) == S_OK) {
        return CompleteWithStack(op, std::move(stack));
    }
    try {
        return Join(op, name, family, index);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The checks and the insertion happen under one lock, so two operations asking for the same name
// cannot both start a query. Memory failures are thrown on to Resolve, which turns them into
// E_OUTOFMEMORY.
HRESULT CVeskDnsResolver::Join(IVeskNetIoOperation* op, const std::string& name, uint32_t family,
                               size_t index) {
    const uint64_t now = ResolverTick();
    common::CMutexGuard guard(m_lock);
    Negative& negative = m_negative[index];
    SweepNegativeLocked(negative, now, kNegativeSweep);
    if (negative.names.find(name) != negative.names.end()) {
        return CompleteWith(op, static_cast<uint32_t>(VESK_E_NONAME));
    }
    Pending& pending = m_pending[index];
    if (auto it = pending.find(name); it != pending.end()) {
        // The operation completes together with the others when the running query is answered or
        // times out.
        it->second->AddWaiter(op);
        return S_OK;
    }
    // An answer that came back since the zone was asked is in the zone by now: no second query.
    if (CInterfacePtr<IStringsStack> stack;
        m_zone->Lookup(vesksdk::MakeStringPair(name), static_cast<uint32_t>(index), stack.put()) == S_OK) {
        return CompleteWithStack(op, std::move(stack));
    }
    CInterfacePtr<CDnsHostInfo> entry(CDnsHostInfo::New(name, family, NewQueryIdLocked(), now), false);
    if (!entry) return E_OUTOFMEMORY;
    // The waiter and the pending slot are in place before the plug-in is asked, because an answer
    // given inside Commit needs both.
    entry->AddWaiter(op);
    pending.emplace(name, entry);
    m_ids.insert(entry->id);
    if (m_plugin && m_plugin->Commit(static_cast<IDnsHostInfo*>(entry.get()), COMMIT_FIRST_SERVER) == S_OK) {
        // The plug-in may have answered inside Commit: only a still pending entry waits for stage 1.
        if (auto it = pending.find(name); it != pending.end() && it->second.get() == entry.get()) {
            entry->stage = 0;
            m_stages[0].Append(entry.get());
        }
        return S_OK;
    }
    // Reached without a plug-in or when it refused the entry. Stages 0 and 1 belong to the
    // plug-in, so the entry starts in stage 2, provided it was not answered during the refused
    // call.
    if (auto it = pending.find(name); it != pending.end() && it->second.get() == entry.get()) {
        entry->stage = 2;
        m_stages[2].Append(entry.get());
        PostSystemLookupLocked(entry.get());
    }
    return S_OK;
}

// Ids are handed out from the end of the random buffer, which is refilled once used up. Zero is
// skipped, and so is an id in m_ids, where Join puts each new one and RetireLocked removes it.
uint16_t CVeskDnsResolver::NewQueryIdLocked() noexcept {
    // Ids go on the wire: unpredictable, so an off-path answer cannot guess them, and unique while pending.
    for (;;) {
        if (m_randomLeft == 0) {
            if (getrandom(m_random.data(), sizeof m_random, 0) != static_cast<ssize_t>(sizeof m_random)) {
                // The kernel's pool cannot fail for so few bytes; keep going with what the buffer holds.
                for (auto& value : m_random) value = static_cast<uint16_t>(value * 40503u + 1);
            }
            m_randomLeft = m_random.size();
        }
        const uint16_t id = m_random[--m_randomLeft];
        if (id != 0 && m_ids.find(id) == m_ids.end()) return id;
    }
}

// Posting only queues the work, so holding the lock here does not mean waiting for a blocking
// look-up.
void CVeskDnsResolver::PostSystemLookupLocked(CDnsHostInfo* entry) noexcept {
    if (m_pool) {
        m_pool->Post(nullptr, m_system.get(), MSG_EXECUTE, 0, 0, static_cast<IDnsHostInfo*>(entry));
    }
}

HRESULT CVeskDnsResolver::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                    IUnknown** object) noexcept {
    switch (message) {
        case MSG_TIMER:
            Tick();
            return S_OK;
        case MSG_STATE:
            // For MSG_STATE the error is in lparam1, the address of the answer in lparam2 and the
            // entry that was asked about in object.
            return Complete(static_cast<uint32_t>(lparam1), reinterpret_cast<const DnsAnswerList*>(lparam2),
                            object != nullptr ? *object : nullptr);
        default:
            return E_NOTIMPL;
    }
}

// Removes the entry from its stage list, the ids and the pending map. That can drop both
// references the resolver holds, so a caller that goes on using the entry needs one of its own, as
// Complete and Tick have.
bool CVeskDnsResolver::RetireLocked(CDnsHostInfo* entry) noexcept {
    Pending& pending = m_pending[IndexOf(entry->family)];
    auto it = pending.find(entry->name);
    // The same name may have been asked again since; comparing the pointer keeps an old entry from
    // removing the newer one.
    if (it == pending.end() || it->second.get() != entry) return false;
    // The entry's stage must name the list it is linked in. Where Tick or an answer inside Commit
    // finds it unlinked, Unlink returns false and nothing is released twice.
    if (m_stages[entry->stage].Unlink(entry)) entry->Release();
    m_ids.erase(entry->id);
    pending.erase(it);
    return true;
}

// Takes the entry's waiters under the lock and completes them after it, so each waiter is
// completed by one caller: a second answer for the entry finds no matching slot and returns
// S_FALSE.
HRESULT CVeskDnsResolver::Complete(uint32_t error, const DnsAnswerList* answer, IUnknown* object) noexcept {
    CInterfaceQIPtr<IDnsHostInfo> face(object);
    if (!face) return E_INVALIDARG;
    tagSTRING name{};
    uint32_t family = 0;
    face->GetHost(&name, &family, nullptr);
    CInterfacePtr<CDnsHostInfo> entry;
    std::vector<CInterfacePtr<IVeskNetIoOperation>> waiting;
    DnsAnswerList list{};
    // Without an answer the list stays zeroed: nothing is kept in the zone, and on success the
    // waiters get the name with no addresses.
    if (answer != nullptr) std::memcpy(&list, answer, sizeof list);
    std::string answerName;
    try {
        common::CMutexGuard guard(m_lock);
        Pending& pending = m_pending[IndexOf(family)];
        auto it = pending.find(vesksdk::ViewOf(name));
        // Stale: answered already, timed out, or a newer look-up of the name.
        if (it == pending.end() || static_cast<IDnsHostInfo*>(it->second.get()) != face.get()) return S_FALSE;
        // The reference is copied first because RetireLocked erases the map slot that the iterator
        // points to.
        entry = it->second;
        RetireLocked(entry.get());
        waiting.swap(entry->waiting);
        // Kept in the zone before the pending entry is gone to others: a look-up committed meanwhile joins
        // the zone's answer instead of asking again. An answer that may not be kept (ttl 0) is not made
        // permanent.
        if (error == 0) {
            answerName = entry->AnswerName();
            if (list.ttl != 0 && list.count != 0) {
                m_zone->Add(vesksdk::MakeStringPair(entry->name), static_cast<uint32_t>(IndexOf(family)),
                            vesksdk::MakeStringPair(answerName), list.addresses, list.count, list.ttl);
            }
        }
        if (error != 0) {
            // Any error counts as a failed name for 5000 ms, during which Join answers
            // VESK_E_NONAME without a query, whatever the error was.
            const uint64_t expiry = ResolverTick() + kNegativeMs;
            Negative& negative = m_negative[IndexOf(family)];
            if (auto old = negative.names.find(entry->name); old != negative.names.end()) {
                // The older record goes as well; otherwise its earlier expiry would end the new
                // 5000 ms too soon.
                negative.expiry.erase(old->second);
                negative.names.erase(old);
            }
            auto at = negative.expiry.emplace(expiry, entry->name);
            negative.names.emplace(entry->name, at);
        }
    } catch (const std::bad_alloc&) {
        if (!entry) return E_OUTOFMEMORY;
        // Retired already: its waiters still complete once.
        CompleteWaiters(waiting, static_cast<uint32_t>(E_OUTOFMEMORY), nullptr, nullptr);
        return S_OK;
    }
    if (error != 0) {
        CompleteWaiters(waiting, error, nullptr, nullptr);
        return S_OK;
    }
    CompleteWaiters(waiting, 0, &answerName, &list);
    return S_OK;
}

void CVeskDnsResolver::ReloadHostsIfChanged() noexcept {
    uint64_t stamp = 0;
    if (m_hostsPath.empty() || !HostsFileStamp(m_hostsPath, &stamp) || stamp == m_hostsStamp) return;
    // The stamp was taken before the read, so a change made during the read shows up as a
    // different stamp at a later tick.
    m_hostsStamp = stamp;
    try {
        HostTables tables = ReadHostsFile(m_hostsPath);
        m_zone->ReplaceHosts(tables);
    } catch (const std::bad_alloc&) {
    }
}

void CVeskDnsResolver::Tick() noexcept {
    ReloadHostsIfChanged();
    std::vector<CInterfacePtr<CDnsHostInfo>> expired;
    {
        const uint64_t now = ResolverTick();
        common::CMutexGuard guard(m_lock);
        for (uint16_t s = 0; s < 3; ++s) {
            StageList& list = m_stages[s];
            // Entries are appended at the newest end, so the walk can stop at the first one that
            // still has time.
            while (list.oldest != nullptr && now >= list.oldest->stageTime + kStageTimeoutMs[s]) {
                CInterfacePtr<CDnsHostInfo> entry(list.oldest, false);  // the list's reference
                list.Unlink(entry.get());
                if (s == 2) {
                    // With its pending slot gone, a late answer is ignored and a new request for
                    // the name starts afresh. A timeout is not entered among the failed names.
                    RetireLocked(entry.get());
                    expired.push_back(std::move(entry));
                    continue;
                }
                entry->stage = static_cast<uint16_t>(s + 1);
                // The clock restarts with each stage, which also keeps this entry from passing
                // through two stages in one Tick.
                entry->stageTime = now;
                // The new list takes its own reference; the one from the old list ends with the
                // local pointer.
                m_stages[s + 1].Append(entry.get());
                if (s == 0) {
                    // The result is not used: if the plug-in refuses, the entry waits out stage 1
                    // and then goes to the system look-up.
                    if (m_plugin)
                        m_plugin->Commit(static_cast<IDnsHostInfo*>(entry.get()), COMMIT_EVERY_SERVER);
                } else {
                    PostSystemLookupLocked(entry.get());
                }
            }
        }
    }
    // Waiters are completed after the walk, with the lock released, so completing them does not
    // hold up other look-ups.
    for (auto& entry : expired) {
        std::vector<CInterfacePtr<IVeskNetIoOperation>> waiting;
        {
            common::CMutexGuard guard(m_lock);
            waiting.swap(entry->waiting);
        }
        CompleteWaiters(waiting, kTimeout, nullptr, nullptr);
    }
}

void CVeskDnsResolver::SweepNegativeLocked(Negative& negative, uint64_t now, size_t limit) noexcept {
    if (negative.expiry.empty()) return;
    // When even the latest expiry has passed, both maps are emptied at once. Otherwise at most
    // limit records go, earliest first, which bounds the work done under the resolver's lock; the
    // rest are left to later calls.
    if (now >= negative.expiry.rbegin()->first) {
        negative.names.clear();
        negative.expiry.clear();
        return;
    }
    for (size_t n = 0; n < limit && !negative.expiry.empty(); ++n) {
        auto first = negative.expiry.begin();
        if (now < first->first) break;
        negative.names.erase(first->second);
        negative.expiry.erase(first);
    }
}

// S_FALSE means that no plug-in is loaded. The plug-in is queried through a local reference,
// outside the lock.
HRESULT CVeskDnsResolver::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (index == HOLDER_RESOLVER_PLUGIN) {
        CInterfacePtr<IVeskDnsResolver> plugin;
        {
            common::CMutexGuard guard(m_lock);
            plugin = m_plugin;
        }
        return plugin ? plugin->QueryInterface(riid, ppv) : S_FALSE;
    }
    if (index == HOLDER_RESOLVER_ZONE) return m_zone->QueryInterface(riid, ppv);
    return E_NOTIMPL;
}

HRESULT CVeskDnsResolver::Set(uint32_t, uint32_t, IUnknown*) noexcept { return E_NOTIMPL; }

// Counts entries, not operations: three operations waiting for one name in the same slot count as
// one.
size_t CVeskDnsResolver::PendingCount() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_pending[0].size() + m_pending[1].size();
}

}  // namespace telvor
