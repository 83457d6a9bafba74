#pragma once

// dnsmasq (Debian package dnsmasq-base) started by a test on 127.0.0.1 and ::1 at a free port, answering
// only its own .test zone: a.test (127.0.0.7, ::7), alias.test (an alias of a.test), big.test (100
// addresses), and bench.test names (127.0.0.9). Its query log lets a test count what reached it. Nothing
// leaves the machine.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dnstest {

class Dnsmasq {
public:
    Dnsmasq() = default;
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    // Starts it with its files in folder; the reason when it did not start, else empty.
    std::string Start(const std::string& folder);
    // Query lines of its log that name text (such as "query[A] x.test").
    size_t Queries(const std::string& text) const;

    uint16_t port = 0;

private:
    pid_t m_pid = 0;
    std::string m_log;
};

}  // namespace dnstest
