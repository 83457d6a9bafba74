/*
 * Tracks the look-ups waiting for a DNS reply and hands each result to the requester.
 * CommitRequest enters a look-up in the table under its id, and RecordSent notes which server was
 * asked what. Received bytes go through HandleReply or HandleReplyFrom to ActOnReply, which ends
 * the look-up through Answer or leaves it pending. One lock guards the table and the server lists;
 * it is held for short steps only and never while the requester is called.
 */
#include "dns_handler_base.h"

#include <cstring>

#include "dns_tick.h"
#include "tavrin/results.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace dns {

// After a failed GetHost the text is reset, as it may have been partly written. The empty name
// that results can't match a reply, because ReadReply refuses an empty question.
void CHostInfoRequest::Question(std::string* name, uint32_t* family, uint16_t* id) {
    tagSTRING text{0, vesksdk::kEmptyText};
    if (m_data->GetHost(&text, family, id) != S_OK) text = tagSTRING{0, vesksdk::kEmptyText};
    name->assign(text.text != nullptr ? text.text : "", text.text != nullptr ? text.length : 0);
}

HRESULT CHostInfoRequest::SetCanonical(std::string_view name) {
    return m_data->SetHost(vesksdk::MakeStringPair(name));
}

namespace {

// A question name as the reader gives it: lower case, no trailing ".".
std::string QuestionName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The request as the reply to one of its questions sees it: the question's name in place of the name asked
// first, so the reply to an alias step is read like the reply to the name.
class CAskedRequest final : public IDnsRequestView {
public:
    CAskedRequest(IDnsHostInfo* data, std::string asked) noexcept
        : m_inner(data), m_asked(std::move(asked)) {}
    // The name comparison in ExtractAnswer passes by construction here; HandleReplyFrom has
    // already matched the name against the questions sent. Id and family still come from the
    // look-up.
    void Question(std::string* name, uint32_t* family, uint16_t* id) override {
        m_inner.Question(name, family, id);
        *name = m_asked;
    }
    // Goes to the look-up itself, so a canonical name set by one alias step is still known when
    // the next reply is read.
    HRESULT SetCanonical(std::string_view name) override { return m_inner.SetCanonical(name); }

private:
    CHostInfoRequest m_inner;
    std::string m_asked;
};

}  // namespace

CDnsHandlerBase::CDnsHandlerBase(int32_t initial) : vesksdk::CCloseOnLastReleaseObject(initial) {}

CDnsHandlerBase::~CDnsHandlerBase() {
    // The frame goes first, then the network object and the thread; the table last.
    m_frame = nullptr;
    m_network = nullptr;
    m_thread = nullptr;
    m_requester = nullptr;
    // A local, so what Clear moves into it is released on leaving the destructor body, while the
    // members still exist.
    DroppedRequests dropped;
    m_table.Clear(&dropped);
}

