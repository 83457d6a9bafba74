// The asio 1.22 TCP echo server in asio's ordinary form: async_read_some, then async_write of what came,
// TCP_NODELAY on every connection. One io_context (concurrency hint 1) per I/O thread; the one acceptor hands
// the connections to the contexts in turn. The headline shape has one thread.
//
// Measured calls: ip::tcp::acceptor::async_accept, ip::tcp::socket::async_read_some, asio::async_write.
// Builds alone from bench/net:
//   gcc -std=gnu11 -O2 -c common/net_server.c -o net_server.o
//   g++ -std=c++20 -O2 tcp_echo/tcp_echo_asio.cpp net_server.o -o tcp_echo_asio -pthread

#include <array>
#include <asio.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "../common/net_server.h"

namespace {

using asio::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : m_socket(std::move(socket)) {}
    void Read() {
        m_socket.async_read_some(asio::buffer(m_data),
                                 [self = shared_from_this()](std::error_code error, size_t n) {
                                     if (error) return;
                                     nb_count(n);
                                     self->Write(n);
                                 });
    }

private:
    void Write(size_t n) {
        asio::async_write(m_socket, asio::buffer(m_data, n),
                          [self = shared_from_this()](std::error_code error, size_t) {
                              if (!error) self->Read();
                          });
    }
    tcp::socket m_socket;
    std::array<char, 65536> m_data;
};

class Server {
public:
    explicit Server(int threads) : m_contexts(static_cast<size_t>(threads)) {
        for (auto& c : m_contexts) {
            c = std::make_unique<asio::io_context>(1);
            // A context without a connection yet must keep running.
            m_guards.push_back(asio::make_work_guard(*c));
        }
        m_acceptor = std::make_unique<tcp::acceptor>(*m_contexts[0],
                                                     tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        Accept();
        for (auto& c : m_contexts) m_threads.emplace_back([&context = *c] { context.run(); });
    }
    uint16_t Port() const { return m_acceptor->local_endpoint().port(); }
    void Stop() {
        for (auto& c : m_contexts) c->stop();
        for (auto& t : m_threads) t.join();
    }

private:
    void Accept() {
        asio::io_context& next = *m_contexts[m_next++ % m_contexts.size()];
        m_acceptor->async_accept(next, [this](std::error_code error, tcp::socket socket) {
            if (error) return;
            socket.set_option(tcp::no_delay(true));
            std::make_shared<Session>(std::move(socket))->Read();
            Accept();
        });
    }
    std::vector<std::unique_ptr<asio::io_context>> m_contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_guards;
    std::unique_ptr<tcp::acceptor> m_acceptor;
    std::vector<std::thread> m_threads;
    size_t m_next = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const nb_options options = nb_start(argc, argv);
    Server server(options.threads);
    nb_ready(server.Port());
    nb_wait();
    server.Stop();
    nb_report();
    return 0;
}
