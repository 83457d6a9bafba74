#pragma once

// A layer socket closed at scope exit.

#include "pal/winsock.h"

namespace telvor_test {

class Socket {
public:
    Socket(int af, int type) : m_s(socket(af, type, 0)) {}
    ~Socket() {
        if (m_s != INVALID_SOCKET) closesocket(m_s);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return m_s; }

private:
    SOCKET m_s;
};

}  // namespace telvor_test
