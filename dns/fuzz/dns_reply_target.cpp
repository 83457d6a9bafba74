// Reads a reply, extracts it for a request made from the reply's own question (so the id and question checks
// pass), then writes that question as a query and reads it back equal. Any broken promise aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dns_codec.h"
#include "tavrin/wire_values.h"

namespace {

// Holds the reply by reference, so the reply must outlive it. ExtractAnswer calls SetCanonical at
// most once per run, so with a new object for each run it gets 0.
class ReplyRequest final : public dns::IDnsRequestView {
public:
    ReplyRequest(const dns::DnsReply& reply) : m_reply(reply) {}
    // Every type but A maps to the IPv6 family, which is right only because the caller builds a
    // request for A and AAAA questions alone.
    void Question(std::string* name, uint32_t* family, uint16_t* id) override {
        *name = m_reply.question;
        *family = m_reply.questionType == dns::kTypeA ? VESK_AF_INET : VESK_AF_INET6;
        *id = m_reply.id;
    }
    HRESULT SetCanonical(std::string_view name) override {
        if (name.empty()) Fail("empty canonical name");
        return m_set++ == 0 ? 0 : 1;
    }
    [[noreturn]] static void Fail(const char* what) {
        std::fprintf(stderr, "dns_reply: %s\n", what);
        std::abort();
    }

private:
    const dns::DnsReply& m_reply;
    int m_set = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dns::DnsReply reply;
    if (!dns::ReadReply(data, size, &reply)) return 0;
    // A name of n characters takes n + 2 wire bytes, so 255 wire bytes leave at most 253
    // characters of text.
    if (reply.question.empty() || reply.question.size() > dns::kMaxNameWireLength - 2)
        ReplyRequest::Fail("question outside the name limits");

    if (reply.questionType == dns::kTypeA || reply.questionType == dns::kTypeAaaa) {
        ReplyRequest request(reply);
        const dns::DnsExtract e = dns::ExtractAnswer(reply, request);
        if (e.addresses.size() > dns::kMaxAnswerAddresses) ReplyRequest::Fail("more than 255 addresses");
        switch (e.outcome) {
            case dns::DnsOutcome::Answer:
                if (e.error == 0 && (e.addresses.empty() || e.ttl == 0)) ReplyRequest::Fail("empty answer");
                // Holds for success too: the addresses are returned with error 0 only when the
                // response code is 0.
                if (e.error != reply.rcode) ReplyRequest::Fail("wrong response code");
                break;
            case dns::DnsOutcome::AskAlias:
                if (e.alias.empty() || e.alias == reply.question) ReplyRequest::Fail("bad alias step");
                break;
            case dns::DnsOutcome::Drop:
                // The question matches by construction and the first SetCanonical gives 0, so
                // truncation is the one way left to reach Drop.
                if (!reply.truncated) ReplyRequest::Fail("a matching reply dropped");
                break;
            case dns::DnsOutcome::NoName:
                break;
        }
    }

    // Every question that reads can be asked again, and reads back the same.
    uint8_t query[dns::kHeaderSize + dns::kMaxNameWireLength + dns::kQuestionTail];
    const size_t written = dns::WriteQuery(reply.id, query, sizeof query, reply.question, reply.questionType);
    // "a.bc" has 4 characters, so its query must take 12 + 4 + 2 + 4 = 22 bytes.
    if (written != dns::kHeaderSize + reply.question.size() + 2 + dns::kQuestionTail)
        ReplyRequest::Fail("the question cannot be written");
    // ReadReply refuses a message without the response bit, so the query is turned into a reply
    // with no records.
    query[2] |= dns::kFlagResponse;
    dns::DnsReply again;
    if (!dns::ReadReply(query, written, &again) || again.question != reply.question ||
        again.questionType != reply.questionType || again.id != reply.id || !again.owners.empty())
        ReplyRequest::Fail("the written question reads back different");
    return 0;
}
