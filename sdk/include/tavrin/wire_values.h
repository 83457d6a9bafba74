#pragma once

// The numbers a host or a plug-in passes across the interfaces besides messages and action codes: engine
// selectors, IObjectHolder indices, socket families, types and protocols, operation types and create flags,
// resolver Commit modes and the step kinds of IThread::Post with message 0. They are part of the binary
// contract: every module reads them the same way, so none of them may change.
//
// Families, types and protocols keep the values of the interfaces (IPv6 is 23), whatever the system's own
// headers say; their names are prefixed so that they never meet those headers' macros.

#include <cstdint>

// ITavrinThreadFactory::CreateTavrinThread's engine argument (and the low 32 bits of InstancesManager::
// NewInstance's param for IThread and ITavrinThread).
inline constexpr uint32_t ENGINE_FROM_SETTING =
    0;  // "mabrin_apc_val": nonzero the completion port, 0 APC queue
inline constexpr uint32_t ENGINE_COMPLETION_PORT = static_cast<uint32_t>(-2);
inline constexpr uint32_t ENGINE_APC = static_cast<uint32_t>(-1);  // APC queue with plain alertable waits
// Any other value selects the APC queue with message-aware waits, the value being the wait flags; a thread
// made with pParam1 always gets this one.
inline constexpr uint32_t ENGINE_APC_MESSAGES = 2;

// IObjectHolder indices of an I/O operation.
inline constexpr uint32_t HOLDER_OP_LINKED = 0;  // Get: the operation linked upstream (flags nonzero unlinks)
inline constexpr uint32_t HOLDER_OP_OBJECT = 0;  // Set: the object handed to the sink with each delivery
inline constexpr uint32_t HOLDER_OP_ADDRESS = 1;  // Get: the address buffer (flags n: its attachment n-1)
inline constexpr uint32_t HOLDER_OP_DEVICE = 2;   // Get takes the device out of the record; Set gives one
inline constexpr uint32_t HOLDER_OP_SINK = 3;     // Get: the sink (flags nonzero: the outermost operation's)
inline constexpr uint32_t HOLDER_OP_FRAME = 4;    // Get: the frame the record is listed on

// IObjectHolder index of a frame.
inline constexpr uint32_t HOLDER_FRAME_MEMORY_POOL = 0;

// IObjectHolder indices of an I/O bridge (flags of a two-way bridge: the direction).
inline constexpr uint32_t HOLDER_BRIDGE_SOURCE = 0;
inline constexpr uint32_t HOLDER_BRIDGE_TARGET = 1;  // two-way: the other device; one-way: the sink
inline constexpr uint32_t HOLDER_BRIDGE_READ = 2;    // the direction's read operation
inline constexpr uint32_t HOLDER_BRIDGE_WRITE = 3;   // the direction's write operation

// IObjectHolder indices of devices (sockets, listeners, protocol sockets) and of the network object.
inline constexpr uint32_t HOLDER_READ_CONTROLLER = 0;   // ISpeedController of the receiving direction
inline constexpr uint32_t HOLDER_WRITE_CONTROLLER = 1;  // ISpeedController of the sending direction
inline constexpr uint32_t HOLDER_READ_LIMITER = 2;      // Set: a new own limiter of the receiving direction
inline constexpr uint32_t HOLDER_WRITE_LIMITER = 3;     // Set: a new own limiter of the sending direction
inline constexpr uint32_t HOLDER_FRAME = 4;             // the device's frame (1 while not open)
inline constexpr uint32_t HOLDER_SELF = 5;              // the device itself
inline constexpr uint32_t HOLDER_FACTORY = 6;   // the plug-in object that made it (the network object)
inline constexpr uint32_t HOLDER_THREAD = 7;    // its frame thread; a listener's Set: the connection threads
inline constexpr uint32_t HOLDER_RESOLVER = 8;  // IVeskDnsResolver: its own, or the network's default
inline constexpr uint32_t HOLDER_LINK_MANAGER = 9;  // the network object's IVeskTcplinkManager
// The socket plug-in's resolver: the DNS plug-in's resolver and the hosts zone.
inline constexpr uint32_t HOLDER_RESOLVER_PLUGIN = 0;
inline constexpr uint32_t HOLDER_RESOLVER_ZONE = 1;
// IObjectHolder indices of a speed controller: a pair holds two controllers that both apply; a single one
// holds its parent at index 0.
inline constexpr uint32_t HOLDER_SPEED_OWN = 0;  // a pair's first (a socket's own limiter); a single's parent
inline constexpr uint32_t HOLDER_SPEED_SHARED = 1;  // a pair's second (the plug-in-wide limiter)
// InstancesManager::NewInstance's param for ISpeedController.
inline constexpr uint64_t SPEED_SINGLE = 0;
inline constexpr uint64_t SPEED_PAIR = 1;

