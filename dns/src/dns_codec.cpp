/*
 * Converts DNS messages between bytes and structures, then decides what a reply means for a
 * look-up. ReadReply checks the header and question, reads names through ReadName and gathers the
 * address records and aliases; ExtractAnswer works on that result alone and never returns to the
 * bytes. WriteQuery goes the other way and builds a single-question query. Nothing is shared
 * between calls. Names are compared as lower-cased text without a trailing dot, so both sides must
 * be brought to that form first.
 */
#include "dns_codec.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "tavrin/sdk/address_text.h"
#include "tavrin/wire_values.h"

namespace dns {
namespace {

// A label byte that keeps a name unambiguous: printable, no blank, no ".".
constexpr bool IsNameByte(uint8_t c) noexcept { return c >= 0x21 && c <= 0x7E && c != '.'; }

// Folds ASCII letters only, so the result doesn't depend on the locale.
constexpr char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Network byte order, high byte first. Neither reader checks bounds: the caller must have made
// sure the bytes are there.
uint16_t Read16(const uint8_t* p) noexcept { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more shifted by
// 24 would not fit.
uint32_t Read32(const uint8_t* p) noexcept {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Returns the position after the value, so that writes can be chained.
uint8_t* Write16(uint8_t* p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

uint8_t ClampTtl(uint32_t ttl) noexcept {
    if (ttl == 0) return 1;  // 0 would make a fixed entry of a passing answer
    return ttl > kMaxTtl ? kMaxTtl : static_cast<uint8_t>(ttl);
}

// Takes off one dot only: "a.." becomes "a.", whose empty last label WriteQuery then refuses.
std::string_view WithoutTrailingDot(std::string_view name) noexcept {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

std::string LowerText(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

}  // namespace

uint16_t QuestionTypeOf(uint32_t family) noexcept {
    return family == static_cast<uint32_t>(VESK_AF_INET) ? kTypeA : kTypeAaaa;
}

size_t WriteQuery(uint16_t id, uint8_t* buffer, size_t size, std::string_view name, uint16_t type) {
    name = WithoutTrailingDot(name);
    // "ab.c" is written as 2 a b 1 c 0: 6 bytes for 4 characters, since each dot gives its place
    // to a length byte.
    const size_t wire = name.size() + 2;  // a length byte per label and the final zero
    if (name.empty() || wire > kMaxNameWireLength) return 0;
    const size_t total = kHeaderSize + wire + kQuestionTail;
    if (buffer == nullptr || size < total) return 0;
    // Labels first: a bad one leaves the buffer untouched.
    size_t from = 0;
    // The test is <= so that an empty label after a last dot is still seen. After the final label,
    // from is name.size() + 1 and the loop ends.
    while (from <= name.size()) {
        const size_t dot = std::min(name.find('.', from), name.size());
        const size_t length = dot - from;
        if (length == 0 || length > kMaxLabelLength) return 0;
        from = dot + 1;
    }
    uint8_t* p = buffer;
    p = Write16(p, id);
    *p++ = kFlagsRecursionDesired;
    *p++ = 0;
    // The four counts: one question, and no answer, authority or additional records.
    p = Write16(p, 1);
    p = Write16(p, 0);
    p = Write16(p, 0);
    p = Write16(p, 0);
    from = 0;
    while (from <= name.size()) {
        // The labels were checked above, so each length is 1 to 63: it fits the byte and leaves
        // the two pointer bits clear.
        const size_t dot = std::min(name.find('.', from), name.size());
        *p++ = static_cast<uint8_t>(dot - from);
        std::memcpy(p, name.data() + from, dot - from);
        p += dot - from;
        from = dot + 1;
    }
    *p++ = 0;
    p = Write16(p, type);
    p = Write16(p, kClassIn);
    return static_cast<size_t>(p - buffer);
}

// Walks the labels and follows pointers with one cursor, while used remembers how far the name
// reaches at its original place. The root name reads as empty text with 1 byte used, so callers
// that need a real name must test for empty text.
size_t ReadName(const uint8_t* message, size_t length, size_t offset, size_t end, std::string* name,
                bool* valid) {
    name->clear();
    *valid = true;
    size_t pos = offset;
    // Holds the name to its own field until the first pointer; after a jump the limit becomes the
    // whole message.
    size_t limit = std::min(end, length);
    size_t used = 0;
    bool jumped = false;
    int pointers = 0;
    // Counts the name as if written without pointers, so a short message can't expand into an
    // overlong name.
    size_t wire = 1;  // the final zero
    while (true) {
        if (pos >= limit) return 0;
        const uint8_t head = message[pos];
        if ((head & kPointerBits) == kPointerBits) {
            if (pos + 1 >= limit) return 0;
            // The low 14 bits are an offset from the start of the message: 0xC0 0x0C leads to 12,
            // the first byte after the header.
            const size_t target = (static_cast<size_t>(head & ~kPointerBits) << 8) | message[pos + 1];
            // The count ends pointer loops: the 128th jump fails. Loops that pass through labels
            // also run into the wire length limit.
            if (target >= length || ++pointers > kMaxNamePointers) return 0;
            // Only the first pointer sets this, because the bytes after a jump belong to another
            // place in the message.
            if (!jumped) used = pos + 2 - offset;
            jumped = true;
            pos = target;
            limit = length;
            continue;
        }
        if ((head & kPointerBits) != 0) return 0;  // the reserved label types
        if (head == 0) return jumped ? used : pos + 1 - offset;
        // pos is below limit here, so the subtraction can't wrap. The byte after the label is
        // checked at the top of the loop.
        if (head > limit - pos - 1) return 0;
        wire += 1 + head;
        if (wire > kMaxNameWireLength) return 0;
        if (!name->empty()) name->push_back('.');
        for (size_t i = 0; i < head; ++i) {
            const uint8_t c = message[pos + 1 + i];
            // Reading goes on after a bad byte, since the caller still needs the length to step
            // over the record. A dot inside a label would make one label "a.b" look like the two
            // labels a and b.
            if (!IsNameByte(c)) *valid = false;
            name->push_back(Lower(static_cast<char>(c)));
        }
        pos += 1 + head;
    }
}

bool ReadReply(const uint8_t* message, size_t length, DnsReply* reply) {
    if (message == nullptr || length <= kHeaderSize || length > kMaxMessageSize) return false;
    // Filled locally and moved out at the end, so *reply is untouched when false is returned.
    DnsReply out;
    out.id = Read16(message);
    const uint8_t flags1 = message[2];
    const uint8_t flags2 = message[3];
    const uint16_t questions = Read16(message + 4);
    const uint16_t answers = Read16(message + 6);
    if ((flags1 & kFlagResponse) == 0 || questions != 1) return false;
    out.rcode = flags2 & kRcodeMask;
    out.truncated = (flags1 & kFlagTruncated) != 0;
    bool valid = false;
    size_t pos = kHeaderSize;
    size_t used = ReadName(message, length, pos, length, &out.question, &valid);
    if (used == 0 || out.question.empty() || !valid) return false;
    pos += used;
    // ReadName never reports bytes past its limit, so pos is at most length and the subtraction
    // can't wrap.
    if (length - pos < kQuestionTail) return false;
    out.questionType = Read16(message + pos);
    pos += kQuestionTail;

    for (uint16_t i = 0; i < answers; ++i) {
        std::string owner;
        bool ownerValid = false;
        used = ReadName(message, length, pos, length, &owner, &ownerValid);
        if (used == 0) break;
        size_t p = pos + used;
        if (length - p < kRecordFixedSize) break;
        const uint16_t type = Read16(message + p);
        const uint16_t klass = Read16(message + p + 2);
        const uint8_t ttl = ClampTtl(Read32(message + p + 4));
        const uint16_t dataLength = Read16(message + p + 8);
        p += kRecordFixedSize;
        if (dataLength > length - p) break;
        const uint8_t* data = message + p;
        // Moves to the next record before any filter, so each continue below skips exactly this
        // record by its declared length.
        pos = p + dataLength;
        // An owner that could read as another name matches nothing.
        if (klass != kClassIn || !ownerValid) continue;
        char text[vesksdk::kAddressTextSize];
        if (type == kTypeA && dataLength == 4) {
            if (vesksdk::FormatAddress(data, text, VESK_AF_INET) > 0)
                out.owners[owner].push_back(DnsRecord{text, type, ttl});
        } else if (type == kTypeAaaa && dataLength == 16) {
            if (vesksdk::FormatAddress(data, text, VESK_AF_INET6) > 0)
                out.owners[owner].push_back(DnsRecord{text, type, ttl});
        } else if (type == kTypeCname) {
            std::string target;
            bool targetValid = false;
            // The target's own bytes must end within this record's data, though its pointers may
            // lead elsewhere in the message.
            if (ReadName(message, length, p, pos, &target, &targetValid) == 0 || !targetValid ||
                target.empty())
                continue;
            // A repeated alias is left out and the first one keeps its ttl. The same owner with
            // another target is kept.
            const bool known = std::any_of(out.aliases.begin(), out.aliases.end(), [&](const DnsAlias& a) {
                return a.owner == owner && a.target == target;
            });
            if (!known) out.aliases.push_back(DnsAlias{owner, std::move(target), ttl});
        }
    }
    *reply = std::move(out);
    return true;
}

DnsExtract ExtractAnswer(const DnsReply& reply, IDnsRequestView& request) {
    DnsExtract result;
    std::string name;
    uint32_t family = 0;
    uint16_t id = 0;
    request.Question(&name, &family, &id);
    const uint16_t type = QuestionTypeOf(family);
    // The reply's question is already lower-cased, so only the requested name has to be
    // normalised.
    if (reply.id != id || reply.questionType != type || reply.question != LowerText(WithoutTrailingDot(name)))
        return result;  // Drop
    // Decided before records and truncation: a reply with an error code is an answer even if it is
    // cut short.
    if (reply.rcode != 0) {
        result.outcome = DnsOutcome::Answer;
        result.error = reply.rcode;
        return result;
    }
    // From the question along the aliases; a loop has no end.
    std::string current = reply.question;
    // Starts with the question itself, so a loop back to it is found: with a to b and b to a,
    // inserting a the second time fails.
    std::set<std::string> visited{current};
    const std::vector<DnsRecord>* records = nullptr;
    bool looped = false;
    while (true) {
        if (const auto it = reply.owners.find(current); it != reply.owners.end()) {
            // Addresses are looked for before aliases, so a name that has both ends the chain.
            const bool any = std::any_of(it->second.begin(), it->second.end(),
                                         [type](const DnsRecord& r) { return r.type == type; });
            if (any) {
                records = &it->second;
                break;
            }
        }
        // When an owner has several aliases, the first in reply order is followed.
        const auto next = std::find_if(reply.aliases.begin(), reply.aliases.end(),
                                       [&](const DnsAlias& a) { return a.owner == current; });
        if (next == reply.aliases.end()) break;
        if (!visited.insert(next->target).second) {
            looped = true;
            break;
        }
        current = next->target;
    }
    if (records != nullptr) {
        for (const DnsRecord& r : *records) {
            // One owner's list may mix A and AAAA records.
            if (r.type != type) continue;
            if (result.addresses.size() == kMaxAnswerAddresses) break;
            result.addresses.push_back(r.text);
            result.ttl = r.ttl;
        }
        // The result is ignored: after an alias step a canonical name is already set, and the
        // addresses still count.
        request.SetCanonical(current);
        result.outcome = DnsOutcome::Answer;
        return result;
    }
    // Without EDNS a large answer may come truncated without its records: a later stage may still get it.
    if (reply.truncated) return result;  // Drop
    // The chain left the question but ended at a name without addresses. If the reply only says a
    // is an alias of b, b is asked next.
    if (!looped && current != reply.question) {
        if (request.SetCanonical(current) == 0) {
            result.outcome = DnsOutcome::AskAlias;
            result.alias = current;
        }
        return result;  // Drop when an alias step was taken before
    }
    result.outcome = DnsOutcome::NoName;
    return result;
}

}  // namespace dns
