/*
 * Keeps pending look-ups in one map by id and their deadlines in a second one ordered by time, so
 * that expired requests are found at the front. A request stores the iterator of its deadline
 * record, which lets Take and Erase remove both entries together. Insert starts a request,
 * RecordSent and WasSent tie replies to what was asked, and Take or Sweep ends it.
 */
#include "request_table.h"

namespace dns {

InsertResult CDnsRequestTable::Insert(uint16_t id, IDnsHostInfo* data, uint64_t now, bool withDeadline,
                                      DroppedRequests* dropped) {
    InsertResult result = InsertResult::Added;
    if (auto it = m_requests.find(id); it != m_requests.end()) {
        // The deadline is not extended here, so committing the same look-up again does not keep it
        // alive longer.
        if (it->second.data.get() == data) return InsertResult::Kept;
        // The requester freed this id and took it again for another look-up: the old answer has nobody
        // left to go to.
        Erase(it, dropped);
        result = InsertResult::Replaced;
    }
    Request& request = m_requests[id];
    request.data = data;
    // A request inserted at tick 1000 expires at 7000.
    request.deadline = now + kRequestLifetimeMs;
    if (withDeadline) AddDeadline(id);
    return result;
}

bool CDnsRequestTable::AddDeadline(uint16_t id) {
    const auto it = m_requests.find(id);
    if (it == m_requests.end()) return false;
    Request& request = it->second;
    // A second call must not add another record, since the request can remember and later remove
    // only one.
    if (!request.recorded) {
        request.record = m_deadlines.emplace(request.deadline, id);
        request.recorded = true;
    }
    return true;
}

size_t CDnsRequestTable::Sweep(uint64_t now, size_t limit, DroppedRequests* dropped) {
    if (m_deadlines.empty()) return 0;
    // With deadlines 7000 and 7500, tick 7600 clears everything, including requests that have no
    // deadline record yet, and ignores limit. Tick 7200 removes only the first.
    if (now >= m_deadlines.rbegin()->first) {
        const size_t count = m_requests.size();
        Clear(dropped);
        return count;
    }
    size_t removed = 0;
    while (removed < limit && !m_deadlines.empty() && now >= m_deadlines.begin()->first) {
        // Each record has its request, as both are always removed together, so this erases the
        // front record and the loop moves on.
        Erase(m_requests.find(m_deadlines.begin()->second), dropped);
        ++removed;
    }
    return removed;
}

CInterfacePtr<IDnsHostInfo> CDnsRequestTable::Take(uint16_t id, const IDnsHostInfo* only) {
    const auto it = m_requests.find(id);
    if (it == m_requests.end() || (only != nullptr && it->second.data.get() != only)) return {};
    CInterfacePtr<IDnsHostInfo> data = std::move(it->second.data);
    if (it->second.recorded) m_deadlines.erase(it->second.record);
    m_requests.erase(it);
    return data;
}

IDnsHostInfo* CDnsRequestTable::Find(uint16_t id) const noexcept {
    const auto it = m_requests.find(id);
    return it == m_requests.end() ? nullptr : it->second.data.get();
}

bool CDnsRequestTable::RecordSent(uint16_t id, SentQuestion question) {
    const auto it = m_requests.find(id);
    if (it == m_requests.end()) return false;
    std::vector<SentQuestion>& sent = it->second.sent;
    for (const SentQuestion& q : sent) {
        // Repeating a known question succeeds even when all 16 places are taken.
        if (q == question) return true;
    }
    if (sent.size() >= kMaxSentQuestions) return false;
    sent.push_back(std::move(question));
    return true;
}

bool CDnsRequestTable::WasSent(uint16_t id, const SentQuestion& question) const {
    const auto it = m_requests.find(id);
    if (it == m_requests.end()) return false;
    for (const SentQuestion& q : it->second.sent) {
        if (q == question) return true;
    }
    return false;
}

void CDnsRequestTable::Clear(DroppedRequests* dropped) {
    for (auto& [id, request] : m_requests) {
        if (dropped != nullptr) dropped->push_back(std::move(request.data));
    }
    m_requests.clear();
    m_deadlines.clear();
}

uint64_t CDnsRequestTable::DeadlineOf(uint16_t id) const noexcept {
    const auto it = m_requests.find(id);
    return it == m_requests.end() ? 0 : it->second.deadline;
}

void CDnsRequestTable::Erase(std::map<uint16_t, Request>::iterator it, DroppedRequests* dropped) {
    if (it == m_requests.end()) return;
    // The record's iterator lives in the request, so it is used before the request is erased.
    if (it->second.recorded) m_deadlines.erase(it->second.record);
    if (dropped != nullptr) dropped->push_back(std::move(it->second.data));
    m_requests.erase(it);
}

}  // namespace dns