HRESULT CDnsHandlerBase::Initialise(IVeskMessageEvents* requester, IVeskNetwork* network,
                                    ITavrinThread* thread, uint16_t port, uint16_t mode,
                                    const DnsServerLists& servers) {
    // Checked before anything is stored, so a refused call leaves the object as it was.
    if (requester == nullptr) return E_INVALIDARG;
    m_requester = requester;
    m_network = network;
    m_thread = thread;
    m_port = port;
    m_mode = mode;
    {
        // Only the servers are written under the lock. The other fields are plain writes, so
        // Initialise must be over before another thread uses the handler.
        common::CMutexGuard hold(m_lock);
        m_servers = servers;
    }
    // Comes last, so the fields are set by the time the frame can deliver a message. Without a
    // thread there is no frame, and TakeOperation then returns null.
    if (thread != nullptr) {
        const HRESULT hr = thread->CreateTavrin(GetMessageEvents(), kFrameCacheSize, m_frame.put());
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

// Returns a copy, so a caller can walk the lists without the lock while ReplaceServers puts in new
// ones.
DnsServerLists CDnsHandlerBase::Servers() {
    common::CMutexGuard hold(m_lock);
    return m_servers;
}

DnsServerLists SortServers(const tagSTRING* items, uint32_t count) {
    DnsServerLists lists;
    for (uint32_t i = 0; items != nullptr && i < count; ++i) {
        tagSTRING item;
        // Copied as bytes, so the array may start at any alignment.
        std::memcpy(&item, reinterpret_cast<const uint8_t*>(items) + i * sizeof(tagSTRING), sizeof item);
        const char* bytes = item.text;
        if (bytes == nullptr) continue;
        const std::string_view text(bytes, item.length);
        const bool inet6 =
            text.find(':') != std::string_view::npos || text.find('%') != std::string_view::npos;
        // Literals only: a server name would be resolved through the very resolver that asks.
        if (!IsServerLiteral(text, inet6 ? VESK_AF_INET6 : VESK_AF_INET)) continue;
        (inet6 ? lists.inet6 : lists.inet).emplace_back(text);
    }
    return lists;
}

void CDnsHandlerBase::ReplaceServers(const tagSTRING* items, uint32_t count) {
    // Sorted before the lock is taken, to keep the hold short. The result replaces both lists, so
    // a call without a usable item leaves no servers.
    DnsServerLists lists = SortServers(items, count);
    common::CMutexGuard hold(m_lock);
    m_servers = std::move(lists);
}

HRESULT CDnsHandlerBase::CommitRequest(IUnknown* pData, bool withDeadline, uint16_t* id, std::string* name,
                                       uint32_t* family) {
    // Fails for an object that isn't a host info, before the table or the outputs are touched.
    CInterfaceQIPtr<IDnsHostInfo> info(pData);
    if (!info) return E_INVALIDARG;
    CHostInfoRequest(info.get()).Question(name, family, id);
    DroppedRequests dropped;
    {
        common::CMutexGuard hold(m_lock);
        const uint64_t now = DnsTick();
        // Old entries are swept out before the new one goes in, under the same hold of the lock.
        m_table.Sweep(now, kSweepLimit, &dropped);
        m_table.Insert(*id, info.get(), now, withDeadline, &dropped);
    }
    return S_OK;  // dropped references go here, outside the lock
}

void CDnsHandlerBase::AddDeadline(uint16_t id) {
    common::CMutexGuard hold(m_lock);
    m_table.AddDeadline(id);
}

// Ends a look-up without telling the requester.
void CDnsHandlerBase::DropRequest(uint16_t id) {
    CInterfacePtr<IDnsHostInfo> data;
    common::CMutexGuard hold(m_lock);
    data = m_table.Take(id);
    // data is released after the guard (declared first, destroyed last).
}

// Finds the look-up by id, after which ExtractAnswer compares the question with the name that
// look-up gives. HandleReplyFrom also needs a matching record from RecordSent.
DnsOutcome CDnsHandlerBase::HandleReply(const uint8_t* message, size_t length, std::string* alias) {
    DnsReply reply;
    if (!ReadReply(message, length, &reply)) return DnsOutcome::Drop;
    if (reply.questionType != kTypeA && reply.questionType != kTypeAaaa) return DnsOutcome::Drop;
    CInterfacePtr<IDnsHostInfo> data;
    {
        common::CMutexGuard hold(m_lock);
        // Find leaves the entry in the table, since the reply may yet be dropped. The reference
        // keeps the object alive once the lock is gone.
        data = m_table.Find(reply.id);
    }
    if (!data) return DnsOutcome::Drop;
    CHostInfoRequest request(data.get());
    return ActOnReply(reply, data.get(), request, alias);
}

void CDnsHandlerBase::RecordSent(uint16_t id, const std::string& server, std::string_view name,
                                 uint16_t type) {
    // HandleReplyFrom drops a reply whose question isn't recorded yet, so this call must come
    // before a reply can be handled.
    SentQuestion question{server, QuestionName(name), type};
    common::CMutexGuard hold(m_lock);
    m_table.RecordSent(id, std::move(question));
}

DnsOutcome CDnsHandlerBase::HandleReplyFrom(const uint8_t* message, size_t length, const std::string& server,
                                            std::string* alias, uint16_t* id, uint16_t* type) {
    DnsReply reply;
    if (server.empty() || !ReadReply(message, length, &reply)) return DnsOutcome::Drop;
    // Set as soon as the message reads, even if the reply is then dropped, so these values don't
    // show that a look-up matched.
    if (id != nullptr) *id = reply.id;
    if (type != nullptr) *type = reply.questionType;
    if (reply.questionType != kTypeA && reply.questionType != kTypeAaaa) return DnsOutcome::Drop;
    CInterfacePtr<IDnsHostInfo> data;
    {
        const SentQuestion question{server, reply.question, reply.questionType};
        common::CMutexGuard hold(m_lock);
        // Both steps share one hold of the lock, so the id can't pass to another look-up between
        // them.
        if (m_table.WasSent(reply.id, question)) data = m_table.Find(reply.id);
    }
    if (!data) return DnsOutcome::Drop;
    CAskedRequest request(data.get(), reply.question);
    return ActOnReply(reply, data.get(), request, alias);
}

DnsOutcome CDnsHandlerBase::ActOnReply(const DnsReply& reply, IDnsHostInfo* data, IDnsRequestView& request,
                                       std::string* alias) {
    // May set the canonical name on the look-up as a side effect, which is why this runs outside
    // the lock.
    DnsExtract extract = ExtractAnswer(reply, request);
    switch (extract.outcome) {
        // The look-up the reply was read for, not one that took its id since.
        case DnsOutcome::Answer:
            Answer(reply.id, extract.error, extract.addresses, extract.ttl, data);
            break;
        case DnsOutcome::NoName:
            Answer(reply.id, static_cast<uint32_t>(VESK_E_NONAME), {}, 0, data);
            break;
        case DnsOutcome::AskAlias:
            // The look-up stays in the table. The caller has to send the question for this name,
            // and the reply to it ends the look-up.
            if (alias != nullptr) *alias = std::move(extract.alias);
            break;
        case DnsOutcome::Drop:
            break;
    }
    return extract.outcome;
}

bool CDnsHandlerBase::Answer(uint16_t id, uint32_t error, const std::vector<std::string>& addresses,
                             uint8_t ttl, const IDnsHostInfo* only) {
    CInterfacePtr<IDnsHostInfo> data;
    {
        common::CMutexGuard hold(m_lock);
        // Taking the entry out is what makes an answer single: of two threads with a reply for one
        // look-up, the second gets nothing and returns false.
        data = m_table.Take(id, only);
    }
    // Without a requester the look-up is gone from the table all the same.
    if (!data || !m_requester) return false;
    // The list counts in one byte, so 300 addresses are cut to 255; a plain cast would leave 44.
    const size_t count = addresses.size() < kMaxAnswerAddresses ? addresses.size() : kMaxAnswerAddresses;
    std::vector<tagSTRING> texts;
    texts.reserve(count);
    for (size_t i = 0; i < count; ++i) texts.push_back(vesksdk::MakeValuePair(addresses[i]));
    // The list and the array it points to are locals, valid only during OnMessage; a requester
    // that wants the data later must copy it.
    DnsAnswerList list{};
    list.count = static_cast<uint8_t>(count);
    list.ttl = ttl;
    const tagSTRING* first = texts.empty() ? nullptr : texts.data();
    // Written by offset as bytes, so the field's alignment doesn't matter. With no addresses the
    // pointer is null.
    std::memcpy(reinterpret_cast<uint8_t*>(&list) + offsetof(DnsAnswerList, addresses), &first, sizeof first);
    IUnknown* object = data.get();
    // Never under the lock: the requester takes its own lock here, and holds it while it calls Commit.
    m_requester->OnMessage(kAnswerMessage, error, reinterpret_cast<uint64_t>(&list), &object);
    return true;
}

CInterfacePtr<IVeskIoOperation> CDnsHandlerBase::TakeOperation(bool onFrameThread, const void* data,
                                                               uint32_t length, uint32_t size) {
    CInterfacePtr<IVeskIoOperation> op;
    if (!m_frame) return op;
    if (onFrameThread) {
        // On the frame's thread the operation comes from the frame; a failed Pop yields null and
        // doesn't fall back to the network object used on other threads.
        if (m_frame->Pop(0, op.put()) != S_OK) op = nullptr;
    } else if (!m_network ||
               m_network->CreateVeskIoOperation(m_frame.get(), OP_TYPE_NO_FAMILY, 0, IID_IVeskIoOperation,
                                                reinterpret_cast<void**>(op.put())) != S_OK) {
        op = nullptr;
    }
    if (op && op->AllocIoBuffer(0, data, 0, length, size, nullptr) != S_OK) {
        // The operation itself is sound, so it goes back to the frame, and the caller sees null as
        // for any other failure.
        m_frame->Add(op.get(), 0);
        op = nullptr;
    }
    return op;
}

size_t CDnsHandlerBase::PendingCount() {
    common::CMutexGuard hold(m_lock);
    return m_table.RequestCount();
}

size_t CDnsHandlerBase::DeadlineCount() {
    common::CMutexGuard hold(m_lock);
    return m_table.DeadlineCount();
}

// m_frame is still set here, since the destructor clears it later; it is null if Initialise had no
// thread.
void CDnsHandlerBase::LastRelease() noexcept { Detach(m_frame.get()); }

}  // namespace dns
