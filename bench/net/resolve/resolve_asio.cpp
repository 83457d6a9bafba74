// The asio 1.22 peer of the resolver benchmark: ip::tcp::resolver::async_resolve of "localhost" (IPv4, no
// flags) on one io_context (concurrency hint 1) run by one thread. asio runs getaddrinfo, which reads the
// hosts file through glibc, on its resolver's own thread and posts each result back to the context.
//   zone:   one look-up in flight, the next started by the completion of the last;
//   joined: rounds of 1000 concurrent look-ups of the name (asio has no joining: each is a getaddrinfo).
// There is no negative point: glibc keeps no negative answers, and a failing name would go to DNS.
// Builds alone from bench/net: g++ -std=c++20 -O2 resolve/resolve_asio.cpp -o resolve_asio -pthread

#include <sys/prctl.h>

#include <asio.hpp>

#include "resolve_bench.h"

namespace {

using asio::ip::tcp;

class Bench {
public:
    explicit Bench(const sb_options& options) : m_options(options), m_point(rb_point(&options)) {}

    // Runs the window; returns when the last look-up has completed.
    void Run() {
        sb_window_begin(&m_window, &m_options);
        asio::post(m_io, [this] { m_point == RB_JOINED ? Round() : Issue(); });
        m_io.run();
        if (m_started != m_completed) sb_fail("a look-up did not complete exactly once");
        rb_report(&m_options, &m_window, "asio", "getaddrinfo");
    }

private:
    void Issue() {
        ++m_started;
        m_resolver.async_resolve(
            tcp::v4(), "localhost", "",
            [this](const std::error_code& error, const tcp::resolver::results_type& found) {
                Completed(error, found);
            });
    }

    void Round() {
        m_left = RB_WAITERS;
        for (int i = 0; i < RB_WAITERS; ++i) Issue();
    }

    void Completed(const std::error_code& error, const tcp::resolver::results_type& found) {
        ++m_completed;
        if (error || found.empty() || found.begin()->endpoint().address() != m_expected)
            sb_fail("a look-up answered no or another address");
        if (m_point == RB_JOINED) {
            if (--m_left == 0 && sb_tick(&m_window, RB_WAITERS) == 0) Round();
        } else if (sb_tick(&m_window, 1) == 0) {
            Issue();
        }
    }

    sb_options m_options;
    int m_point;
    sb_window m_window{};
    asio::io_context m_io{1};
    tcp::resolver m_resolver{m_io};
    const asio::ip::address m_expected = asio::ip::make_address("127.0.0.1");
    uint64_t m_started = 0, m_completed = 0;
    int m_left = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const sb_options options = sb_start(argc, argv);
    if (rb_point(&options) == RB_NEGATIVE) {
        std::fprintf(stderr, "unavailable: asio has no negative cache\n");
        return 3;
    }
    prctl(PR_SET_TIMERSLACK, 1UL);
    Bench(options).Run();
    return 0;
}
