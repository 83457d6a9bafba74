/*
 * Measures the throughput of the SDK's MD5 and HMAC-MD5 beside OpenSSL's on identical input of 64,
 * 1024 and 65536 bytes. Each benchmark builds its message before the timed loop, computes a full
 * digest per iteration into a stack buffer and reports bytes processed, so results compare as
 * bytes per second. The digests are not compared with each other. main pairs each benchmark
 * function's name with an operation and an implementation for the row reporter, so a renamed
 * function needs its row changed too.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/gbench_rows.h"
#include "tavrin/sdk/proxy_codec.h"

namespace {

// Repeatable filler: byte i is i * 131 + 7 modulo 256, starting 7, 138, 13. As 131 is odd, each
// run of 256 bytes holds every value once.
std::vector<uint8_t> Data(int64_t size) {
    std::vector<uint8_t> data(static_cast<size_t>(size));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    return data;
}

// Used by both HMAC benchmarks. At 16 bytes it is shorter than MD5's 64-byte block, so HMAC pads
// it and needs no extra hash of the key.
const uint8_t kKey[16] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                          0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};

void BM_Md5(benchmark::State& state) {
    const auto data = Data(state.range(0));
    uint8_t digest[vesksdk::kMd5DigestSize];
    for (auto _ : state) {
        vesksdk::MD5Digest(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(1024)->Arg(65536);

void BM_OpenSslMd5(benchmark::State& state) {
    const auto data = Data(state.range(0));
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Looked up once, outside the loop.
    const EVP_MD* md5 = EVP_md5();
    for (auto _ : state) {
        if (EVP_Digest(data.data(), data.size(), digest, &size, md5, nullptr) != 1)
            state.SkipWithError("EVP_Digest");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(1024)->Arg(65536);

void BM_HmacMd5(benchmark::State& state) {
    const auto data = Data(state.range(0));
    uint8_t digest[vesksdk::kMd5DigestSize];
    for (auto _ : state) {
        vesksdk::HmacMd5(kKey, sizeof kKey, data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HmacMd5)->Arg(64)->Arg(1024)->Arg(65536);

void BM_OpenSslHmacMd5(benchmark::State& state) {
    const auto data = Data(state.range(0));
    // The algorithm and its context are created once before timing; only init, update and final
    // are measured.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    if (ctx == nullptr) {
        state.SkipWithError("no HMAC");
        // Reached with mac null when the fetch failed, which the free function accepts, or with a
        // live mac when only the context failed.
        EVP_MAC_free(mac);
        return;
    }
    // A writable array because the parameter builder takes a non-const pointer. The parameter
    // keeps that pointer, so the array must live as long as params is used.
    char digestName[] = "MD5";
    // Length 0 makes OpenSSL measure the string itself, here 3 characters. The end marker is
    // required, as the array is passed without a count.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0), OSSL_PARAM_END};
    uint8_t digest[EVP_MAX_MD_SIZE];
    size_t size = 0;
    for (auto _ : state) {
        // A whole MAC per iteration, key set included, as HmacMd5 does.
        if (EVP_MAC_init(ctx, kKey, sizeof kKey, params) != 1 ||
            EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
            EVP_MAC_final(ctx, digest, &size, sizeof digest) != 1) {
            // Leaves the loop but not the function, so the context and the algorithm are still
            // freed below.
            state.SkipWithError("EVP_MAC");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
BENCHMARK(BM_OpenSslHmacMd5)->Arg(64)->Arg(1024)->Arg(65536);

}  // namespace

int main(int argc, char** argv) {
    // Points: the message size in bytes.
    bench::RowReporter rows("proxy_codec",
                            {{"BM_Md5", "MD5", "tavrin", "-"},
                             {"BM_OpenSslMd5", "MD5", "openssl", "-"},
                             {"BM_HmacMd5", "HMAC-MD5", "tavrin", "-"},
                             {"BM_OpenSslHmacMd5", "HMAC-MD5", "openssl", "-"}},
                            "openssl");
    return bench::RunWithRows(argc, argv, rows);
}
