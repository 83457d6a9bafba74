#pragma once

// A pseudo terminal for console tests: the test types into the master and reads what the console wrote.

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrin_test {

class CPty {
public:
    CPty() {
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) m_master = m_slave = -1;
    }
    ~CPty() {
        CloseMaster();
        if (m_slave >= 0) close(m_slave);
    }
    CPty(const CPty&) = delete;
    CPty& operator=(const CPty&) = delete;

    bool ok() const { return m_master >= 0 && m_slave >= 0; }
    int master() const { return m_master; }
    int slave() const { return m_slave; }
    void CloseMaster() {
        if (m_master >= 0) close(m_master);
        m_master = -1;
    }

    // Types bytes as a person at the terminal would.
    void Type(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = write(m_master, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Everything the terminal showed so far, collected into seen(); reads until pred(seen()) or the limit.
    template <class Pred>
    bool ReadUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred(m_seen)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count() > 100 ? 100 : left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0) return pred(m_seen);
            m_seen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    bool ReadUntilContains(std::string_view text,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return ReadUntil([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
    }
    // What has not been looked at yet, dropping it from seen().
    std::string Take() { return std::exchange(m_seen, std::string()); }
    const std::string& seen() const { return m_seen; }

    // The slave's settings as raw bytes, for comparing before and after.
    std::string Settings() const {
        termios t{};
        if (tcgetattr(m_slave, &t) != 0) return {};
        return std::string(reinterpret_cast<const char*>(&t), sizeof t);
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_seen;
};

}  // namespace tavrin_test
