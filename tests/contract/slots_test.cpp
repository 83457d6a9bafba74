// Pins the binary layout of every interface: the table slot of each operation, the widths of its result and
// arguments, and the shape of each interface. A library built against a different layout calls the wrong
// function with the wrong registers, so every row below is checked against the compiled declarations.

// System headers first: none of their macros may collide with a name of the SDK.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "tavrin/agent_interfaces.h"
#include "tavrin/ipc_interfaces.h"
#include "tavrin/net_interfaces.h"
#include "tavrin/quarn_interfaces.h"
#include "tavrin/sdk/interface_forwards.h"
#include "tavrin/sdk/interface_stubs.h"
#include "tavrin/tavrin.h"
#include "tavrin/wrackle.h"

namespace {

// Itanium C++ ABI: a pointer to a virtual member function is {1 + byte offset in the vtable,
// this-adjustment}.
struct RawMemberPointer {
    // The low bit tells the two forms apart. A virtual function stores an odd value, one more than
    // a multiple of the pointer size, while a non-virtual one stores the plain address of its
    // code, which this ABI needs to be even.
    uintptr_t ptr;
    // Bytes added to the object pointer before the call. Zero means the callee receives the very
    // pointer the caller holds, which is what a caller that indexes the table by hand relies on.
    ptrdiff_t adj;
};

// The decoded form of a member pointer. decode() fills it by position, so the order of the fields
// matters: two of them are integers that would swap without a compile error.
struct SlotInfo {
    // Check this before trusting slot. For a non-virtual function the slot is computed from a code
    // address and means nothing.
    bool is_virtual;
    ptrdiff_t adj;
    // Zero-based index from the address the object's table pointer holds. The offset-to-top and
    // type information entries lie before that address, so they are not counted and the first
    // virtual function is slot 0.
    long slot;
};

// Reads the slot out of the pointer's own bytes, so no object is needed and nothing is called.
// With 8-byte pointers, slot 27 sits at byte offset 216 and is stored as 217; the low bit marks it
// virtual, and (217 - 1) / 8 gives 27 back. It accepts a pointer to a pure virtual function too,
// because only the offset is stored, not an address.
template <class M>
SlotInfo decode(M pmf) {
    // Guards the copy below: on an ABI whose member pointers have another size, the build stops
    // here instead of reading too few or too many bytes.
    static_assert(sizeof(M) == sizeof(RawMemberPointer));
    RawMemberPointer raw;
    // Copying the bytes is the defined way to view one type as another. Reading pmf through a cast
    // pointer would break the aliasing rules and let the optimiser drop or reorder the read.
    std::memcpy(&raw, &pmf, sizeof raw);
    // The comparison and the cast are both needed: brace initialisation rejects narrowing, and the
    // unsigned word does not convert implicitly to bool or long inside braces.
    return {(raw.ptr & 1) != 0, raw.adj, static_cast<long>((raw.ptr - 1) / sizeof(void*))};
}

// "p" for pointers and references (REFIID, HANDLE), "str" for tagSTRING, else signedness and bit width.
// A `long` shows up as "i64", which no row expects.
template <class T>
std::string width() {
    // References must be tested explicitly because is_pointer_v is false for them, yet they travel
    // as an address in one register just as pointers do. A tagSTRING passed by pointer or
    // reference therefore gives "p"; only one passed by value reaches the "str" branch.
    if constexpr (std::is_pointer_v<T> || std::is_reference_v<T>) {
        return "p";
    } else if constexpr (std::is_same_v<T, tagSTRING>) {
        return "str";
    } else {
        // The condition depends on T, so it is evaluated only when this branch is chosen. Enums,
        // floating-point types, other structs and void are not integral and stop the build, which
        // means a new kind of argument needs its own branch above before it can appear in a row.
        static_assert(std::is_integral_v<T>, "unexpected argument type");
        // Two types with the same signedness and size give the same text, so this pins the width
        // and not the type's name. A uint32_t gives "u" plus 4 * 8, that is "u32".
        return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
}

// Holds what the compiler produced next to what the contract expects, so the test can walk one
// list and compare the two halves. row() fills it by position; keep the field order in step with
// its return statement.
struct Row {
    // Not copied. The table lives until the program exits, so the text must live as long; string
    // literals do.
    const char* name;
    SlotInfo actual;
    // Built at run time by row(), so it owns its text, unlike the expected signature. Comparing a
    // std::string with a C string compares the characters and not the addresses.
    std::string actual_sig;
    long slot;
    const char* sig;
};

// Only matches noexcept operations, so one that lost its noexcept fails to compile.
template <class R, class C, class... A>
Row row(const char* name, R (C::*pmf)(A...) noexcept, long slot, const char* sig) {
    // The comma fold runs from left to right, so the text keeps the declared argument order. Each
    // argument puts a comma before itself: for (uint32_t, IUnknown**) the string grows to
    // ",u32,p".
    std::string args;
    ((args += "," + width<A>()), ...);
    // Drops the leading comma, turning ",u32,p" into "u32,p". An operation without arguments
    // leaves the string empty, and its signature becomes for example "u32()".
    if (!args.empty()) args.erase(0, 1);
    // All the template arguments come from the pointer itself: R, C and A are deduced, so the
    // signature cannot drift from the declaration. Deduction also fails for a const-qualified
    // operation, which has a different pointer type.
    return {name, decode(pmf), width<R>() + "(" + args + ")", slot, sig};
}

// One row per operation: slot and "result(arguments)" widths. IUnknown's operations appear once.
const std::vector<Row>& rows() {
    // Built on the first call and kept, so the returned reference stays valid. Numbering continues
    // from the base interface: IUnknown takes 0 to 2, so IObjectHolder starts at 3 and ends at 4,
    // ITavrin starts at 5, and IVeskIoDevice runs from 5 to 13, which puts IVeskRawSocket::Open at
    // 14. Inserting an operation into a base therefore shifts the numbers of what is declared
    // after it and of the interfaces derived from it.
    static const std::vector<Row> table = {
        row("IUnknown::QueryInterface", &IUnknown::QueryInterface, 0, "i32(p,p)"),
        row("IUnknown::AddRef", &IUnknown::AddRef, 1, "u32()"),
        row("IUnknown::Release", &IUnknown::Release, 2, "u32()"),
        row("IVeskMessageEvents::OnMessage", &IVeskMessageEvents::OnMessage, 3, "i32(u32,u64,u64,p)"),
        row("IVeskMessageObject::Register", &IVeskMessageObject::Register, 3, "i32(p,str)"),
        row("IVeskMessageObject::Unregister", &IVeskMessageObject::Unregister, 4, "i32(p)"),
        row("IVeskMessageObject::Notify", &IVeskMessageObject::Notify, 5, "i32(str,u32,u64,u64,p)"),
        row("InstancesManager::NewInstance", &InstancesManager::NewInstance, 6, "i32(p,u64,p,p)"),
        row("InstancesManager::GetInstance", &InstancesManager::GetInstance, 7, "i32(str,p,p)"),
        row("InstancesManager::SetInstance", &InstancesManager::SetInstance, 8, "i32(str,p)"),
        row("InstancesManager::Verify", &InstancesManager::Verify, 9, "i32(str)"),
        row("ITavrinPlugin::Startup", &ITavrinPlugin::Startup, 3, "i32(p,p,p)"),
        row("ITavrinPlugin::Shutdown", &ITavrinPlugin::Shutdown, 4, "i32()"),
        row("IObjectHolder::Get", &IObjectHolder::Get, 3, "i32(u32,u32,p,p)"),
        row("IObjectHolder::Set", &IObjectHolder::Set, 4, "i32(u32,u32,p)"),
        row("IThread::SetPriority", &IThread::SetPriority, 3, "i32(i32)"),
        row("IThread::Post", &IThread::Post, 4, "i32(p,p,u32,u64,u64,p)"),
        row("ITavrinThread::IsCurrentThread", &ITavrinThread::IsCurrentThread, 5, "i32(u32)"),
        row("ITavrinThread::Dispatch", &ITavrinThread::Dispatch, 6, "i32(p,p,u32,u64,u64,p)"),
        row("ITavrinThread::SendVeskIoOperation", &ITavrinThread::SendVeskIoOperation, 7, "i32(p)"),
        row("ITavrinThread::PostVeskIoOperation", &ITavrinThread::PostVeskIoOperation, 8, "i32(p)"),
        row("ITavrinThread::BindVeskIoOperation", &ITavrinThread::BindVeskIoOperation, 9, "i32(p,p,u32,i32)"),
        row("ITavrinThread::CreateTavrin", &ITavrinThread::CreateTavrin, 10, "i32(p,u32,p)"),
        row("ITavrinThread::CreateVeskIoBridge", &ITavrinThread::CreateVeskIoBridge, 11, "i32(p,p,u32,p)"),
        row("ITavrinThreadFactory::GetCurrentThread", &ITavrinThreadFactory::GetCurrentThread, 3, "i32(p)"),
        row("ITavrinThreadFactory::CreateTavrinThread", &ITavrinThreadFactory::CreateTavrinThread, 4,
            "i32(p,p,u32,p,p)"),
        row("IThreadMessagePump::WaitMessage", &IThreadMessagePump::WaitMessage, 3, "i32(u64,u64)"),
        row("IThreadMessagePump::PumpMessage", &IThreadMessagePump::PumpMessage, 4, "i32(p)"),
        row("IThreadMessagePump::IsRunning", &IThreadMessagePump::IsRunning, 5, "i32()"),
        row("Iocp::AssociateHandle", &Iocp::AssociateHandle, 3, "i32(p,u64,p)"),
        row("ITavrin::SendMessage", &ITavrin::SendMessage, 5, "i32(u32,u64,u64,p)"),
        row("ITavrin::PostMessage", &ITavrin::PostMessage, 6, "i32(u32,u64,u64,p)"),
        row("ITavrin::CreateTimer", &ITavrin::CreateTimer, 7, "i32(u64,u64,u32,u32)"),
        row("ITavrin::DeleteTimer", &ITavrin::DeleteTimer, 8, "i32(u64)"),
        row("ITavrin::CreateVeskIoOperation", &ITavrin::CreateVeskIoOperation, 9, "i32(u32,u32,p)"),
        row("ITavrin::CancelVeskIoOperation", &ITavrin::CancelVeskIoOperation, 10, "i32(p)"),
        row("ITavrin::Cancel", &ITavrin::Cancel, 11, "i32(u32)"),
        row("ITavrin::Add", &ITavrin::Add, 12, "i32(p,u32)"),
        row("ITavrin::Pop", &ITavrin::Pop, 13, "i32(u32,p)"),
        row("ITavrin::Shutdown", &ITavrin::Shutdown, 14, "i32()"),
        row("IVeskIoOperation::GetOwnerThread", &IVeskIoOperation::GetOwnerThread, 5, "i32(p)"),
        row("IVeskIoOperation::IsPending", &IVeskIoOperation::IsPending, 6, "i32()"),
        row("IVeskIoOperation::AllocIoBuffer", &IVeskIoOperation::AllocIoBuffer, 7,
            "i32(u32,p,u32,u32,u32,p)"),
        row("IVeskIoOperation::GetIoBufferObject", &IVeskIoOperation::GetIoBufferObject, 8, "i32(u32,p,p)"),
        row("IVeskIoOperation::SetIoBufferObject", &IVeskIoOperation::SetIoBufferObject, 9, "i32(u32,p)"),
        row("IVeskIoOperation::GetIoParams", &IVeskIoOperation::GetIoParams, 10, "i32(u32,p)"),
        row("IVeskIoOperation::GetOpParams", &IVeskIoOperation::GetOpParams, 11, "i32(p,p,p)"),
        row("IVeskIoOperation::SetOpParams", &IVeskIoOperation::SetOpParams, 12, "i32(u32,p,u64)"),
        row("IVeskIoOperation::SetOpParam1", &IVeskIoOperation::SetOpParam1, 13, "i32(u64)"),
        row("IVeskIoOperation::GetIoBufferSize", &IVeskIoOperation::GetIoBufferSize, 14, "i32(p,p)"),
        row("IVeskIoOperation::SetIoBufferSize", &IVeskIoOperation::SetIoBufferSize, 15, "i32(u32)"),
        row("IVeskIoOperation::SetIoBuffer", &IVeskIoOperation::SetIoBuffer, 16, "i32(u32,u32,u32)"),
        row("IVeskIoOperation::ResetIoBuffers", &IVeskIoOperation::ResetIoBuffers, 17, "i32(u32,p)"),
        row("IVeskIoOperation::SetIoBuffers", &IVeskIoOperation::SetIoBuffers, 18, "i32(p,u32,u32)"),
        row("IVeskIoOperation::AddIoBuffers", &IVeskIoOperation::AddIoBuffers, 19, "i32(p,u32,u32)"),
        row("IVeskIoOperation::WriteIoBuffers", &IVeskIoOperation::WriteIoBuffers, 20, "i32(p,p,p,p)"),
        row("IVeskIoOperation::WriteTo", &IVeskIoOperation::WriteTo, 21, "i32(u32,p,p,p,p)"),
        row("IVeskIoOperation::GetCompletedResult", &IVeskIoOperation::GetCompletedResult, 22, "i32(p,p,p)"),
        row("IVeskIoOperation::SetCompletedResult", &IVeskIoOperation::SetCompletedResult, 23, "i32(u32)"),
        row("IVeskIoOperation::SetTransferred", &IVeskIoOperation::SetTransferred, 24, "i32(u32)"),
        row("IVeskIoOperation::Advance", &IVeskIoOperation::Advance, 25, "i32(u32)"),
        row("IVeskIoOperation::GetCompletedObject", &IVeskIoOperation::GetCompletedObject, 26,
            "i32(u32,p,p)"),
        row("IVeskIoOperation::SetCompletedObject", &IVeskIoOperation::SetCompletedObject, 27, "i32(p)"),
        row("IVeskIoOperationFactory::CreateVeskIoOperation", &IVeskIoOperationFactory::CreateVeskIoOperation,
            3, "i32(p,u32,u32,p,p)"),
        row("IVeskIoResult::GetOverlappedResult", &IVeskIoResult::GetOverlappedResult, 3, "i32(u32,p,p)"),
        row("IVeskIoBridge::Invoke", &IVeskIoBridge::Invoke, 5, "i32(u64,p)"),
        row("IVeskIoBridge::Close", &IVeskIoBridge::Close, 6, "i32(u32)"),
        row("IBuffer::GetHandle", &IBuffer::GetHandle, 3, "i32(p,p)"),
        row("IBuffer::Attach", &IBuffer::Attach, 4, "i32(p,u32)"),
        row("IBuffer::Write", &IBuffer::Write, 5, "i32(p,u32,u32,u32)"),
        row("IBuffer::GetData", &IBuffer::GetData, 6, "i32(p,p)"),
        row("IBuffer::GetOffset", &IBuffer::GetOffset, 7, "i32(p)"),
        row("IBuffer::SetOffset", &IBuffer::SetOffset, 8, "i32(u32)"),
        row("IBuffer::AddOffset", &IBuffer::AddOffset, 9, "i32(i32)"),
        row("IBuffer::GetObject", &IBuffer::GetObject, 10, "i32(u32,p)"),
        row("IBuffer::SetObject", &IBuffer::SetObject, 11, "i32(u32,p)"),
        row("IBuffer::ClearObjects", &IBuffer::ClearObjects, 12, "i32()"),
        row("IMemoryPool::SetMaxMemSize", &IMemoryPool::SetMaxMemSize, 4, "i32(u32,u32,u64)"),
        row("IMemoryPool::CreateBuffer", &IMemoryPool::CreateBuffer, 5, "i32(p)"),
        row("ISpeedController::Acquire", &ISpeedController::Acquire, 5, "i32(u32,p)"),
        row("ISpeedController::Update", &ISpeedController::Update, 6, "i32(u32)"),
        row("ISpeedController::GetSpeed", &ISpeedController::GetSpeed, 7, "i32(p,p)"),
        row("ISpeedController::Reset", &ISpeedController::Reset, 8, "i32()"),
        row("ISpeedController::GetLimit", &ISpeedController::GetLimit, 9, "i32(u32,p)"),
        row("ISpeedController::SetLimit", &ISpeedController::SetLimit, 10, "i32(u32)"),
        row("IOsTime::GetSystemTime", &IOsTime::GetSystemTime, 3, "i32(p)"),
        row("IOsTime::GetCounter", &IOsTime::GetCounter, 4, "i32(p)"),
        row("IOsCommand::Execute", &IOsCommand::Execute, 3, "i32(p,str,p,u32,p,p)"),
        row("IDataTransmit::Transmit", &IDataTransmit::Transmit, 3, "i32(p,p,u64)"),
        row("IDataRwInvoke::Read", &IDataRwInvoke::Read, 3, "i32(p)"),
        row("IDataRwInvoke::Write", &IDataRwInvoke::Write, 4, "i32(p,u64)"),
        row("IDllOpContext::GetProcTable", &IDllOpContext::GetProcTable, 3, "i32(u32,p)"),
        row("IVeskLogger::IsEnabled", &IVeskLogger::IsEnabled, 3, "i32(u32)"),
        row("IVeskLogger::Write", &IVeskLogger::Write, 4, "i32(u32,str,u32,str)"),
        row("IVeskLogger::WriteEx", &IVeskLogger::WriteEx, 5, "i32(u32,str,str)"),
        row("IVeskLoggerFactory::SetLevel", &IVeskLoggerFactory::SetLevel, 3, "i32(str,i32)"),
        row("IVeskLoggerFactory::SetTransmit", &IVeskLoggerFactory::SetTransmit, 4, "i32(p)"),
        row("IVeskLoggerFactory::CreateLogger", &IVeskLoggerFactory::CreateLogger, 5, "i32(str,str,p)"),
        row("IStringSetter::Get", &IStringSetter::Get, 3, "i32(p)"),
        row("IStringSetter::Set", &IStringSetter::Set, 4, "i32(str)"),
        row("IStringsStack::Pop", &IStringsStack::Pop, 5, "i32(p)"),
        row("IStringsStack::Add", &IStringsStack::Add, 6, "i32(str)"),
        row("IKeyvalSetter::Get", &IKeyvalSetter::Get, 3, "i32(str,u32,u32,p)"),
        row("IKeyvalSetter::Set", &IKeyvalSetter::Set, 4, "i32(str,u32,str)"),
        row("IKeyvalSetter::Remove", &IKeyvalSetter::Remove, 5, "i32(str,u32)"),
        row("IKeyvalSetter::Count", &IKeyvalSetter::Count, 6, "i32(str,p)"),
        row("IKeyvalSetter::Serialize", &IKeyvalSetter::Serialize, 7, "i32(str,str,p)"),
        row("IKeyvalSetter::Export", &IKeyvalSetter::Export, 8, "i32(p)"),
        row("IConsole::AllocWindow", &IConsole::AllocWindow, 6, "i32(p,str,u32,p)"),
        row("IConsole::Print", &IConsole::Print, 7, "i32(p,p,u64)"),
        row("IVeskIoObject::Close", &IVeskIoObject::Close, 3, "i32(u32)"),
        row("IVeskIoDevice::IsOpened", &IVeskIoDevice::IsOpened, 5, "i32(p)"),
        row("IVeskIoDevice::GetBlockSize", &IVeskIoDevice::GetBlockSize, 6, "i32(p)"),
        row("IVeskIoDevice::GetHandle", &IVeskIoDevice::GetHandle, 7, "i32(u32,p)"),
        row("IVeskIoDevice::Read", &IVeskIoDevice::Read, 8, "i32(p)"),
        row("IVeskIoDevice::Write", &IVeskIoDevice::Write, 9, "i32(p,u64)"),
        row("IVeskIoDevice::Close", &IVeskIoDevice::Close, 10, "i32(u32)"),
        row("IVeskIoDevice::Attach", &IVeskIoDevice::Attach, 11, "i32(p,u32,u32,p,p,p)"),
        row("IVeskIoDevice::Detach", &IVeskIoDevice::Detach, 12, "i32(u32)"),
        row("IVeskIoDevice::Clone", &IVeskIoDevice::Clone, 13, "i32(p,p,p)"),
        row("IVeskRawDevice::Open", &IVeskRawDevice::Open, 14, "i32(p,str,u32,u32,p,u32,u32)"),
        row("IVeskFile::GetFileSize", &IVeskFile::GetFileSize, 15, "i32(p)"),
        row("IVeskFile::SetFileSize", &IVeskFile::SetFileSize, 16, "i32(u64,p)"),
        row("IVeskFile::FlushBuffer", &IVeskFile::FlushBuffer, 17, "i32(p)"),
        row("IVeskFileIoOperation::GetPosition", &IVeskFileIoOperation::GetPosition, 28, "i32(p)"),
        row("IVeskFileIoOperation::SetPosition", &IVeskFileIoOperation::SetPosition, 29, "i32(u64)"),
        row("IVeskFileSystem::CreateVeskRawDevice", &IVeskFileSystem::CreateVeskRawDevice, 4, "i32(p)"),
        row("IVeskFileSystem::CreateVeskFile", &IVeskFileSystem::CreateVeskFile, 5, "i32(p)"),
        row("IVeskFileSystem::CreateVeskFileWatcher", &IVeskFileSystem::CreateVeskFileWatcher, 6,
            "i32(p,str,u32,u32,p)"),
        row("IVeskFileWatcher::Commit", &IVeskFileWatcher::Commit, 3, "i32(p,u32)"),
        row("IVeskRawSocket::Open", &IVeskRawSocket::Open, 14, "i32(p,i32,i32,i32)"),
        row("IVeskRawSocket::GetSockAddress", &IVeskRawSocket::GetSockAddress, 15, "i32(p,p,p,p)"),
        row("IVeskRawSocket::GetSockOpt", &IVeskRawSocket::GetSockOpt, 16, "i32(u32,i32,i32,p)"),
        row("IVeskRawSocket::SetSockOpt", &IVeskRawSocket::SetSockOpt, 17, "i32(u32,i32,i32,p)"),
        row("IVeskTcpSocket::Connect", &IVeskTcpSocket::Connect, 18, "i32(str,u32,u32,p,i32)"),
        row("IVeskTcpSocketListener::Bind", &IVeskTcpSocketListener::Bind, 18, "i32(str,u32,u32,p)"),
        row("IVeskTcpSocketListener::Accept", &IVeskTcpSocketListener::Accept, 19, "i32(p)"),
        row("IVeskUdpSocket::Bind", &IVeskUdpSocket::Bind, 18, "i32(str,u32,u32,p)"),
        row("IVeskGrpSocket::Open", &IVeskGrpSocket::Open, 3, "i32(p,i32,i32,i32,u32,u32)"),
        row("IVeskGrpSocket::Add", &IVeskGrpSocket::Add, 4, "i32(str,str)"),
        row("IVeskGrpSocket::Pop", &IVeskGrpSocket::Pop, 5, "i32(str,str)"),
        row("IVeskProxySocket::SetProxyContext", &IVeskProxySocket::SetProxyContext, 18,
            "i32(str,u32,str,p)"),
        row("ISsl::SetCryptContext", &ISsl::SetCryptContext, 18, "i32(str,p,str,str)"),
        row("ISsl::VerifyPeerCertificate", &ISsl::VerifyPeerCertificate, 19, "i32(p,u32)"),
        row("IVeskNetIoOperation::GetPeerAddress", &IVeskNetIoOperation::GetPeerAddress, 28, "i32(p,p,p,p)"),
        row("IVeskNetIoOperation::SetPeerAddress", &IVeskNetIoOperation::SetPeerAddress, 29,
            "i32(u32,str,p,u32,u32)"),
        row("IVeskNetIoOperation::GetHost", &IVeskNetIoOperation::GetHost, 30, "i32(p)"),
        row("IVeskNetIoOperation::SetHost", &IVeskNetIoOperation::SetHost, 31, "i32(str,u32)"),
        row("IVeskNetIoOperation::GetPort", &IVeskNetIoOperation::GetPort, 32, "i32(p)"),
        row("IVeskNetIoOperation::SetPort", &IVeskNetIoOperation::SetPort, 33, "i32(u32)"),
        row("IVeskDnsResolver::SetDnsServer", &IVeskDnsResolver::SetDnsServer, 3, "i32(str,p,u32)"),
        row("IVeskDnsResolver::Commit", &IVeskDnsResolver::Commit, 4, "i32(p,u32)"),
        row("IVeskIpcChannel::CreateVeskNamedPipe", &IVeskIpcChannel::CreateVeskNamedPipe, 4, "i32(p)"),
        row("IVeskIpcChannel::CreateVeskIpcDevice", &IVeskIpcChannel::CreateVeskIpcDevice, 5, "i32(p)"),
        row("IVeskIpcChannel::CreateVeskIpcDeviceListener", &IVeskIpcChannel::CreateVeskIpcDeviceListener, 6,
            "i32(str,p)"),
        row("IVeskNamedPipe::Open", &IVeskNamedPipe::Open, 14, "i32(p,str,u32,u32,u32,u32,u32,u32,p)"),
        row("IVeskNamedPipe::Accept", &IVeskNamedPipe::Accept, 15, "i32(p)"),
        row("IVeskIpcDevice::Connect", &IVeskIpcDevice::Connect, 14, "i32(p,str,u32,p,u32)"),
        row("IVeskIpcDeviceListener::Open", &IVeskIpcDeviceListener::Open, 14, "i32(p,str)"),
        row("IVeskIpcDeviceListener::Accept", &IVeskIpcDeviceListener::Accept, 15, "i32(p)"),
        row("IVeskIpcIoOperation::GetPeerAddress", &IVeskIpcIoOperation::GetPeerAddress, 28, "i32(p,p)"),
        row("IVeskIpcIoOperation::SetPeerAddress", &IVeskIpcIoOperation::SetPeerAddress, 29, "i32(str,u32)"),
        row("IWrackle::SetupThreadExceptTrapper", &IWrackle::SetupThreadExceptTrapper, 3, "i32()"),
        row("IWrackle::DumpStack", &IWrackle::DumpStack, 4, "i32(p,p)"),
        row("IWrackle::Write", &IWrackle::Write, 5, "i32(p,p,u32)"),
        row("IVeskTcplinkManager::GetCount", &IVeskTcplinkManager::GetCount, 3, "i32(p)"),
        row("IVeskTcplinkManager::SetLimit", &IVeskTcplinkManager::SetLimit, 4, "i32(i32)"),
        row("IVeskNetwork::CreateVeskDnsResolver", &IVeskNetwork::CreateVeskDnsResolver, 4,
            "i32(str,p,str,p,p)"),
        row("IVeskNetwork::CreateVeskRawSocket", &IVeskNetwork::CreateVeskRawSocket, 5, "i32(u32,p)"),
        row("IVeskNetwork::CreateVeskUdpSocket", &IVeskNetwork::CreateVeskUdpSocket, 6, "i32(p)"),
        row("IVeskNetwork::CreateVeskTcpSocket", &IVeskNetwork::CreateVeskTcpSocket, 7, "i32(p)"),
        row("IVeskNetwork::CreateVeskTcpSocketListener", &IVeskNetwork::CreateVeskTcpSocketListener, 8,
            "i32(str,p)"),
        row("IVeskNetwork::CreateVeskPtlSocket", &IVeskNetwork::CreateVeskPtlSocket, 9, "i32(str,p,str,p)"),
        row("IVeskNetwork::CreateAppService", &IVeskNetwork::CreateAppService, 10, "i32(str,p,str,p,p)"),
        row("IVeskNetwork::EnumLocalAdapter", &IVeskNetwork::EnumLocalAdapter, 11, "i32(u32,u32,p)"),
        row("IQuarn::Invoke", &IQuarn::Invoke, 3, "i32(u32)"),
        row("IQuarn::CreateVeskQuarnSocketLayer", &IQuarn::CreateVeskQuarnSocketLayer, 4, "i32(str,p,str,p)"),
        row("IQuarn::GetObject", &IQuarn::GetObject, 5, "i32(u32,u32,p,p)"),
        row("IQuarn::SetObject", &IQuarn::SetObject, 6, "i32(u32,u32,p)"),
        row("IVeskQuarnSocketListener::CreateVeskTcpSocket", &IVeskQuarnSocketListener::CreateVeskTcpSocket,
            4, "i32(str,p)"),
        row("IVeskQuarnSocketListener::Accept", &IVeskQuarnSocketListener::Accept, 5, "i32(p)"),
        row("INet::Request", &INet::Request, 18, "i32(str,str,p,p)"),
        row("IHttpTxTunnel::SetTunnelMode", &IHttpTxTunnel::SetTunnelMode, 3, "i32(u32)"),
        row("INetmsg::GetStartLine", &INetmsg::GetStartLine, 9, "i32(p,p,p)"),
        row("INetmsg::SetStartLine", &INetmsg::SetStartLine, 10, "i32(str,str,str)"),
        row("IVeskNetAgent::OnMessage", &IVeskNetAgent::OnMessage, 3, "i32(u32,u64,u64,p)"),
        row("IVeskNetAgent::Connect", &IVeskNetAgent::Connect, 4, "i32(p,str,p,u32)"),
    };
    return table;
}

// Checks where each listed operation sits, but it cannot see an operation appended after the last
// listed one, since no earlier slot would move. The slot counts in the shape test below cover that
// case. The checks are EXPECT and not ASSERT, so one run reports every row that is off, which
// shows whether a single entry or a whole tail has shifted.
TEST(Slots, EveryOperationSitsInItsSlotWithItsWidths) {
    const auto& table = rows();
    // Catches a row dropped by accident, which would otherwise just stop being tested. Change this
    // number together with the table.
    EXPECT_EQ(table.size(), 187u);
    // Works on the label text only. Together with the count it stops a copied row with an
    // unchanged label from standing in for a missing one.
    std::set<std::string> names;
    for (const Row& r : table) {
        // Adds the row's name to any failure below; without it, a message would show only two
        // numbers.
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(names.insert(r.name).second) << "listed twice";
        // Has to hold for the slot comparison to mean anything, because a function that lost its
        // virtual keyword decodes to a number derived from its address.
        EXPECT_TRUE(r.actual.is_virtual);
        // A nonzero value would mean the operation is reached through a part of the object other
        // than its start, so a caller using the interface pointer unchanged would pass the wrong
        // object address.
        EXPECT_EQ(r.actual.adj, 0);
        EXPECT_EQ(r.actual.slot, r.slot);
        // Compares result and argument widths in order. Swapping a u32 with a u64 argument keeps
        // the slot but fails here, while swapping two pointers of different types does not, as
        // both read "p".
        EXPECT_EQ(r.actual_sig, r.sig);
    }
}

// Spells out a few slots directly with decode(), independent of the table and of row(). Each can
// be worked out by hand: IVeskRawSocket ends at slot 17, so the first operation IVeskTcpSocket
// adds is 18.
TEST(Slots, ExamplesFromTheContract) {
    EXPECT_EQ(decode(&IVeskIoOperation::SetCompletedObject).slot, 27);
    EXPECT_EQ(decode(&IVeskNetIoOperation::SetPort).slot, 33);
    EXPECT_EQ(decode(&IVeskTcpSocket::Connect).slot, 18);
    EXPECT_EQ(decode(&ITavrin::SendMessage).slot, 5);
    // Names a base operation through the derived interface.
    EXPECT_EQ(decode(&ITavrin::Get).slot, 3);
}

// A marker appended by a derived class lands right after the last slot of T, so its slot is T's slot count:
// an undeclared operation or a virtual destructor at the end would move it.
template <class T>
struct Tail : T {
    // Must be a name that no T declares. If T had a virtual function with this name and signature,
    // the marker would override it and report that old slot instead of a new one. Being pure, it
    // needs no body, and Tail is never created as an object; only the marker's member pointer is
    // used.
    virtual void tail_marker() noexcept = 0;
};

// One interface's measured properties beside its expected slot count. shape() fills the fields by
// position, so neighbouring fields of the same type must keep their order there and here.
struct Shape {
    const char* name;
    bool is_abstract;
    // Expected to be false. In this ABI a virtual destructor takes two table entries, one that
    // destroys the object and one that also frees it, so adding one would shift whatever is
    // declared after it by two.
    bool has_virtual_destructor;
    // True for indirect bases too, and for a class compared with itself, which is why IUnknown can
    // be listed with itself as its base. The slot counts, not this flag, tell a direct base from a
    // more distant one.
    bool derives_from_base;
    // Expected to be one pointer. A data member or a second base with its own table would make it
    // larger, and the second case matters because slots in another table would not move the tail
    // marker.
    size_t size;
    long slot_count;
    long expected_slot_count;
};

// Base cannot be deduced and has to be given along with T. The measuring is done on the types
// alone, so T may be abstract; it must not be final, because Tail<T> derives from it.
template <class T, class Base>
Shape shape(const char* name, long expected_slot_count) {
    return {name,
            std::is_abstract_v<T>,
            std::has_virtual_destructor_v<T>,
            std::is_base_of_v<Base, T>,
            sizeof(T),
            decode(&Tail<T>::tail_marker).slot,
            expected_slot_count};
}

// Complements the row test: the rows fix where operations start, and the counts here fix where
// each table ends. An operation appended to IVeskFile after slot 17 would leave its rows intact
// but raise its count from 18 to 19.
TEST(Slots, EveryInterfaceIsOneTablePointerWithNoExtraSlots) {
    // Each count is the base's count plus the operations added. IVeskMessageObject has 3 + 3 = 6,
    // and InstancesManager adds 4 to reach 10. IThreadPool expects 5, the same as IThread, so it
    // adds nothing; it has no entry in rows(), and its table is pinned only here.
    const Shape shapes[] = {
        shape<IUnknown, IUnknown>("IUnknown", 3),
        shape<IVeskMessageEvents, IUnknown>("IVeskMessageEvents", 4),
        shape<IVeskMessageObject, IUnknown>("IVeskMessageObject", 6),
        shape<InstancesManager, IVeskMessageObject>("InstancesManager", 10),
        shape<ITavrinPlugin, IUnknown>("ITavrinPlugin", 5),
        shape<IObjectHolder, IUnknown>("IObjectHolder", 5),
        shape<IThread, IUnknown>("IThread", 5),
        shape<ITavrinThread, IThread>("ITavrinThread", 12),
        shape<ITavrinThreadFactory, IUnknown>("ITavrinThreadFactory", 5),
        shape<IThreadMessagePump, IUnknown>("IThreadMessagePump", 6),
        shape<IThreadPool, IThread>("IThreadPool", 5),
        shape<Iocp, IUnknown>("Iocp", 4),
        shape<ITavrin, IObjectHolder>("ITavrin", 15),
        shape<IVeskIoOperation, IObjectHolder>("IVeskIoOperation", 28),
        shape<IVeskIoOperationFactory, IUnknown>("IVeskIoOperationFactory", 4),
        shape<IVeskIoResult, IUnknown>("IVeskIoResult", 4),
        shape<IVeskIoBridge, IObjectHolder>("IVeskIoBridge", 7),
        shape<IBuffer, IUnknown>("IBuffer", 13),
        shape<IMemoryPool, IVeskMessageEvents>("IMemoryPool", 6),
        shape<ISpeedController, IObjectHolder>("ISpeedController", 11),
        shape<IOsTime, IUnknown>("IOsTime", 5),
        shape<IOsCommand, IUnknown>("IOsCommand", 4),
        shape<IDataTransmit, IUnknown>("IDataTransmit", 4),
        shape<IDataRwInvoke, IUnknown>("IDataRwInvoke", 5),
        shape<IDllOpContext, IUnknown>("IDllOpContext", 4),
        shape<IVeskLogger, IUnknown>("IVeskLogger", 6),
        shape<IVeskLoggerFactory, IUnknown>("IVeskLoggerFactory", 6),
        shape<IStringSetter, IUnknown>("IStringSetter", 5),
        shape<IStringsStack, IStringSetter>("IStringsStack", 7),
        shape<IKeyvalSetter, IUnknown>("IKeyvalSetter", 9),
        shape<IConsole, IVeskMessageObject>("IConsole", 8),
        shape<IVeskIoObject, IUnknown>("IVeskIoObject", 4),
        shape<IVeskIoDevice, IObjectHolder>("IVeskIoDevice", 14),
        shape<IVeskRawDevice, IVeskIoDevice>("IVeskRawDevice", 15),
        shape<IVeskFile, IVeskRawDevice>("IVeskFile", 18),
        shape<IVeskFileIoOperation, IVeskIoOperation>("IVeskFileIoOperation", 30),
        shape<IVeskFileSystem, IVeskIoOperationFactory>("IVeskFileSystem", 7),
        shape<IVeskFileWatcher, IUnknown>("IVeskFileWatcher", 4),
        shape<IVeskRawSocket, IVeskIoDevice>("IVeskRawSocket", 18),
        shape<IVeskTcpSocket, IVeskRawSocket>("IVeskTcpSocket", 19),
        shape<IVeskTcpSocketListener, IVeskRawSocket>("IVeskTcpSocketListener", 20),
        shape<IVeskUdpSocket, IVeskRawSocket>("IVeskUdpSocket", 19),
        shape<IVeskGrpSocket, IUnknown>("IVeskGrpSocket", 6),
        shape<IVeskProxySocket, IVeskRawSocket>("IVeskProxySocket", 19),
        shape<ISsl, IVeskRawSocket>("ISsl", 20),
        shape<IVeskNetIoOperation, IVeskIoOperation>("IVeskNetIoOperation", 34),
        shape<IVeskDnsResolver, IUnknown>("IVeskDnsResolver", 5),
        shape<IVeskTcplinkManager, IUnknown>("IVeskTcplinkManager", 5),
        shape<IVeskNetwork, IVeskIoOperationFactory>("IVeskNetwork", 12),
        shape<INet, IVeskRawSocket>("INet", 19),
        shape<IHttpTxTunnel, IUnknown>("IHttpTxTunnel", 4),
        shape<INetmsg, IKeyvalSetter>("INetmsg", 11),
        shape<IVeskIpcChannel, IVeskIoOperationFactory>("IVeskIpcChannel", 7),
        shape<IVeskNamedPipe, IVeskIoDevice>("IVeskNamedPipe", 16),
        shape<IVeskIpcDevice, IVeskIoDevice>("IVeskIpcDevice", 15),
        shape<IVeskIpcDeviceListener, IVeskIoDevice>("IVeskIpcDeviceListener", 16),
        shape<IVeskIpcIoOperation, IVeskIoOperation>("IVeskIpcIoOperation", 30),
        shape<IWrackle, IUnknown>("IWrackle", 6),
    };
    // Keeps the list from shrinking unnoticed. Update it whenever an interface is added or
    // removed.
    EXPECT_EQ(std::size(shapes), 58u);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        // Holds while at least one operation is still pure, so giving some of them a body would
        // not fail here; giving the last pure one a body would.
        EXPECT_TRUE(s.is_abstract);
        EXPECT_FALSE(s.has_virtual_destructor);
        EXPECT_TRUE(s.derives_from_base);
        EXPECT_EQ(s.size, sizeof(void*));
        EXPECT_EQ(s.slot_count, s.expected_slot_count);
    }
}

// The SDK's stub and forwarding bases implement an interface slot for slot: each adds no slot of its own, and
// its operations sit in the interface's slots.
TEST(Slots, StubAndForwardBasesKeepTheInterfaceTable) {
    using namespace vesksdk;
    // Only the table length is compared for these classes. Their size and abstractness are left
    // out, so a base may hold data or implement operations without failing this test.
    struct Base {
        const char* name;
        long slot_count;
        long expected_slot_count;
    };
    // The expected numbers repeat those of the matching interfaces above. An override reuses its
    // interface's slot and leaves the count alone, but a virtual function whose signature differs
    // slightly opens a new slot: a device base with one such mismatch would show 15 instead of 14.
    // The empty angle brackets take each template's default argument.
    const Base bases[] = {
        {"CObjectHolderStub", decode(&Tail<CObjectHolderStub<>>::tail_marker).slot, 5},
        {"CVeskIoObjectStub", decode(&Tail<CVeskIoObjectStub<>>::tail_marker).slot, 4},
        {"CVeskIoDeviceStub", decode(&Tail<CVeskIoDeviceStub<>>::tail_marker).slot, 14},
        {"CVeskRawDeviceStub", decode(&Tail<CVeskRawDeviceStub<>>::tail_marker).slot, 15},
        {"CVeskFileStub", decode(&Tail<CVeskFileStub<>>::tail_marker).slot, 18},
        {"CVeskRawSocketStub", decode(&Tail<CVeskRawSocketStub<>>::tail_marker).slot, 18},
        {"CVeskTcpSocketStub", decode(&Tail<CVeskTcpSocketStub<>>::tail_marker).slot, 19},
        {"CVeskTcpSocketListenerStub", decode(&Tail<CVeskTcpSocketListenerStub<>>::tail_marker).slot, 20},
        {"CVeskUdpSocketStub", decode(&Tail<CVeskUdpSocketStub<>>::tail_marker).slot, 19},
        {"CVeskIoOperationStub", decode(&Tail<CVeskIoOperationStub<>>::tail_marker).slot, 28},
        {"CVeskNetIoOperationStub", decode(&Tail<CVeskNetIoOperationStub<>>::tail_marker).slot, 34},
        {"CVeskFileIoOperationStub", decode(&Tail<CVeskFileIoOperationStub<>>::tail_marker).slot, 30},
        {"CObjectHolderForward", decode(&Tail<CObjectHolderForward<>>::tail_marker).slot, 5},
        {"CVeskIoObjectForward", decode(&Tail<CVeskIoObjectForward<>>::tail_marker).slot, 4},
        {"CVeskIoDeviceForward", decode(&Tail<CVeskIoDeviceForward<>>::tail_marker).slot, 14},
        {"CVeskRawDeviceForward", decode(&Tail<CVeskRawDeviceForward<>>::tail_marker).slot, 15},
        {"CVeskFileForward", decode(&Tail<CVeskFileForward<>>::tail_marker).slot, 18},
        {"CVeskRawSocketForward", decode(&Tail<CVeskRawSocketForward<>>::tail_marker).slot, 18},
        {"CVeskTcpSocketForward", decode(&Tail<CVeskTcpSocketForward<>>::tail_marker).slot, 19},
        {"CVeskTcpSocketListenerForward", decode(&Tail<CVeskTcpSocketListenerForward<>>::tail_marker).slot,
         20},
        {"CVeskUdpSocketForward", decode(&Tail<CVeskUdpSocketForward<>>::tail_marker).slot, 19},
        {"CVeskIoOperationForward", decode(&Tail<CVeskIoOperationForward<>>::tail_marker).slot, 28},
        {"CVeskNetIoOperationForward", decode(&Tail<CVeskNetIoOperationForward<>>::tail_marker).slot, 34},
        {"CVeskFileIoOperationForward", decode(&Tail<CVeskFileIoOperationForward<>>::tail_marker).slot, 30},
    };
    // The name is streamed into the failure message, which does the job of SCOPED_TRACE for a
    // single check.
    for (const Base& b : bases) EXPECT_EQ(b.slot_count, b.expected_slot_count) << b.name;

    // Operations reached through the bases, at the slots of the rows above.
    EXPECT_EQ(decode(&CVeskTcpSocketStub<>::Connect).slot, 18);
    // The forwarding class is checked beside the stub because they are separate templates, and a
    // slot that is right in one says nothing about the other.
    EXPECT_EQ(decode(&CVeskTcpSocketForward<>::Connect).slot, 18);
    // Clone is the last slot of IVeskIoDevice, reached here through a socket class. It has to stay
    // at 13 although IVeskRawSocket adds slots 14 to 17 after it.
    EXPECT_EQ(decode(&CVeskRawSocketStub<>::Clone).slot, 13);
    EXPECT_EQ(decode(&CVeskRawSocketForward<>::Close).slot, 10);
    // Accept follows Bind, which is at 18, so this also shows that the listener keeps its two
    // operations in the interface's order.
    EXPECT_EQ(decode(&CVeskTcpSocketListenerStub<>::Accept).slot, 19);
    EXPECT_EQ(decode(&CVeskFileForward<>::FlushBuffer).slot, 17);
    EXPECT_EQ(decode(&CVeskIoOperationStub<>::SetCompletedObject).slot, 27);
    // The first slot after the five that IObjectHolder's table holds, so an extra virtual function
    // slipped in ahead of the operation interface's own would show up here as 6 or more.
    EXPECT_EQ(decode(&CVeskIoOperationForward<>::GetOwnerThread).slot, 5);
    EXPECT_EQ(decode(&CVeskNetIoOperationForward<>::SetPort).slot, 33);
    // The last slot of a 30-entry table: 28 from IVeskIoOperation, then GetPosition at 28 and
    // SetPosition at 29.
    EXPECT_EQ(decode(&CVeskFileIoOperationStub<>::SetPosition).slot, 29);
    EXPECT_EQ(decode(&CVeskIoObjectStub<>::Close).slot, 3);
    // Uses ITavrin in place of the default argument. The expected slot stays 3, the same as for
    // IObjectHolder::Get, although ITavrin's own table is longer, with 15 entries instead of 5.
    EXPECT_EQ(decode(&CObjectHolderForward<ITavrin>::Get).slot, 3);
}

}  // namespace
