// getaddrinfo over the system's: families 2/23 in hints and results, one record per address (the system
// repeats each address per socket type when none is asked for), EAI codes turned into Winsock ones.

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ws_addr.h"
#include "ws_internal.h"

namespace pal::detail {
namespace {

// One allocation holds a result record and the address its ai_addr points to. record must stay the
// first member, because WsFreeAddrInfo casts the record pointer back to the Block. 28 bytes is the
// size of sockaddr_in6, the larger of the two forms.
struct Block {
    AddrInfoRecord record;
    alignas(8) unsigned char address[28];
};

}  // namespace

// Accepts null. The canonical name came from strdup and goes to free, while the block came from
// new and goes to delete.
void WsFreeAddrInfo(AddrInfoRecord* list) noexcept {
    while (list != nullptr) {
        // Read before the delete, since the link lives inside the block.
        AddrInfoRecord* next = list->ai_next;
        std::free(list->ai_canonname);
        delete reinterpret_cast<Block*>(list);
        list = next;
    }
}

int WsGetAddrInfo(const char* node, const char* service, const AddrInfoRecord* hints,
                  AddrInfoRecord** result) noexcept {
    if (result == nullptr) return WSAEINVAL;
    *result = nullptr;
    addrinfo h{};
    if (hints != nullptr) {
        if (hints->ai_family == kWinInet) {
            h.ai_family = AF_INET;
        } else if (hints->ai_family == kWinInet6) {
            h.ai_family = AF_INET6;
        } else if (hints->ai_family != 0) {
            return WSAEAFNOSUPPORT;
        }
        // Only these three flags reach the system's resolver; other bits are dropped without an
        // error.
        h.ai_flags = hints->ai_flags & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
        h.ai_socktype = hints->ai_socktype;
        h.ai_protocol = hints->ai_protocol;
    }
    addrinfo* native = nullptr;
    const int rc = getaddrinfo(node, service, hints != nullptr ? &h : nullptr, &native);
    if (rc != 0) return WsaFromEai(rc, errno);
    AddrInfoRecord* head = nullptr;
    AddrInfoRecord** tail = &head;
    int err = 0;
    for (const addrinfo* a = native; a != nullptr; a = a->ai_next) {
        Block* b = new (std::nothrow) Block{};
        if (b == nullptr) {
            err = WSA_NOT_ENOUGH_MEMORY;
            break;
        }
        int len = sizeof b->address;
        // An address that is neither IPv4 nor IPv6 is left out, not treated as a failure.
        if (FromNative(a->ai_addr, a->ai_addrlen, b->address, &len) != 0) {
            delete b;
            continue;
        }
        bool seen = false;
        // The compared bytes include the port, so one host with ports 80 and 443 gives two
        // records, while the same address repeated for stream and datagram gives one, with the
        // first one's socket type.
        for (const AddrInfoRecord* o = head; o != nullptr && !seen; o = o->ai_next) {
            seen = o->ai_addrlen == static_cast<size_t>(len) && std::memcmp(o->ai_addr, b->address, len) == 0;
        }
        if (seen) {
            delete b;
            continue;
        }
        AddrInfoRecord& r = b->record;
        r.ai_flags = a->ai_flags & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
        r.ai_family = a->ai_family == AF_INET ? kWinInet : kWinInet6;
        r.ai_socktype = a->ai_socktype;
        r.ai_protocol = a->ai_protocol;
        r.ai_addrlen = static_cast<size_t>(len);
        r.ai_addr = b->address;
        if (a->ai_canonname != nullptr) {
            r.ai_canonname = strdup(a->ai_canonname);  // never cut
            if (r.ai_canonname == nullptr) {
                // b is not linked yet, so the cleanup of head below would miss it.
                delete b;
                err = WSA_NOT_ENOUGH_MEMORY;
                break;
            }
        }
        *tail = &r;
        tail = &r.ai_next;
    }
    freeaddrinfo(native);
    // The lookup worked but no address was kept.
    if (err == 0 && head == nullptr) err = WSANO_DATA;
    if (err != 0) {
        WsFreeAddrInfo(head);
        return err;
    }
    *result = head;
    return 0;
}

}  // namespace pal::detail
