/*
 * Orders timers in a 4-ary heap of node indices, with the earliest at the front. Each armed timer
 * sits in a recycled node that is also found through a map by sink and id and through a linked
 * list per sink; Append enters it in all three and Remove takes it out of all three. The owner
 * asks Next for the waiting time and a sequence number, then calls Fire with that number, which is
 * refused once another timer is first. Calls must be serialised from outside.
 */
#include "engine/timer_manager.h"

#include <new>

#include "pal/sysinfo.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {
constinit vesksdk::CModuleLogger g_logger("CTimerManager");
}  // namespace

uint64_t MonotonicMicroseconds() noexcept {
    static const uint64_t frequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);
        return value.QuadPart > 0 ? static_cast<uint64_t>(value.QuadPart) : uint64_t{1000000};
    }();
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const auto ticks = static_cast<uint64_t>(counter.QuadPart);
    if (frequency == 1000000) return ticks;
    // Whole seconds and the remainder are scaled apart, because ticks times 1000000 could overflow
    // 64 bits. At 10000000 ticks a second, 25000003 ticks give 2000000 + 500000 = 2500000.
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

uint32_t CTimerManager::TakeSequence() noexcept {
    const uint32_t s = m_nextSequence;
    m_nextSequence = s == UINT32_MAX ? 1 : s + 1;  // 0 is never used
    return s;
}

bool CTimerManager::Less(uint32_t a, uint32_t b) const noexcept {
    const Node& x = m_nodes[a];
    const Node& y = m_nodes[b];
    // Equal due times go by the smaller sequence number, which is the timer armed earlier until
    // the counter wraps.
    return x.due != y.due ? x.due < y.due : x.sequence < y.sequence;
}

// Heap slot and heapIndex change together; Remove relies on heapIndex to find a timer's slot
// without a search.
void CTimerManager::Place(size_t pos, uint32_t node) noexcept {
    m_heap[pos] = node;
    m_nodes[node].heapIndex = static_cast<uint32_t>(pos);
}

void CTimerManager::SiftUp(size_t pos) noexcept {
    const uint32_t node = m_heap[pos];
    while (pos > 0) {
        // The children of pos are 4 * pos + 1 to 4 * pos + 4: slot 6 has parent 1, whose children
        // are 5 to 8.
        const size_t parent = (pos - 1) / 4;
        if (!Less(node, m_heap[parent])) break;
        Place(pos, m_heap[parent]);
        pos = parent;
    }
    Place(pos, node);
}

void CTimerManager::SiftDown(size_t pos) noexcept {
    const uint32_t node = m_heap[pos];
    const size_t n = m_heap.size();
    for (;;) {
        const size_t first = pos * 4 + 1;
        if (first >= n) break;
        size_t best = first;
        // The last group may be incomplete: with 7 entries, pos 1 has only the children 5 and 6.
        const size_t last = first + 4 < n ? first + 4 : n;
        for (size_t c = first + 1; c < last; ++c) {
            if (Less(m_heap[c], m_heap[best])) best = c;
        }
        if (!Less(m_heap[best], node)) break;
        Place(pos, m_heap[best]);
        pos = best;
    }
    Place(pos, node);
}

void CTimerManager::Remove(uint32_t index) noexcept {
    Node& node = m_nodes[index];
    // Out of the heap: the last element fills the hole and moves whichever way it must.
    const size_t pos = node.heapIndex;
    const uint32_t last = m_heap.back();
    m_heap.pop_back();
    m_armed.store(m_heap.size(), std::memory_order_release);
    // There is no hole to fill when the removed timer was itself the last element.
    if (last != index) {
        Place(pos, last);
        SiftDown(pos);
        // At most one of the two sifts moves the element; heapIndex tells where SiftDown left it.
        SiftUp(m_nodes[last].heapIndex);
    }
    // Out of the sink's list.
    if (node.prevOfSink != kNone) {
        m_nodes[node.prevOfSink].nextOfSink = node.nextOfSink;
    } else if (node.nextOfSink != kNone) {
        *m_bySink.Find(node.sink) = node.nextOfSink;
    } else {
        m_bySink.Erase(node.sink);
    }
    if (node.nextOfSink != kNone) m_nodes[node.nextOfSink].prevOfSink = node.prevOfSink;
    // Needs the node's sink and id, so it must come before the node is cleared.
    m_byKey.Erase(Key{node.sink, node.id});
    node = Node{};
    m_free.push_back(index);  // capacity reserved when the node was made
}

