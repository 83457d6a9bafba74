#pragma once

// DNS messages: the queries the handlers send and the replies they read. Plain functions over bytes; the
// reply comes off the network, so every read is bounded by the message and by the name limits below.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/types.h"

namespace dns {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kQuestionTail = 4;      // type and class
inline constexpr size_t kRecordFixedSize = 10;  // type, class, time to live, data length
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameWireLength = 255;
inline constexpr int kMaxNamePointers = 127;
inline constexpr size_t kMaxAnswerAddresses = 255;  // the answer list counts in one byte
inline constexpr uint8_t kMaxTtl = 255;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kClassIn = 1;

inline constexpr uint8_t kFlagsRecursionDesired = 0x01;  // first flag byte of a query
inline constexpr uint8_t kFlagResponse = 0x80;           // first flag byte
inline constexpr uint8_t kFlagTruncated = 0x02;          // first flag byte
inline constexpr uint8_t kRcodeMask = 0x0F;              // second flag byte
inline constexpr uint8_t kPointerBits = 0xC0;

// The question type of a look-up family: A for 2, AAAA for any other.
uint16_t QuestionTypeOf(uint32_t family) noexcept;

// The query for name (one trailing "." dropped) and type: the bytes written, 0 when the name has an empty
// label, a label over 63 bytes, more than 255 wire bytes, or the buffer is shorter than its length + 18.
size_t WriteQuery(uint16_t id, uint8_t* buffer, size_t size, std::string_view name, uint16_t type);

// Reads the name at offset; pointers may lead anywhere inside the message, but the bytes at offset itself
// must end before end. The bytes used at offset, 0 when the name cannot be read (out of bytes, a pointer
// outside the message, more than 127 pointers, over 255 wire bytes, a reserved label type). valid is false
// for a name that reads but holds a label with "." or a byte outside 0x21-0x7E; the name is lower-cased.
size_t ReadName(const uint8_t* message, size_t length, size_t offset, size_t end, std::string* name,
                bool* valid);

struct DnsRecord {
    std::string text;  // the address text
    uint16_t type = 0;
    uint8_t ttl = 0;  // min(ttl, 255), 0 read as 1
};

struct DnsAlias {
    std::string owner;
    std::string target;
    uint8_t ttl = 0;
};

struct DnsReply {
    uint16_t id = 0;
    uint8_t rcode = 0;
    bool truncated = false;
    std::string question;  // lower-cased
    uint16_t questionType = 0;
    std::map<std::string, std::vector<DnsRecord>> owners;  // address records by lower-cased owner
    std::vector<DnsAlias> aliases;                         // in reply order, no repeats
};

// False for a message of 12 bytes or fewer or over 65535, one that is no response, does not hold exactly one
// question, or whose question cannot be read. Records are read up to the answer count; the first that cannot
// be read ends the reading and the records before it count.
bool ReadReply(const uint8_t* message, size_t length, DnsReply* reply);

// The look-up a reply answers, as the extract step sees it.
class IDnsRequestView {
public:
    // The name asked for, its family and the query id.
    virtual void Question(std::string* name, uint32_t* family, uint16_t* id) = 0;
    // Sets the canonical name; 1 when one was set before.
    virtual HRESULT SetCanonical(std::string_view name) = 0;

protected:
    ~IDnsRequestView() = default;
};

enum class DnsOutcome {
    Answer,    // addresses (error 0), or a response code with none
    AskAlias,  // send the question again for alias
    Drop,      // the reply is ignored; the request stays pending
    NoName,    // VESK_E_NONAME: neither an address nor an alias
};

struct DnsExtract {
    DnsOutcome outcome = DnsOutcome::Drop;
    uint32_t error = 0;  // the response code for an Answer without addresses
    std::vector<std::string> addresses;
    uint8_t ttl = 0;
    std::string alias;
};

// Turns a read reply into the answer for request. A reply for another id, name or type is dropped. From the
// question name the alias records are followed to the end of the chain; only records of the question's
// type count, at most the first 255. A truncated reply without usable addresses is dropped.
DnsExtract ExtractAnswer(const DnsReply& reply, IDnsRequestView& request);

}  // namespace dns
