// Pins every number that crosses the interfaces by name: messages, action codes, engine selectors, holder
// indices, socket values, operation types and flags, Commit modes and step kinds. Each module compiles these
// names into itself; a changed value would make two modules disagree without any build failing.

// System headers first: their socket macros must leave the contract's names alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <set>
#include <string>
#include <type_traits>

#include "tavrin/core.h"
#include "tavrin/tavrin.h"
#include "tavrin/wrackle.h"

namespace {

struct Row {
    const char* name;
    int64_t value;     // the compiled constant
    int64_t expected;  // the contract's number
};

#define ROW(name, expected) \
    Row { #name, static_cast < int64_t>(name), static_cast < int64_t>(expected) }

const Row kRows[] = {
    // Messages and action codes.
    ROW(MSG_IOSTART, 0),
    ROW(MSG_TIMER, 5),
    ROW(MSG_STATE, 6),
    ROW(MSG_REQUEST, 7),
    ROW(MSG_IOCOMPLETE, 8),
    ROW(MSG_EXECUTE, 10000),
    ROW(IO_READ, 0),
    ROW(IO_WRITE, 1),
    ROW(IO_TRANSMIT, 2),
    ROW(IO_ACCEPT, 16),
    ROW(IO_CONNECT, 17),
    ROW(IO_BIND, 18),
    ROW(IO_RESOLVE, 19),
    // Engine selectors: 32-bit values, -2 and -1 as unsigned.
    ROW(ENGINE_FROM_SETTING, 0),
    ROW(ENGINE_COMPLETION_PORT, 0xFFFFFFFEu),
    ROW(ENGINE_APC, 0xFFFFFFFFu),
    ROW(ENGINE_APC_MESSAGES, 2),
    // Holder indices.
    ROW(HOLDER_OP_LINKED, 0),
    ROW(HOLDER_OP_OBJECT, 0),
    ROW(HOLDER_OP_ADDRESS, 1),
    ROW(HOLDER_OP_DEVICE, 2),
    ROW(HOLDER_OP_SINK, 3),
    ROW(HOLDER_OP_FRAME, 4),
    ROW(HOLDER_FRAME_MEMORY_POOL, 0),
    ROW(HOLDER_BRIDGE_SOURCE, 0),
    ROW(HOLDER_BRIDGE_TARGET, 1),
    ROW(HOLDER_BRIDGE_READ, 2),
    ROW(HOLDER_BRIDGE_WRITE, 3),
    ROW(HOLDER_READ_CONTROLLER, 0),
    ROW(HOLDER_WRITE_CONTROLLER, 1),
    ROW(HOLDER_READ_LIMITER, 2),
    ROW(HOLDER_WRITE_LIMITER, 3),
    ROW(HOLDER_FRAME, 4),
    ROW(HOLDER_SELF, 5),
    ROW(HOLDER_FACTORY, 6),
    ROW(HOLDER_THREAD, 7),
    ROW(HOLDER_RESOLVER, 8),
    ROW(HOLDER_LINK_MANAGER, 9),
    ROW(HOLDER_RESOLVER_PLUGIN, 0),
    ROW(HOLDER_RESOLVER_ZONE, 1),
    ROW(HOLDER_SPEED_OWN, 0),
    ROW(HOLDER_SPEED_SHARED, 1),
    ROW(SPEED_SINGLE, 0),
    ROW(SPEED_PAIR, 1),
    // Socket values keep the interfaces' numbers, not the system's (AF_INET6 is 10 on Linux).
    ROW(VESK_AF_UNSPEC, 0),
    ROW(VESK_AF_INET, 2),
    ROW(VESK_AF_IPX, 6),
    ROW(VESK_AF_INET6, 23),
    ROW(VESK_SOCK_STREAM, 1),
    ROW(VESK_SOCK_DGRAM, 2),
    ROW(VESK_SOCK_RAW, 3),
    ROW(VESK_IPPROTO_ICMP, 1),
    ROW(VESK_IPPROTO_TCP, 6),
    ROW(VESK_IPPROTO_UDP, 17),
    ROW(VESK_SOL_DEVICE, -1),
    ROW(VESK_TCP_NODELAY, 1),
    ROW(VESK_DEVICE_WRITE_HOLD, 0),
    ROW(VESK_DEVICE_BLOCK_SIZE, 1),
    ROW(RAW_SOCKET_PLAIN, 0),
    ROW(RAW_SOCKET_ICMP, 1),
    // Operation types, create flags and Commit modes.
    ROW(OP_TYPE_DEFAULT, 0),
    ROW(OP_TYPE_NO_FAMILY, 0xFFFFFFFFu),
    ROW(OP_TYPE_INET, 2),
    ROW(OP_TYPE_INET6, 23),
    ROW(OP_FLAG_CALLER_STEPS, 1),
    ROW(OP_FLAG_ONE_SHOT, 2),
    ROW(COMMIT_OPERATION_FAMILY, 0),
    ROW(COMMIT_INET, 2),
    ROW(COMMIT_INET6, 23),
    ROW(COMMIT_FIRST_SERVER, 0),
    ROW(COMMIT_EVERY_SERVER, 1),
    // Step kinds.
    ROW(STEP_EXECUTE, 0),
    ROW(STEP_DEVICE, 2),
    ROW(STEP_HANDLE_WAIT_BIT, 0x10),
    ROW(STEP_WAIT, 16),
    ROW(STEP_WAIT_QUIET, 17),
    ROW(STEP_DEVICE_WAIT, 18),
    ROW(STEP_FILE, 32),
    ROW(STEP_FILE_BIT, 0x20),
    ROW(STEP_ROUTINE, 64),
    ROW(STEP_TRANSMIT, 'A'),
    ROW(STEP_REPEAT, 'B'),
    ROW(STEP_ROUTINE_BOTH, 'C'),
    // Crash report kinds (the record's kind field) and dump types.
    ROW(WRACKLE_KIND_FILTER, 0),
    ROW(WRACKLE_KIND_INVALID_PARAMETER, 1),
    ROW(WRACKLE_KIND_TERMINATE, 3),
    ROW(WRACKLE_KIND_UNEXPECTED, 4),
    ROW(WRACKLE_KIND_PURE_CALL, 5),
    ROW(WRACKLE_KIND_NEW, 6),
    ROW(WRACKLE_KIND_SIGABRT, 7),
    ROW(WRACKLE_KIND_SIGFPE, 8),
    ROW(WRACKLE_KIND_SIGILL, 9),
    ROW(WRACKLE_KIND_SIGINT, 10),
    ROW(WRACKLE_KIND_SIGSEGV, 11),
    ROW(WRACKLE_KIND_SIGTERM, 12),
    ROW(WRACKLE_DUMP_NORMAL, 0),
    ROW(WRACKLE_DUMP_FULL_MEMORY, 2),
};

#undef ROW

TEST(WireValues, EveryNamedValueIsTheContractsNumber) {
    std::set<std::string> names;
    for (const Row& row : kRows) {
        EXPECT_EQ(row.value, row.expected) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
    }
}

// The widths a value is passed with: engine selectors, holder indices, operation types and Commit modes as
// uint32, socket values as int32 (Open's arguments), step kinds as the low byte of lparam1.
TEST(WireValues, EachGroupHasTheWidthOfItsArgument) {
    static_assert(std::is_same_v<decltype(ENGINE_COMPLETION_PORT), const uint32_t>);
    static_assert(std::is_same_v<decltype(HOLDER_THREAD), const uint32_t>);
    static_assert(std::is_same_v<decltype(OP_TYPE_NO_FAMILY), const uint32_t>);
    static_assert(std::is_same_v<decltype(COMMIT_INET), const uint32_t>);
    static_assert(std::is_same_v<decltype(VESK_AF_INET6), const int32_t>);
    static_assert(std::is_same_v<decltype(VESK_SOL_DEVICE), const int32_t>);
    static_assert(std::is_same_v<decltype(STEP_ROUTINE_BOTH), const uint8_t>);
    // A handle wait is every kind with bit 4 but the device step that waits afterwards.
    EXPECT_NE(STEP_WAIT & STEP_HANDLE_WAIT_BIT, 0);
    EXPECT_NE(STEP_WAIT_QUIET & STEP_HANDLE_WAIT_BIT, 0);
    EXPECT_NE(STEP_DEVICE_WAIT & STEP_HANDLE_WAIT_BIT, 0);
    EXPECT_EQ(STEP_FILE & STEP_HANDLE_WAIT_BIT, 0);
}

// The core's exports as hosts declare them and as a host that loads the core by name types them.
static_assert(std::is_same_v<decltype(&Initialize), InitializeProc>);
static_assert(std::is_same_v<decltype(&GetInstancesManager), GetInstancesManagerProc>);
static_assert(std::is_same_v<decltype(&Destory), DestoryProc>);
static_assert(std::is_same_v<InitializeProc, HRESULT (*)(IVeskMessageEvents*, IKeyvalSetter*)>);

}  // namespace