bool CTimerManager::Append(uint64_t id, uint64_t value, void* sink, uint64_t timeout,
                           uint64_t period) noexcept {
    if (const uint32_t* found = m_byKey.Find(Key{sink, id})) {
        if (id == kRecordTimerId) {
            VESK_LOG(g_logger, 5,
                     "[" << vesksdk::Ptr(this) << "] append timer: " << vesksdk::Ptr(sink)
                         << ", lparam2: " << value << ", overdue: " << timeout);
            return false;
        }
        // Remove takes the index by value, as it erases the map entry that found points to.
        Remove(*found);
    }
    // Memory is obtained before the new timer is linked, so running out leaves heap, maps and
    // lists consistent. A timer replaced above is already gone by then.
    try {
        if (m_free.empty()) {
            m_nodes.emplace_back();
            m_free.reserve(m_nodes.size());
            m_heap.reserve(m_nodes.size());
            m_free.push_back(static_cast<uint32_t>(m_nodes.size() - 1));
        }
        m_byKey.Reserve(m_heap.size() + 1);
        m_bySink.Reserve(m_heap.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint32_t index = m_free.back();
    m_free.pop_back();
    const uint64_t now = m_clock();
    // The reference is taken only now, since growing m_nodes may move its elements.
    Node& node = m_nodes[index];
    // A huge time-out saturates instead of wrapping round to a time in the past.
    node.due = timeout > UINT64_MAX - now ? UINT64_MAX : now + timeout;
    node.id = id;
    node.value = value;
    node.period = period;
    node.sink = sink;
    node.sequence = TakeSequence();
    uint32_t* head = m_bySink.Find(sink);
    node.prevOfSink = kNone;
    node.nextOfSink = head != nullptr ? *head : kNone;
    if (head != nullptr) {
        m_nodes[*head].prevOfSink = index;
        *head = index;
    } else {
        m_bySink.Insert(sink, index);
    }
    m_byKey.Insert(Key{sink, id}, index);
    m_heap.push_back(index);
    m_armed.store(m_heap.size(), std::memory_order_release);
    SiftUp(m_heap.size() - 1);
    return true;
}

uint64_t CTimerManager::Next(uint32_t* sequence) noexcept {
    if (m_heap.empty()) return kWaitForever;
    const Node& first = m_nodes[m_heap.front()];
    if (sequence != nullptr) *sequence = first.sequence;
    const uint64_t now = m_clock();
    // With due 1500 and now 1200 the answer is 300; the comparison keeps an overdue timer from
    // giving a wrapped difference.
    return first.due <= now ? 0 : first.due - now;
}

bool CTimerManager::Fire(uint32_t sequence, uint64_t* id, uint64_t* value, void** sink,
                         uint64_t* period) noexcept {
    if (m_heap.empty()) return false;
    const uint32_t index = m_heap.front();
    Node& node = m_nodes[index];
    // Another timer came first, or this one was re-armed, since Next gave out the number, so the
    // caller has to ask again. The due time itself is not checked here.
    if (node.sequence != sequence) return false;
    if (id != nullptr) *id = node.id;
    if (value != nullptr) *value = node.value;
    if (sink != nullptr) *sink = node.sink;
    if (period != nullptr) *period = node.period;
    if (node.period == 0) {
        Remove(index);
        return true;
    }
    // The next due time follows the old one, so the period does not drift; a timer more than a period late
    // is due at once but fires only once more, never in a burst to catch up.
    const uint64_t now = m_clock();
    const uint64_t due = node.due > UINT64_MAX - node.period ? UINT64_MAX : node.due + node.period;
    // Due 1000 with period 100 becomes 1100 when fired at 1050, but 1350 when fired at 1350.
    node.due = due > now ? due : now;
    // The fresh number makes a second Fire with the old one fail. The timer is at the root, so
    // sifting down is enough to restore the order.
    node.sequence = TakeSequence();
    SiftDown(0);
    return true;
}

void CTimerManager::Delete(uint64_t id, void* sink) noexcept {
    if (const uint32_t* found = m_byKey.Find(Key{sink, id})) Remove(*found);
}

// Each Remove makes the next node the head or erases the sink's entry, which ends the loop.
void CTimerManager::DeleteAll(void* sink) noexcept {
    while (const uint32_t* head = m_bySink.Find(sink)) Remove(*head);
}

}  // namespace mabrin
