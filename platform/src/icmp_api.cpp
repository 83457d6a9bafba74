// The IP Helper echo entry points: Windows-form arguments checked and unpacked for the system-facing half.

#include <cstring>

#include "icmp_internal.h"
#include "pal/icmpapi.h"

using namespace pal::detail;

namespace {

// Packs the arguments of both address families into one EchoRequest and passes it to
// IcmpStartEcho, which makes the remaining checks and sends. The code that comes back becomes the
// last error, and the send calls return 0 even for an echo that has started: the caller recognises
// it by ERROR_IO_PENDING. Opening and closing go straight to IcmpOpen and IcmpClose, with a flag
// for the family.
DWORD Finish(DWORD code) noexcept {
    SetError(code);
    return 0;  // no reply has come yet, or the echo failed
}

// Fields not set here keep their initial values from r{}, and the IPv4 call relies on that for v6,
// scope and source.
EchoRequest Request(HANDLE handle, HANDLE event, PIO_APC_ROUTINE routine, void* context, const void* data,
                    WORD size, const void* options, void* reply, DWORD replySize, DWORD timeout) noexcept {
    EchoRequest r{};
    r.handle = handle;
    r.event = event;
    r.routine = routine;
    r.context = context;
    r.data = data;
    r.size = size;
    r.options = options;
    r.reply = reply;
    r.replySize = replySize;
    r.timeout = timeout;
    return r;
}

}  // namespace

extern "C" {

PAL_API HANDLE IcmpCreateFile() noexcept { return IcmpOpen(false); }

PAL_API HANDLE Icmp6CreateFile() noexcept { return IcmpOpen(true); }

PAL_API BOOL IcmpCloseHandle(HANDLE icmpHandle) noexcept { return IcmpClose(icmpHandle); }

PAL_API DWORD IcmpSendEcho2(HANDLE icmpHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                            IPAddr destination, void* requestData, WORD requestSize,
                            IP_OPTION_INFORMATION* options, void* replyBuffer, DWORD replySize,
                            DWORD timeout) noexcept {
    EchoRequest r = Request(icmpHandle, event, apcRoutine, apcContext, requestData, requestSize, options,
                            replyBuffer, replySize, timeout);
    // The address is already in network byte order, so its bytes are copied as they stand to the
    // front of the field; for IPv4 the comparisons and the send use only these four.
    std::memcpy(r.destination, &destination, sizeof destination);
    return Finish(IcmpStartEcho(r));
}

PAL_API DWORD Icmp6SendEcho2(HANDLE icmpHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                             sockaddr_in6* source, sockaddr_in6* destination, void* requestData,
                             WORD requestSize, IP_OPTION_INFORMATION* options, void* replyBuffer,
                             DWORD replySize, DWORD timeout) noexcept {
    // Tested before the address and scope are read through the pointer below.
    if (destination == nullptr || destination->sin6_family != AF_INET6)
        return Finish(ERROR_INVALID_PARAMETER);
    EchoRequest r = Request(icmpHandle, event, apcRoutine, apcContext, requestData, requestSize, options,
                            replyBuffer, replySize, timeout);
    r.v6 = true;
    std::memcpy(r.destination, destination->sin6_addr.u.Byte, sizeof r.destination);
    r.scope = destination->sin6_scope_id;
    r.source = source;
    return Finish(IcmpStartEcho(r));
}

}  // extern "C"

namespace {
const ModuleEntry kIcmpCreateFile{"IcmpCreateFile", &IcmpCreateFile};
const ModuleEntry kIcmp6CreateFile{"Icmp6CreateFile", &Icmp6CreateFile};
const ModuleEntry kIcmpCloseHandle{"IcmpCloseHandle", &IcmpCloseHandle};
const ModuleEntry kIcmpSendEcho2{"IcmpSendEcho2", &IcmpSendEcho2};
const ModuleEntry kIcmp6SendEcho2{"Icmp6SendEcho2", &Icmp6SendEcho2};
}  // namespace