// Socket families, types and protocols of IVeskRawSocket::Open and the address records.
inline constexpr int32_t VESK_AF_UNSPEC = 0;  // Open: the family the socket already has
inline constexpr int32_t VESK_AF_INET = 2;
inline constexpr int32_t VESK_AF_IPX = 6;  // accepted as a default family, never opened
inline constexpr int32_t VESK_AF_INET6 = 23;
inline constexpr int32_t VESK_SOCK_STREAM = 1;
inline constexpr int32_t VESK_SOCK_DGRAM = 2;
inline constexpr int32_t VESK_SOCK_RAW = 3;
inline constexpr int32_t VESK_IPPROTO_ICMP = 1;
inline constexpr int32_t VESK_IPPROTO_TCP = 6;
inline constexpr int32_t VESK_IPPROTO_UDP = 17;
// Levels and option names of IVeskRawSocket::GetSockOpt and SetSockOpt.
inline constexpr int32_t VESK_SOL_DEVICE = -1;  // the device's own options
inline constexpr int32_t VESK_TCP_NODELAY = 1;  // at level VESK_IPPROTO_TCP
// The device's own options (level VESK_SOL_DEVICE).
inline constexpr int32_t VESK_DEVICE_WRITE_HOLD =
    0;  // one byte, datagram sockets: nonzero, Write queues nothing
inline constexpr int32_t VESK_DEVICE_BLOCK_SIZE = 1;  // four bytes: the bytes one receive asks for

// IVeskNetwork::CreateVeskRawSocket's type.
inline constexpr uint32_t RAW_SOCKET_PLAIN = 0;
inline constexpr uint32_t RAW_SOCKET_ICMP = 1;

// The type of IVeskIoOperationFactory::CreateVeskIoOperation. The frame's own CreateVeskIoOperation makes no
// difference between types; the network object reads the type as the address family of the operation.
inline constexpr uint32_t OP_TYPE_DEFAULT = 0;                                   // the default family
inline constexpr uint32_t OP_TYPE_NO_FAMILY = static_cast<uint32_t>(-1);         // the address stays unset
inline constexpr uint32_t OP_TYPE_INET = static_cast<uint32_t>(VESK_AF_INET);    // IPv4
inline constexpr uint32_t OP_TYPE_INET6 = static_cast<uint32_t>(VESK_AF_INET6);  // IPv6
// Create flags of an operation (bits).
inline constexpr uint32_t OP_FLAG_CALLER_STEPS = 1;  // device steps run on the calling thread
inline constexpr uint32_t OP_FLAG_ONE_SHOT = 2;      // closed after its first delivery, never cached

// IVeskDnsResolver::Commit's param. The socket plug-in's resolver takes the family to resolve for; the DNS
// plug-in takes how many servers to ask.
inline constexpr uint32_t COMMIT_OPERATION_FAMILY = 0;  // the family of the operation's address record
inline constexpr uint32_t COMMIT_INET = static_cast<uint32_t>(VESK_AF_INET);
inline constexpr uint32_t COMMIT_INET6 = static_cast<uint32_t>(VESK_AF_INET6);
inline constexpr uint32_t COMMIT_FIRST_SERVER = 0;
inline constexpr uint32_t COMMIT_EVERY_SERVER = 1;

// Step kinds of IThread::Post with message 0 (the low byte of lparam1).
inline constexpr uint8_t STEP_EXECUTE = 0;  // MSG_EXECUTE with the thread's pParam1
inline constexpr uint8_t STEP_DEVICE = 2;   // a plain device step: MSG_IOSTART, then the device's result
inline constexpr uint8_t STEP_HANDLE_WAIT_BIT = 0x10;  // every kind with this bit but 18 waits on a handle
inline constexpr uint8_t STEP_WAIT = 16;               // a handle wait told with MSG_STATE when it is closed
inline constexpr uint8_t STEP_WAIT_QUIET = 17;         // a handle wait closed without a message
inline constexpr uint8_t STEP_DEVICE_WAIT = 18;        // a device step that then waits on its request's event
inline constexpr uint8_t STEP_FILE = 32;        // a device step that carries and advances a file position
inline constexpr uint8_t STEP_FILE_BIT = 0x20;  // every kind with this bit gets the APC engine's I/O routine
inline constexpr uint8_t STEP_ROUTINE = 64;     // a device step given the APC engine's completion routine
inline constexpr uint8_t STEP_TRANSMIT = 65;    // 'A': transmits a file (entries without a pointer)
inline constexpr uint8_t STEP_REPEAT = 66;      // 'B': repeated while the address buffer's counter is above 0
inline constexpr uint8_t STEP_ROUTINE_BOTH = 67;  // 'C': a completion routine on both engines
