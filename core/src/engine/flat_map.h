#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace mabrin {

// Open-addressing hash map for small trivially copyable keys and values. It allocates only when it grows,
// so a map that has reached its working size inserts and erases without touching the heap.
template <class Key, class Value, class Hash>
class CFlatMap {
public:
    Value* Find(const Key& key) noexcept {
        if (m_slots.empty()) return nullptr;
        for (size_t i = Home(key);; i = (i + 1) & Mask()) {
            Slot& slot = m_slots[i];
            if (!slot.used) return nullptr;
            if (slot.key == key) return &slot.value;
        }
    }

    // Inserts or overwrites. May throw std::bad_alloc when the table grows.
    void Insert(const Key& key, const Value& value) {
        if ((m_count + 1) * 2 > m_slots.size()) Grow();
        for (size_t i = Home(key);; i = (i + 1) & Mask()) {
            Slot& slot = m_slots[i];
            if (!slot.used) {
                slot = Slot{key, value, true};
                ++m_count;
                return;
            }
            if (slot.key == key) {
                slot.value = value;
                return;
            }
        }
    }

    bool Erase(const Key& key) noexcept {
        if (m_slots.empty()) return false;
        size_t i = Home(key);
        for (;; i = (i + 1) & Mask()) {
            if (!m_slots[i].used) return false;
            if (m_slots[i].key == key) break;
        }
        // Backward shift: pull later members of the probe run into the hole so lookups never stop early.
        size_t hole = i;
        for (size_t j = (hole + 1) & Mask(); m_slots[j].used; j = (j + 1) & Mask()) {
            const size_t home = Home(m_slots[j].key);
            const bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (!between) {
                m_slots[hole] = m_slots[j];
                hole = j;
            }
        }
        m_slots[hole].used = false;
        --m_count;
        return true;
    }

    // Room for n entries without growing.
    void Reserve(size_t n) {
        while (n * 2 > m_slots.size()) Grow();
    }

    size_t Size() const noexcept { return m_count; }

    template <class F>
    void ForEach(F&& f) const {
        for (const Slot& slot : m_slots) {
            if (slot.used) f(slot.key, slot.value);
        }
    }

private:
    struct Slot {
        Key key{};
        Value value{};
        bool used = false;
    };

    size_t Mask() const noexcept { return m_slots.size() - 1; }
    size_t Home(const Key& key) const noexcept { return Hash{}(key)&Mask(); }

    void Grow() {
        std::vector<Slot> old(m_slots.empty() ? 16 : m_slots.size() * 2);
        old.swap(m_slots);
        m_count = 0;
        for (const Slot& slot : old) {
            if (slot.used) Insert(slot.key, slot.value);
        }
    }

    std::vector<Slot> m_slots;
    size_t m_count = 0;
};

inline uint64_t MixBits(uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

}  // namespace mabrin
