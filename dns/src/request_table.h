#pragma once

// The pending requests of one handler, by query id, with their deadlines. Not locked itself: every call is
// made under the handler's lock. References that leave the table go to the caller, who drops them after
// leaving the lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tavrin/dns_interfaces.h"
#include "tavrin/sdk/interface_ptr.h"

namespace dns {

inline constexpr uint64_t kRequestLifetimeMs = 6000;
inline constexpr size_t kSweepLimit = 1000;
// The questions one request remembers: the first server, every further server of a retry, one alias step.
inline constexpr size_t kMaxSentQuestions = 16;

// One query as it went out: the server's key (ServerKey), the name as asked (lower case, no trailing ".")
// and the question type. Only a reply that matches one of these is taken.
struct SentQuestion {
    std::string server;
    std::string name;
    uint16_t type = 0;

    bool operator==(const SentQuestion&) const = default;
};

using DroppedRequests = std::vector<CInterfacePtr<IDnsHostInfo>>;

enum class InsertResult {
    Added,     // a new request
    Kept,      // the same id and pData: nothing changed
    Replaced,  // the id was held by another look-up: the new one took its place and a new deadline
};

class CDnsRequestTable {
public:
    // withDeadline adds the deadline record at once (TCP, HTTP); the UDP handler adds it after its first
    // send. A replaced request's old pData goes to dropped.
    InsertResult Insert(uint16_t id, IDnsHostInfo* data, uint64_t now, bool withDeadline,
                        DroppedRequests* dropped);
    // Adds the record of the request's deadline unless it has one; false when there is no request.
    bool AddDeadline(uint16_t id);
    // Drops the requests whose deadline has come, at most limit of them, or all at once when now has
    // reached the latest deadline. The number of requests dropped.
    size_t Sweep(uint64_t now, size_t limit, DroppedRequests* dropped);
    // Takes the request and its deadline record out; null when the id has no request, or when only is given
    // and the id now belongs to another look-up.
    CInterfacePtr<IDnsHostInfo> Take(uint16_t id, const IDnsHostInfo* only = nullptr);
    // The request's pData without taking it out; null when the id has no request.
    IDnsHostInfo* Find(uint16_t id) const noexcept;
    // Remembers a query sent for the request; false when there is no request or it remembers enough.
    bool RecordSent(uint16_t id, SentQuestion question);
    // True when the request of id sent that question.
    bool WasSent(uint16_t id, const SentQuestion& question) const;
    // Empties both tables.
    void Clear(DroppedRequests* dropped);

    size_t RequestCount() const noexcept { return m_requests.size(); }
    size_t DeadlineCount() const noexcept { return m_deadlines.size(); }
    // The request's deadline tick, 0 when the id has no request.
    uint64_t DeadlineOf(uint16_t id) const noexcept;

private:
    using Deadlines = std::multimap<uint64_t, uint16_t>;
    struct Request {
        CInterfacePtr<IDnsHostInfo> data;
        uint64_t deadline = 0;
        bool recorded = false;
        Deadlines::iterator record;
        std::vector<SentQuestion> sent;
    };

    void Erase(std::map<uint16_t, Request>::iterator it, DroppedRequests* dropped);

    std::map<uint16_t, Request> m_requests;
    Deadlines m_deadlines;
};

}  // namespace dns
