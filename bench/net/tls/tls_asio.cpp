// The TLS benchmark's asio contender: asio::ssl::stream over the system's OpenSSL, one io_context on one
// thread, the same modes and output as tls_tavrin (see there).
//
//   tls_asio --mode M --cert FILE --key FILE --ca FILE [--port P] [--bytes N] [--seconds S]

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 1u << 20;
constexpr size_t kReadRoom = 256u * 1024;

struct Options {
    std::string mode, cert, key, ca;
    unsigned short port = 0;
    unsigned long long bytes = 0;
    double seconds = 1.0;
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    std::exit(1);
}

double Since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Reads the stream to its end; the bytes, and the times of the first and the last.
asio::awaitable<void> Drain(Stream& stream, unsigned long long* bytes, Clock::time_point* first,
                            Clock::time_point* last) {
    // The buffer lives in the coroutine's frame, so it stays valid while each read is suspended.
    std::vector<char> room(kReadRoom);
    for (;;) {
        asio::error_code error;
        // redirect_error turns a failed read into a value: the end of the stream leaves the loop
        // instead of throwing into the caller.
        const size_t n = co_await stream.async_read_some(asio::buffer(room),
                                                         asio::redirect_error(asio::use_awaitable, error));
        if (error) break;  // close_notify (eof), truncation or reset: the client's end
        // Stamped after the first read returned, so neither the handshake nor the wait for the
        // first data counts. The caller has to pass *bytes as 0, or the first stamp is missed.
        if (*bytes == 0) *first = Clock::now();
        *bytes += n;
        *last = Clock::now();
    }
}

// An exception from the accept or the handshake is dropped by asio::detached. The loop then has no
// work left, io.run() returns and main reports the failure.
asio::awaitable<void> ServeBulk(tcp::acceptor& acceptor, asio::ssl::context& context) {
    Stream stream(co_await acceptor.async_accept(asio::use_awaitable), context);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    unsigned long long bytes = 0;
    Clock::time_point first, last;
    co_await Drain(stream, &bytes, &first, &last);
    // Without data neither time was stamped, so 0 is printed.
    std::printf("received bytes=%llu seconds=%.6f\n", bytes, bytes ? Since(first, last) : 0.0);
    std::fflush(stdout);
    std::exit(0);
}

// The pointer is taken by value: this frame's copy keeps the stream alive after the accept loop
// has let go of its own.
asio::awaitable<void> ServeOne(std::shared_ptr<Stream> stream) {
    asio::error_code error;
    co_await stream->async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;  // a client that left in its handshake
    // The figures are dropped. The drain serves to hold the connection until the client leaves.
    unsigned long long bytes = 0;
    Clock::time_point first, last;
    co_await Drain(*stream, &bytes, &first, &last);
}

asio::awaitable<void> ServeHandshakes(tcp::acceptor& acceptor, asio::ssl::context& context,
                                      unsigned long long* served) {
    for (;;) {
        auto stream = std::make_shared<Stream>(co_await acceptor.async_accept(asio::use_awaitable), context);
        // Counted at the accept, before the handshake, so a client that leaves in its handshake is
        // in the figure too.
        ++*served;
        // Spawned and not awaited, so the next accept waits while this handshake is still running.
        asio::co_spawn(acceptor.get_executor(), ServeOne(stream), asio::detached);
    }
}

asio::awaitable<std::unique_ptr<Stream>> Connect(asio::ssl::context& context, unsigned short port) {
    auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_unique<Stream>(executor, context);
    // The server name travels in the ClientHello, so it has to be set before async_handshake.
    SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
    // The certificate is checked for the name localhost although the connection goes to the
    // numeric address.
    stream->set_verify_callback(asio::ssl::host_name_verification("localhost"));
    co_await stream->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                asio::use_awaitable);
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return stream;
}

asio::awaitable<void> Send(asio::ssl::context& context, const Options& o) {
    auto stream = co_await Connect(context, o.port);
    // A read stays pending, so that what the server sends (tickets) is taken in and the close is a clean one.
    unsigned long long ignored = 0;
    Clock::time_point a, b;
    // Drain works on a reference and pointers into this frame, which stays in place while the
    // writes are awaited. The read and the writes may share one stream because a single thread
    // runs the loop.
    asio::co_spawn(co_await asio::this_coro::executor, Drain(*stream, &ignored, &a, &b), asio::detached);
    std::vector<char> chunk(kChunk, 'x');
    // The clock starts after the connect, the handshake and the filling of the buffer.
    const auto first = Clock::now();
    unsigned long long sent = 0;
    while (sent < o.bytes) {
        // The last write takes the rest: --bytes 2621440 gives writes of 1048576, 1048576 and
        // 524288.
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(kChunk, o.bytes - sent));
        sent += co_await asio::async_write(*stream, asio::buffer(chunk.data(), n), asio::use_awaitable);
    }
    // Taken before the shutdown, so the closing exchange is not timed.
    const auto last = Clock::now();
    asio::error_code ignoredError;  // the server may close before answering the close_notify
    co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ignoredError));
    std::printf("sent bytes=%llu seconds=%.6f\n", sent, Since(first, last));
    std::fflush(stdout);
    std::exit(0);
}

