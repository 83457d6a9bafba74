/*
 * Times the writing of a DNS query and the reading of a reply down to its addresses, the latter
 * also with c-ares where TAVRIN_HAVE_CARES is defined. Reply assembles four messages in memory,
 * and ReplyOf picks one by the benchmark's argument, so both parsers get identical bytes under the
 * same number. They are built ahead of the loops, so only parsing is timed. Request plays the
 * asking side: its name, id and family have to agree with the reply being read.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../common/gbench_rows.h"
#include "dns_codec.h"
#include "tavrin/wire_values.h"

#ifdef TAVRIN_HAVE_CARES
#include <ares.h>
#include <netdb.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Labels(const std::string& name) {
    Bytes out;
    size_t from = 0;
    while (from < name.size()) {
        size_t dot = name.find('.', from);
        // The last label has no dot after it, so the end of the name stands in for one; from then
        // passes the end and the loop stops.
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - from));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(from),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        from = dot + 1;
    }
    out.push_back(0);
    return out;
}

// Network order, high byte first: 300 is written as 0x01 0x2C.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A reply as a server writes it: the question, then records whose owners point back into the message.
class Reply {
public:
    Reply(const std::string& question, uint16_t type) {
        // The 12-byte header. Its id, 0x1234, is the one Request gives, it announces one question,
        // and its answer count in bytes 6 and 7 starts at zero for Record to raise.
        m_bytes = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
        const Bytes q = Labels(question);
        m_bytes.insert(m_bytes.end(), q.begin(), q.end());
        Put16(m_bytes, type);
        Put16(m_bytes, dns::kClassIn);
    }
    // owner: an offset to point at; the record's data starts at the returned offset.
    uint16_t Record(uint16_t owner, uint16_t type, const Bytes& data) {
        // The two top bits mark a pointer, which leaves 14 for the offset, so owner must be below
        // 0x4000. The question's name at 12 gives 0xC00C.
        Put16(m_bytes, static_cast<uint16_t>(0xC000 | owner));
        Put16(m_bytes, type);
        Put16(m_bytes, dns::kClassIn);
        // The time to live is one 32-bit field, written as its high half and then its low half.
        Put16(m_bytes, 0);
        Put16(m_bytes, 300);
        Put16(m_bytes, static_cast<uint16_t>(data.size()));
        // Taken after the length and before the data, so for a CNAME it is where the target name
        // starts and can serve as owner of the next record.
        const auto at = static_cast<uint16_t>(m_bytes.size());
        m_bytes.insert(m_bytes.end(), data.begin(), data.end());
        // Raises only the low byte of the answer count, which is enough for 255 records; the
        // largest reply here has 20.
        ++m_bytes[7];
        return at;
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// The question's name directly follows the 12-byte header.
constexpr uint16_t kQuestion = 12;

Bytes OneA() {
    Reply r("www.example.test", dns::kTypeA);
    r.Record(kQuestion, dns::kTypeA, {192, 0, 2, 1});
    return r.bytes();
}

Bytes CnameChain() {
    Reply r("www.example.test", dns::kTypeA);
    // The question ends at offset 34 and a record has 12 bytes ahead of its data, so a is 46. The
    // 15 bytes of the first target end at 61, which makes b 73. Each owner is the previous target,
    // so a reader has to follow both steps to reach the addresses.
    const uint16_t a = r.Record(kQuestion, dns::kTypeCname, Labels("edge.cdn.test"));
    const uint16_t b = r.Record(a, dns::kTypeCname, Labels("node7.cdn.test"));
    r.Record(b, dns::kTypeA, {192, 0, 2, 1});
    r.Record(b, dns::kTypeA, {192, 0, 2, 2});
    return r.bytes();
}

Bytes TwentyA() {
    Reply r("www.example.test", dns::kTypeA);
    for (uint8_t i = 0; i < 20; ++i)
        r.Record(kQuestion, dns::kTypeA, {192, 0, 2, static_cast<uint8_t>(i + 1)});
    return r.bytes();
}

Bytes OneAaaa() {
    Reply r("www.example.test", dns::kTypeAaaa);
    Bytes address(16, 0);
    address[0] = 0x20;
    address[1] = 0x01;
    address[2] = 0x0d;
    address[3] = 0xb8;
    address[15] = 1;
    r.Record(kQuestion, dns::kTypeAaaa, address);
    return r.bytes();
}

Bytes ReplyOf(int64_t which) {
    switch (which) {
        case 0:
            return OneA();
        case 1:
            return CnameChain();
        case 2:
            return TwentyA();
        default:
            return OneAaaa();
    }
}

class Request final : public dns::IDnsRequestView {
public:
    explicit Request(uint32_t family) : m_family(family) {}
    // The name and id repeat those in the replies; the family comes from the benchmark, as only
    // one of the four replies holds IPv6 data.
    void Question(std::string* name, uint32_t* family, uint16_t* id) override {
        *name = "www.example.test";
        *family = m_family;
        *id = 0x1234;
    }
    HRESULT SetCanonical(std::string_view) override { return 0; }

private:
    uint32_t m_family;
};

void BM_WriteQuery(benchmark::State& state) {
    uint8_t buffer[300];
    for (auto _ : state) {
        const size_t n = dns::WriteQuery(0x1234, buffer, sizeof buffer, "www.example.test", dns::kTypeA);
        benchmark::DoNotOptimize(n);
        // Makes the compiler assume the buffer is read, so the writes into it can't be dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WriteQuery);

void BM_ReadExtract(benchmark::State& state) {
    const Bytes bytes = ReplyOf(state.range(0));
    Request request(state.range(0) == 3 ? VESK_AF_INET6 : VESK_AF_INET);
    for (auto _ : state) {
        // Made anew in each pass, so no records carry over; its construction and destruction are
        // part of the time.
        dns::DnsReply reply;
        if (!dns::ReadReply(bytes.data(), bytes.size(), &reply)) state.SkipWithError("reply not read");
        const dns::DnsExtract e = dns::ExtractAnswer(reply, request);
        if (e.addresses.empty()) state.SkipWithError("no addresses");
        benchmark::DoNotOptimize(e.addresses.data());
    }
}
BENCHMARK(BM_ReadExtract)->DenseRange(0, 3);

#ifdef TAVRIN_HAVE_CARES
void BM_Cares(benchmark::State& state) {
    const Bytes bytes = ReplyOf(state.range(0));
    const bool six = state.range(0) == 3;
    for (auto _ : state) {
        hostent* host = nullptr;
        // Goes in as the capacity of ttls and comes back as the number filled, so it is set again
        // in each pass. 32 leaves room for the twenty-record reply.
        int count = 32;
        int status;
        if (six) {
            ares_addr6ttl ttls[32];
            status = ares_parse_aaaa_reply(bytes.data(), static_cast<int>(bytes.size()), &host, ttls, &count);
        } else {
            ares_addrttl ttls[32];
            status = ares_parse_a_reply(bytes.data(), static_cast<int>(bytes.size()), &host, ttls, &count);
        }
        if (status != ARES_SUCCESS || count == 0) state.SkipWithError("c-ares refused the reply");
        benchmark::DoNotOptimize(host);
        // The parser allocates the host entry, so each pass frees it, and the timing includes
        // that.
        if (host != nullptr) ares_free_hostent(host);
    }
}
BENCHMARK(BM_Cares)->DenseRange(0, 3);
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef TAVRIN_HAVE_CARES
    ares_library_init(ARES_LIB_INIT_ALL);
#endif
    // Points: /0 one A record, /1 a CNAME chain of two steps, /2 twenty A records, /3 one AAAA record.
    bench::RowReporter rows("dns_codec",
                            {{"BM_WriteQuery", "query written", "tavrin", "-"},
                             {"BM_ReadExtract", "reply read and extracted", "tavrin", "-"},
                             {"BM_Cares", "reply read and extracted", "c-ares", "-"}},
                            "c-ares");
    // Kept in a variable so that the c-ares clean-up runs after the last benchmark and before the
    // return.
    const int result = bench::RunWithRows(argc, argv, rows);
#ifdef TAVRIN_HAVE_CARES
    ares_library_cleanup();
#endif
    return result;
}
