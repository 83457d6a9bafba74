/*
 * Builds DNS replies byte by byte, so that tests can also form ones a normal encoder would not.
 * The constructor writes a query and turns it into a reply by setting its flag bytes; each record
 * is then added at the end and the answer count in the header is brought up to date. Labels and
 * Pointer make the owner names, written out or pointing back into the message.
 */
#pragma once

// Hand-built DNS replies: the question as the codec writes it (its bytes are pinned by the codec tests),
// then answer records with owners compressed or written out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns_codec.h"

namespace dnstest {

using Bytes = std::vector<uint8_t>;

// Each label is preceded by its length and a zero byte ends the name: "a.bc" becomes 1 'a' 2 'b'
// 'c' 0. An empty name gives the single zero.
inline Bytes Labels(std::string_view name) {
    Bytes out;
    size_t from = 0;
    while (from < name.size()) {
        size_t dot = name.find('.', from);
        if (dot == std::string_view::npos) dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - from));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(from),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        from = dot + 1;
    }
    out.push_back(0);
    return out;
}

// The two top bits mark a compression pointer and 14 bits are left for the offset, so it must be
// below 0x4000. Offset 12 gives 0xC0 0x0C.
inline Bytes Pointer(uint16_t offset) {
    return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

inline constexpr uint16_t kQuestionAt = 12;

class ReplyBuilder {
public:
    ReplyBuilder(uint16_t id, std::string_view question, uint16_t type, uint8_t rcode = 0,
                 bool truncated = false) {
        // Room to write into; the second resize cuts it to the length WriteQuery returned.
        m_bytes.resize(600);
        m_bytes.resize(dns::WriteQuery(id, m_bytes.data(), m_bytes.size(), question, type));
        // 0x80 marks a response, 0x01 is recursion desired and 0x02 is truncated; in the next byte
        // 0x80 is recursion available and the low four bits hold rcode.
        m_bytes[2] = static_cast<uint8_t>(0x80 | 0x01 | (truncated ? 0x02 : 0));
        m_bytes[3] = static_cast<uint8_t>(0x80 | rcode);
    }

    ReplyBuilder& Record(const Bytes& owner, uint16_t type, uint32_t ttl, const Bytes& data,
                         uint16_t klass = 1) {
        Append(owner);
        Put16(type);
        Put16(klass);
        Put16(static_cast<uint16_t>(ttl >> 16));
        Put16(static_cast<uint16_t>(ttl));
        Put16(static_cast<uint16_t>(data.size()));
        Append(data);
        ++m_answers;
        m_bytes[6] = static_cast<uint8_t>(m_answers >> 8);
        m_bytes[7] = static_cast<uint8_t>(m_answers);
        return *this;
    }
    ReplyBuilder& A(const Bytes& owner, uint32_t ttl, uint8_t last) {
        return Record(owner, dns::kTypeA, ttl, Bytes{127, 0, 0, last});
    }
    ReplyBuilder& Aaaa(const Bytes& owner, uint32_t ttl, uint8_t last) {
        Bytes data(16, 0);
        data[15] = last;
        return Record(owner, dns::kTypeAaaa, ttl, data);
    }
    ReplyBuilder& Cname(const Bytes& owner, uint32_t ttl, const Bytes& target) {
        return Record(owner, dns::kTypeCname, ttl, target);
    }
    // Sets the answer count without adding records.
    ReplyBuilder& Answers(uint16_t count) {
        // m_answers is left as it was, so a later Record overwrites this count; call it last.
        m_bytes[6] = static_cast<uint8_t>(count >> 8);
        m_bytes[7] = static_cast<uint8_t>(count);
        return *this;
    }
    ReplyBuilder& Append(const Bytes& bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }

    size_t size() const noexcept { return m_bytes.size(); }
    Bytes& bytes() noexcept { return m_bytes; }
    const Bytes& bytes() const noexcept { return m_bytes; }

private:
    void Put16(uint16_t v) {
        m_bytes.push_back(static_cast<uint8_t>(v >> 8));
        m_bytes.push_back(static_cast<uint8_t>(v));
    }

    Bytes m_bytes;
    uint16_t m_answers = 0;
};

}  // namespace dnstest