asio::awaitable<void> Handshakes(asio::ssl::context& context, const Options& o) {
    const auto first = Clock::now();
    unsigned long long count = 0;
    Clock::time_point last = first;
    // The time is checked between handshakes. With --seconds 1.0, one that ends at 0.999 lets
    // another start, so the printed time can pass the limit, but it belongs to the printed count.
    // With 0 seconds no handshake is made.
    while (Since(first, last) < o.seconds) {
        auto stream = co_await Connect(context, o.port);
        ++count;
        // This closes the TCP socket without a close_notify; the server's Drain takes the
        // resulting error as the client's end.
        stream->lowest_layer().close();  // at once, as the other clients do
        last = Clock::now();
    }
    std::printf("handshakes count=%llu seconds=%.6f\n", count, Since(first, last));
    std::fflush(stdout);
    std::exit(0);
}

Options Parse(int argc, char** argv) {
    Options o;
    // Arguments are read in pairs, so a last key without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--mode") {
            o.mode = value;
        } else if (key == "--cert") {
            o.cert = value;
        } else if (key == "--key") {
            o.key = value;
        } else if (key == "--ca") {
            o.ca = value;
        } else if (key == "--port") {
            o.port = static_cast<unsigned short>(std::atoi(value.c_str()));
        } else if (key == "--bytes") {
            o.bytes = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "--seconds") {
            o.seconds = std::atof(value.c_str());
        } else {
            Fail("unknown argument " + key);
        }
    }
    // All four are required in every mode, though a server uses the certificate and key and a
    // client the CA file.
    if (o.mode.empty() || o.cert.empty() || o.key.empty() || o.ca.empty())
        Fail("--mode, --cert, --key and --ca");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    asio::io_context io(1);
    // True when the mode begins with "serve-".
    const bool serving = o.mode.rfind("serve-", 0) == 0;
    asio::ssl::context context(serving ? asio::ssl::context::tls_server : asio::ssl::context::tls_client);
    if (serving) {
        context.use_certificate_chain_file(o.cert);
        context.use_private_key_file(o.key, asio::ssl::context::pem);
    } else {
        context.load_verify_file(o.ca);
        // Without verify_peer a client handshake would go on whatever the check of the certificate
        // found.
        context.set_verify_mode(asio::ssl::verify_peer);
    }
    // Port 0 lets the system choose. The acceptor already listens here, so a client that comes
    // before io.run() waits in the backlog.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unsigned long long served = 0;
    std::thread input;
    if (o.mode == "serve-bulk") {
        asio::co_spawn(io, ServeBulk(acceptor, context), asio::detached);
    } else if (o.mode == "serve-handshakes") {
        asio::co_spawn(io, ServeHandshakes(acceptor, context, &served), asio::detached);
        // Until the driver closes the input.
        input = std::thread([&] {
            char byte;
            while (std::fread(&byte, 1, 1, stdin) == 1) {
            }
            // The blocking reads need a thread of their own, but the count is printed on the
            // loop's thread, the one that increments it, so it needs no lock.
            asio::post(io, [&] {
                std::printf("served handshakes=%llu\n", served);
                std::fflush(stdout);
                std::exit(0);
            });
        });
    } else if (o.mode == "send") {
        // Success exits inside Send; this handler matters for an exception, which would otherwise
        // be lost.
        asio::co_spawn(io, Send(context, o), [](std::exception_ptr e) {
            if (e) Fail("the sender failed");
        });
    } else if (o.mode == "handshakes") {
        asio::co_spawn(io, Handshakes(context, o), [](std::exception_ptr e) {
            if (e) Fail("a handshake failed");
        });
    } else {
        Fail("unknown mode " + o.mode);
    }
    if (serving) {
        std::printf("ready %u\n", acceptor.local_endpoint().port());
        std::fflush(stdout);
    }
    io.run();
    // Modes that succeed exit from inside the loop, so coming here means that a coroutine gave up,
    // such as a failed handshake in serve-bulk.
    Fail("the loop ended without a result");
}
