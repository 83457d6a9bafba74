/*
 * Gives a thread a network namespace of its own and captures and sends raw ICMP inside it. A
 * socket belongs to the namespace its creating thread is in, so a Sniffer must be constructed, and
 * the senders called, on a thread that has already entered. Sniffer::Next turns a captured packet
 * into a Request, and the two senders build their answers from that Request, sharing the checksum
 * and the raw send.
 */
#include "tavrin_test/private_net.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace privnet {
namespace {

// Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts. The
// packet's checksum field must still be zero. For 08 00 00 00 00 01 00 02 the sum is 0x0803 and
// the result 0xF7FC, which callers store high byte first.
uint16_t Sum(const unsigned char* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if ((n & 1) != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool SendIcmpV4(const unsigned char* packet, size_t n, uint32_t fromHostOrder) {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(fromHostOrder);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok =
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        sendto(fd, packet, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

}  // namespace

std::string Enter(bool allowPing) {
    // Affects the calling thread alone and needs privileges; without them the errno text becomes
    // the reason to skip.
    if (unshare(CLONE_NEWNET) != 0) return std::string("no private network namespace: ") + strerror(errno);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    // A new namespace starts with lo down. The flags are read first so that only IFF_UP is added,
    // and the comma expression yields true to keep the chain going.
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0 && ((req.ifr_flags |= IFF_UP), true) &&
                    ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0) close(fd);
    if (!up) return "cannot bring lo up";
    // The range is of group ids: "1 0" has its lower end above its upper one and so admits no
    // group. It must come after unshare, or it would change the namespace the thread came from.
    if (!SetSysctl("net/ipv4/ping_group_range", allowPing ? "0 2147483647" : "1 0")) {
        return "cannot set ping_group_range";
    }
    return "";
}

std::string RunInside(bool allowPing, const std::function<void()>& body) {
    std::string why;
    // Enter offers no way back, so a thread that ends afterwards keeps the caller in its own
    // namespace. The join makes reading why safe; an exception that escapes body ends the process.
    std::thread([&] {
        why = Enter(allowPing);
        if (why.empty()) body();
    }).join();
    return why;
}

bool SetSysctl(const char* name, const char* value) {
    const std::string path = std::string("/proc/sys/") + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t n = std::strlen(value);
    const bool ok = write(fd, value, n) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

bool DropNetRaw() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // Version 3 capability sets span two 32-bit words; CAP_NET_RAW is 13, so this clears bit 13 of
    // word 0. Raw sockets opened earlier keep working, so create a Sniffer before dropping the
    // capability.
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

Sniffer::Sniffer(bool v6) : m_v6(v6) {
    m_fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC,
                  v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    // An IPv6 raw socket delivers no IP header, so the hop limit has to be requested as control
    // data. IPv4 needs neither option: Next reads the header and filters by type itself.
    if (m_fd >= 0 && v6) {
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REQUEST, &filter);
        const int one = 1;
        setsockopt(m_fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
        setsockopt(m_fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
    }
}

Sniffer::~Sniffer() {
    if (m_fd >= 0) close(m_fd);
}

bool Sniffer::Next(int timeoutMs, Request& out) {
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        unsigned char buf[2048];
        alignas(cmsghdr) unsigned char control[128];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(m_fd, &msg, 0);
        if (n <= 0) return false;
        // Overwritten for skipped packets as well, so out means something only when Next returns
        // true.
        out = Request{};
        out.v6 = m_v6;
        const unsigned char* icmp = buf;
        size_t size = static_cast<size_t>(n);
        if (!m_v6) {
            // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes of header.
            const size_t ihl = static_cast<size_t>(buf[0] & 15) * 4;
            if (size < ihl + 8 || buf[ihl] != 8) continue;  // not a request
            out.ttl = buf[8];
            std::memcpy(out.quote, buf, 20);
            std::memcpy(out.quote + 20, buf + ihl, 8);
            icmp = buf + ihl;
            size -= ihl;
        } else {
            if (size < 8) continue;
            // The hop limit arrives as an int; ttl stays -1 if no such message came.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
                    std::memcpy(&out.ttl, CMSG_DATA(c), sizeof out.ttl);
                }
            }
        }
        out.id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
        out.seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
        out.payload.assign(reinterpret_cast<const char*>(icmp + 8), size - 8);
        return true;
    }
}

// Builds 36 bytes: an 8-byte ICMP header, whose last four bytes stay zero, and the 28-byte quote,
// by which the kernel finds the socket the error is for. The checksum is taken while its own field
// is still zero.
bool SendErrorV4(const Request& r, int type, int code) {
    unsigned char packet[8 + sizeof r.quote]{};
    packet[0] = static_cast<unsigned char>(type);
    packet[1] = static_cast<unsigned char>(code);
    std::memcpy(packet + 8, r.quote, sizeof r.quote);
    const uint16_t sum = Sum(packet, sizeof packet);
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum);
    return SendIcmpV4(packet, sizeof packet, INADDR_LOOPBACK);
}

bool SendReplyFromElsewhereV4(const Request& r) {
    // Zero bytes already spell type 0, code 0: an echo reply. Id, sequence and payload match the
    // request, so the source address is the only thing wrong with it.
    std::string packet(8, '\0');
    packet[4] = static_cast<char>(r.id >> 8);
    packet[5] = static_cast<char>(r.id);
    packet[6] = static_cast<char>(r.seq >> 8);
    packet[7] = static_cast<char>(r.seq);
    packet += r.payload;
    auto* p = reinterpret_cast<unsigned char*>(packet.data());
    const uint16_t sum = Sum(p, packet.size());
    p[2] = static_cast<unsigned char>(sum >> 8);
    p[3] = static_cast<unsigned char>(sum);
    return SendIcmpV4(p, packet.size(), INADDR_LOOPBACK + 1);
}

}  // namespace privnet
