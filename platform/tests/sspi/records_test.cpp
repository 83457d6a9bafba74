// Records between provider contexts, and against a raw OpenSSL peer over memory BIOs.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "sspi_pair.h"

namespace sspi_test {
namespace {

struct Pair {
    Loaded cert = LoadPem("leaf_plain.pem");
    Side server{true, cert.cert};
    Side client{false, nullptr};
    Pair() {
        EXPECT_TRUE(Handshake(client, server));
        // Tickets that followed the server's last flight.
        EXPECT_EQ(DecryptAll(client.context(), client.inbox()), "");
        client.inbox().clear();
    }
};

TEST(Records, EachSizeIsOneRecordDecryptedInPlace) {
    Pair p;
    for (size_t size : {size_t{16384}, size_t{7232}, size_t{1}}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + size);
        const std::string original = data;
        std::string record = Encrypt(p.client.context(), data);
        EXPECT_EQ(data, original) << "the caller's bytes are never written";
        ASSERT_GE(record.size(), 5u);
        size_t body = (static_cast<uint8_t>(record[3]) << 8) | static_cast<uint8_t>(record[4]);
        EXPECT_EQ(record.size(), body + 5) << "one record for " << size;

        // Half a record: INCOMPLETE, nothing consumed.
        std::string half = record.substr(0, record.size() / 2);
        const std::string halfCopy = half;
        EXPECT_EQ(Decrypt(p.server.context(), half).status, SEC_E_INCOMPLETE_MESSAGE);
        EXPECT_EQ(half, halfCopy);

        // A record with the next one behind it: DATA inside the input, the next one as EXTRA.
        std::string second = "next";
        std::string stream = record + Encrypt(p.client.context(), second);
        Decrypted d = Decrypt(p.server.context(), stream);
        ASSERT_EQ(d.status, SEC_E_OK);
        EXPECT_TRUE(d.inside);
        EXPECT_EQ(d.data, original);
        ASSERT_GT(d.extra, 0);
        std::string rest = stream.substr(stream.size() - static_cast<size_t>(d.extra));
        EXPECT_EQ(DecryptAll(p.server.context(), rest), "next");
    }
    // More than one record's worth is refused, not split.
    std::string big(16385, 'x');
    SECURITY_STATUS status = 0;
    Encrypt(p.client.context(), big, &status);
    EXPECT_NE(status, SEC_E_OK);
}

TEST(Records, StreamSizes) {
    Pair p;
    SecPkgContext_StreamSizes sizes{};
    ASSERT_EQ(QueryContextAttributesA(p.client.context(), SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
    EXPECT_EQ(sizes.cbHeader, 5u);
    EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
    EXPECT_EQ(sizes.cbTrailer, 2048u);
}

// A raw OpenSSL end driven over memory BIOs.
class RawPeer {
public:
    RawPeer(bool server, int version) {
        ctx_ = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(ctx_, version);
        SSL_CTX_set_max_proto_version(ctx_, version);
        if (server) {
            const auto& certs = tavrin_test::TestCerts::Get();
            SSL_CTX_use_certificate_chain_file(ctx_, certs.Path("leaf_chain.pem").c_str());
            SSL_CTX_use_PrivateKey_file(ctx_, certs.Path("leaf.key").c_str(), SSL_FILETYPE_PEM);
        }
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_, in_, out_);
        if (server) {
            SSL_set_accept_state(ssl_);
        } else {
            SSL_set_connect_state(ssl_);
        }
    }
    ~RawPeer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    SSL* ssl() { return ssl_; }
    void Feed(const std::string& bytes) { BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())); }
    std::string Take() {
        std::string out;
        char* data = nullptr;
        long n = BIO_get_mem_data(out_, &data);
        if (n > 0) out.assign(data, static_cast<size_t>(n));
        (void)BIO_reset(out_);
        return out;
    }
    // Reads what was fed; error holds SSL_get_error of the last read.
    std::string Read(int* error) {
        std::string plain;
        char buffer[20000];
        for (;;) {
            int r = SSL_read(ssl_, buffer, sizeof buffer);
            if (r <= 0) {
                *error = SSL_get_error(ssl_, r);
                ERR_clear_error();
                return plain;
            }
            plain.append(buffer, static_cast<size_t>(r));
        }
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// Our client against a raw server; the handshake moves bytes until both are done.
struct RawPair {
    Side client;
    RawPeer peer;
    explicit RawPair(int version) : client(false, nullptr), peer(true, version) {
        for (int round = 0; round < 16; ++round) {
            peer.Feed(client.Pump());
            SSL_do_handshake(peer.ssl());
            ERR_clear_error();
            client.inbox() += peer.Take();
            if (client.complete() && SSL_is_init_finished(peer.ssl())) break;
        }
        EXPECT_TRUE(client.complete());
        client.Pump();
        peer.Feed(client.Pump());
        int error = 0;
        peer.Read(&error);
        EXPECT_EQ(DecryptAll(client.context(), client.inbox() + peer.Take()), "");
        client.inbox().clear();
    }
};

// After the peer asks for a key update, the next record goes out behind our answer, and the peer reads it.
TEST(RawPeerRecords, KeyUpdateAnswerGoesOutFirst) {
    RawPair p(TLS1_3_VERSION);
    ASSERT_EQ(SSL_key_update(p.peer.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(SSL_write(p.peer.ssl(), "ping", 4), 4);
    EXPECT_EQ(DecryptAll(p.client.context(), p.peer.Take()), "ping");
    std::string data = "pong";
    std::string out = Encrypt(p.client.context(), data);
    size_t body = (static_cast<uint8_t>(out[3]) << 8) | static_cast<uint8_t>(out[4]);
    EXPECT_GT(out.size(), body + 5) << "the answer precedes the data record";
    p.peer.Feed(out);
    int error = 0;
    EXPECT_EQ(p.peer.Read(&error), "pong");
    EXPECT_EQ(error, SSL_ERROR_WANT_READ);
}

// Our shutdown step makes a close_notify the peer sees; the peer's close_notify gives CONTEXT_EXPIRED.
TEST(RawPeerRecords, CloseNotifyBothWays) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        RawPair p(version);
        DWORD kind = SCHANNEL_SHUTDOWN;
        SecBuffer b{sizeof kind, SECBUFFER_TOKEN, &kind};
        SecBufferDesc d{SECBUFFER_VERSION, 1, &b};
        ASSERT_EQ(ApplyControlToken(p.client.context(), &d), SEC_E_OK);
        long extra = -1;
        StepResult r = p.client.Call(nullptr, &extra);
        EXPECT_EQ(r.status, SEC_E_OK);
        ASSERT_FALSE(r.token.empty());
        p.peer.Feed(r.token);
        int error = 0;
        p.peer.Read(&error);
        EXPECT_EQ(error, SSL_ERROR_ZERO_RETURN);

        RawPair q(version);
        SSL_shutdown(q.peer.ssl());
        SECURITY_STATUS last = 0;
        DecryptAll(q.client.context(), q.peer.Take(), &last);
        EXPECT_EQ(last, SEC_I_CONTEXT_EXPIRED);
    }
}

// A TLS 1.2 server's request to renegotiate is refused: we never report RENEGOTIATE and the peer is told no.
TEST(RawPeerRecords, RenegotiationRefused) {
    RawPair p(TLS1_2_VERSION);
    ASSERT_EQ(SSL_renegotiate(p.peer.ssl()), 1);
    SSL_do_handshake(p.peer.ssl());
    ERR_clear_error();
    SECURITY_STATUS last = 0;
    DecryptAll(p.client.context(), p.peer.Take(), &last);
    EXPECT_EQ(last, SEC_E_OK);
    std::string data = "still here";
    p.peer.Feed(Encrypt(p.client.context(), data));
    // The peer learns of the refusal (our no_renegotiation alert goes out first) instead of renegotiating.
    int error = 0;
    p.peer.Read(&error);
    EXPECT_EQ(error, SSL_ERROR_SSL);
    EXPECT_EQ(SSL_renegotiate_pending(p.peer.ssl()), 1);
}

}  // namespace
}  // namespace sspi_test
