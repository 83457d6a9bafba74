// The asio 1.22 UDP echo server in asio's ordinary form: one io_context (concurrency hint 1) run by one
// thread, one socket on 127.0.0.1, a receive and then a send of the same bytes back to their source.
//
// Measured calls: ip::udp::socket::async_receive_from, ip::udp::socket::async_send_to.
// Builds alone from bench/net:
//   gcc -std=gnu11 -O2 -c common/net_server.c -o net_server.o
//   g++ -std=c++20 -O2 udp_echo/udp_echo_asio.cpp net_server.o -o udp_echo_asio -pthread

#include <array>
#include <asio.hpp>
#include <thread>

#include "../common/net_server.h"

namespace {

using asio::ip::udp;

class Echo {
public:
    explicit Echo(asio::io_context& context)
        : m_socket(context, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    uint16_t Port() const { return m_socket.local_endpoint().port(); }
    void Receive() {
        m_socket.async_receive_from(asio::buffer(m_data), m_from, [this](std::error_code error, size_t n) {
            if (error) return;
            nb_count(n);
            m_socket.async_send_to(asio::buffer(m_data, n), m_from,
                                   [this](std::error_code, size_t) { Receive(); });
        });
    }

private:
    udp::socket m_socket;
    udp::endpoint m_from;
    std::array<char, 65536> m_data;
};

}  // namespace

int main(int argc, char** argv) {
    nb_start(argc, argv);
    asio::io_context context(1);
    Echo echo(context);
    echo.Receive();
    std::thread loop([&] { context.run(); });
    nb_ready(echo.Port());
    nb_wait();
    context.stop();
    loop.join();
    nb_report();
    return 0;
}
