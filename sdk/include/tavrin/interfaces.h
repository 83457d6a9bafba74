#pragma once

// The core interfaces shared by every library. The layout is binary: declaration order is slot order, every
// width is fixed, no interface overloads a name, and nothing here may gain a virtual destructor. An operation
// never throws; unless its comment says otherwise it returns 0 on success or an error code
// (tavrin/results.h).

#include <cstdint>

#include "tavrin/iid.h"
#include "tavrin/types.h"

struct IUnknown;
struct IVeskMessageEvents;
struct IVeskMessageObject;
struct InstancesManager;
struct ITavrinPlugin;
struct IObjectHolder;
struct IThread;
struct ITavrinThread;
struct ITavrinThreadFactory;
struct IThreadMessagePump;
struct IThreadPool;
struct Iocp;
struct ITavrin;
struct IVeskIoOperation;
struct IVeskIoOperationFactory;
struct IVeskIoResult;
struct IVeskIoBridge;
struct IBuffer;
struct IMemoryPool;
struct ISpeedController;
struct IOsTime;
struct IOsCommand;
struct IDataTransmit;
struct IDataRwInvoke;
struct IDllOpContext;
struct IVeskLogger;
struct IVeskLoggerFactory;
struct IStringSetter;
struct IStringsStack;
struct IKeyvalSetter;
struct IConsole;
struct IVeskIoDevice;  // tavrin/device_interfaces.h

// Base of every interface. Objects die through Release, so the destructor is protected and not virtual:
// g++ gives a virtual destructor two table entries, which would shift every later slot.
struct IUnknown {
    // Stores the face with a reference added; E_POINTER for a null ppv, E_NOINTERFACE otherwise.
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) noexcept = 0;
    // Returns the new count.
    virtual uint32_t AddRef() noexcept = 0;
    // Returns the new count.
    virtual uint32_t Release() noexcept = 0;

protected:
    ~IUnknown() = default;
};
template <>
constexpr const IID& iid_of<IUnknown>() {
    return IID_IUnknown;
}

// The one event callback of the system; message numbers are in tavrin/codes.h.
inline constexpr IID IID_IVeskMessageEvents{
    0x636E17D7, 0x3713, 0x4A36, {0x98, 0xA7, 0x6B, 0x09, 0x71, 0x47, 0x60, 0x67}};
struct IVeskMessageEvents : IUnknown {
    // 0 handled; E_NOTIMPL: not for this sink; other answers as the message defines.
    virtual HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                              IUnknown** object) noexcept = 0;

protected:
    ~IVeskMessageEvents() = default;
};
template <>
constexpr const IID& iid_of<IVeskMessageEvents>() {
    return IID_IVeskMessageEvents;
}

// Objects registered under a name and notified by name.
inline constexpr IID IID_IVeskMessageObject{
    0x58EDD852, 0x2FCC, 0x4EA8, {0x80, 0x69, 0x3D, 0xF6, 0xE1, 0xD9, 0x68, 0x66}};
struct IVeskMessageObject : IUnknown {
    virtual HRESULT Register(IUnknown* object, tagSTRING name) noexcept = 0;
    virtual HRESULT Unregister(IUnknown* object) noexcept = 0;
    // Each sink receives the address of the callee's own copy of object.
    virtual HRESULT Notify(tagSTRING name, uint32_t message, uint64_t lparam1, uint64_t lparam2,
                           IUnknown* object) noexcept = 0;

protected:
    ~IVeskMessageObject() = default;
};
template <>
constexpr const IID& iid_of<IVeskMessageObject>() {
    return IID_IVeskMessageObject;
}

// Named instances and creation by identifier.
inline constexpr IID IID_InstancesManager{
    0xAB2CD54D, 0x2BCB, 0x41C8, {0x97, 0x57, 0x99, 0xB4, 0x3F, 0x20, 0x20, 0x24}};
struct InstancesManager : IVeskMessageObject {
    virtual HRESULT NewInstance(IUnknown** objects, uint64_t param, REFIID riid, void** ppv) noexcept = 0;
    virtual HRESULT GetInstance(tagSTRING name, REFIID riid, void** ppv) noexcept = 0;
    virtual HRESULT SetInstance(tagSTRING name, IUnknown* instance) noexcept = 0;
    virtual HRESULT Verify(tagSTRING name) noexcept = 0;

protected:
    ~InstancesManager() = default;
};
template <>
constexpr const IID& iid_of<InstancesManager>() {
    return IID_InstancesManager;
}

// Root object of a frame plug-in. It has no identifier: QueryInterface never answers it, it is reached
// only through the plug-in's exported factory.
struct ITavrinPlugin : IUnknown {
    // Nonzero makes the loader unload the plug-in.
    virtual HRESULT Startup(InstancesManager* manager, IUnknown* host, IKeyvalSetter* settings) noexcept = 0;
    virtual HRESULT Shutdown() noexcept = 0;

protected:
    ~ITavrinPlugin() = default;
};

// Numbered companion objects of an object (memory pool, speed controllers, owner, linked operation).
inline constexpr IID IID_IObjectHolder{
    0xF8CE1A45, 0x9316, 0x430A, {0xBA, 0xE5, 0xD9, 0x05, 0x20, 0x1C, 0xC1, 0x80}};
struct IObjectHolder : IUnknown {
    // E_INVALIDARG for a null ppv; E_NOTIMPL for an index the class does not hold.
    virtual HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept = 0;
    // E_NOTIMPL for an index the class does not hold.
    virtual HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept = 0;

protected:
    ~IObjectHolder() = default;
};
template <>
constexpr const IID& iid_of<IObjectHolder>() {
    return IID_IObjectHolder;
}

// A thread that takes posted work.
inline constexpr IID IID_IThread{
    0xB9811E66, 0x30E4, 0x4D9C, {0xBF, 0x5F, 0x15, 0xEC, 0x25, 0x29, 0x38, 0x40}};
struct IThread : IUnknown {
    virtual HRESULT SetPriority(int32_t level) noexcept = 0;
    virtual HRESULT Post(IVeskIoOperation* lpVeskIoOperation, IVeskMessageEvents* events, uint32_t message,
                         uint64_t lparam1, uint64_t lparam2, IUnknown* object) noexcept = 0;

protected:
    ~IThread() = default;
};
template <>
constexpr const IID& iid_of<IThread>() {
    return IID_IThread;
}

// A frame thread.
inline constexpr IID IID_ITavrinThread{
    0x0B5E89FF, 0xD258, 0x4443, {0x80, 0x96, 0xC3, 0xBC, 0xCB, 0x2D, 0xDC, 0xBA}};
struct ITavrinThread : IThread {
    // threadId 0 means the caller's thread; 0 when it is the frame thread, else 1.
    virtual HRESULT IsCurrentThread(uint32_t threadId) noexcept = 0;
    virtual HRESULT Dispatch(IVeskIoOperation* lpSrcVeskIoOperation, IVeskMessageEvents* events,
                             uint32_t message, uint64_t lparam1, uint64_t lparam2,
                             IUnknown* object) noexcept = 0;
    virtual HRESULT SendVeskIoOperation(IVeskIoOperation* lpVeskIoOperation) noexcept = 0;
    virtual HRESULT PostVeskIoOperation(IVeskIoOperation* lpVeskIoOperation) noexcept = 0;
    // timeout: milliseconds when positive, minus microseconds when negative.
    virtual HRESULT BindVeskIoOperation(IVeskIoOperation* lpSrcVeskIoOperation,
                                        IVeskIoOperation* lpDstVeskIoOperation, uint32_t flags,
                                        int32_t timeout) noexcept = 0;
    virtual HRESULT CreateTavrin(IVeskMessageEvents* events, uint32_t cachesize,
                                 ITavrin** ppObject) noexcept = 0;
    virtual HRESULT CreateVeskIoBridge(IVeskIoDevice* lpSrcVeskIoDevice, IUnknown* target, uint32_t bDuplex,
                                       IVeskIoBridge** ppObject) noexcept = 0;

protected:
    ~ITavrinThread() = default;
};
template <>
constexpr const IID& iid_of<ITavrinThread>() {
    return IID_ITavrinThread;
}

// Makes frame threads.
inline constexpr IID IID_ITavrinThreadFactory{
    0x1A00D0BF, 0xC0A0, 0x455B, {0x8A, 0x86, 0x83, 0xAB, 0x6E, 0xD7, 0x63, 0x0D}};
struct ITavrinThreadFactory : IUnknown {
    virtual HRESULT GetCurrentThread(ITavrinThread** ppObject) noexcept = 0;
    // engine (ENGINE_* of tavrin/wire_values.h) picks the engine when pParam1 is null; with pParam1 it is
    // always ENGINE_APC_MESSAGES. A null ppObject turns the calling thread into the
    // frame thread until its loop ends. 1 when the calling thread already runs one.
    virtual HRESULT CreateTavrinThread(HANDLE hThread, void* pParam1, uint32_t engine,
                                       IVeskMessageEvents* events, ITavrinThread** ppObject) noexcept = 0;

protected:
    ~ITavrinThreadFactory() = default;
};
template <>
constexpr const IID& iid_of<ITavrinThreadFactory>() {
    return IID_ITavrinThreadFactory;
}

// The wait-and-dispatch step of a frame thread.
inline constexpr IID IID_IThreadMessagePump{
    0x5D5B45AA, 0xE96D, 0x4856, {0xB0, 0x29, 0xDC, 0x83, 0xEE, 0x2C, 0x21, 0xBB}};
struct IThreadMessagePump : IUnknown {
    // timeout in microseconds, 4294967295000 = without limit. 0 something to pump; 1 time-out; E_ABORT
    // the thread has ended.
    virtual HRESULT WaitMessage(uint64_t item, uint64_t timeout) noexcept = 0;
    // Nonzero ends the caller's loop.
    virtual HRESULT PumpMessage(void* context) noexcept = 0;
    // 0 while the pump has its thread.
    virtual HRESULT IsRunning() noexcept = 0;

protected:
    ~IThreadMessagePump() = default;
};
template <>
constexpr const IID& iid_of<IThreadMessagePump>() {
    return IID_IThreadMessagePump;
}

// A pool of threads; it adds no operations to IThread.
inline constexpr IID IID_IThreadPool{
    0x91209092, 0x33B1, 0x4ED1, {0xA4, 0x0E, 0x0D, 0x16, 0x2F, 0xA0, 0x93, 0x8D}};
struct IThreadPool : IThread {
protected:
    ~IThreadPool() = default;
};
template <>
constexpr const IID& iid_of<IThreadPool>() {
    return IID_IThreadPool;
}

// Associates an OS handle with the frame thread's completion port.
inline constexpr IID IID_Iocp{0xAAC0FAAD, 0xC024, 0x4ABA, {0xB5, 0xE0, 0x59, 0xCE, 0x5D, 0x5E, 0xD2, 0xDD}};
struct Iocp : IUnknown {
    // *out: -1 on a completion-port thread, else a new event handle that the caller owns.
    virtual HRESULT AssociateHandle(HANDLE handle, uint64_t reserved, uint64_t* out) noexcept = 0;

protected:
    ~Iocp() = default;
};
template <>
constexpr const IID& iid_of<Iocp>() {
    return IID_Iocp;
}

// A frame.
inline constexpr IID IID_ITavrin{
    0x9F16D983, 0x8774, 0x4DAA, {0x92, 0x39, 0xE3, 0xB2, 0xF9, 0xE9, 0xE1, 0x99}};
struct ITavrin : IObjectHolder {
    virtual HRESULT SendMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                IUnknown* object) noexcept = 0;
    virtual HRESULT PostMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                IUnknown* object) noexcept = 0;
    // timeout: milliseconds, or minus microseconds when read as a signed number.
    virtual HRESULT CreateTimer(uint64_t lparam1, uint64_t lparam2, uint32_t timeout,
                                uint32_t bcycle) noexcept = 0;
    virtual HRESULT DeleteTimer(uint64_t lparam1) noexcept = 0;
    virtual HRESULT CreateVeskIoOperation(uint32_t type, uint32_t flags,
                                          IVeskIoOperation** ppVeskIoOperation) noexcept = 0;
    virtual HRESULT CancelVeskIoOperation(IVeskIoOperation* lpVeskIoOperation) noexcept = 0;
    virtual HRESULT Cancel(uint32_t how) noexcept = 0;
    virtual HRESULT Add(IVeskIoOperation* lpVeskIoOperation, uint32_t flags) noexcept = 0;
    virtual HRESULT Pop(uint32_t flags, IVeskIoOperation** ppVeskIoOperation) noexcept = 0;
    // 1 when the frame has no events sink any more.
    virtual HRESULT Shutdown() noexcept = 0;

protected:
    ~ITavrin() = default;
};
template <>
constexpr const IID& iid_of<ITavrin>() {
    return IID_ITavrin;
}

// An asynchronous I/O operation with its completion record and buffers.
inline constexpr IID IID_IVeskIoOperation{
    0x0C34146C, 0xC1CE, 0x4C8C, {0xA6, 0x7F, 0x32, 0x03, 0x90, 0x09, 0xFA, 0xD7}};
struct IVeskIoOperation : IObjectHolder {
    // ppThread may be null. 1 when the operation is closed.
    virtual HRESULT GetOwnerThread(void** ppThread) noexcept = 0;
    // 1 while queued to an engine or linked to a downstream record.
    virtual HRESULT IsPending() noexcept = 0;
    virtual HRESULT AllocIoBuffer(uint32_t index, const void* src, uint32_t offset, uint32_t length,
                                  uint32_t size, void** ppData) noexcept = 0;
    virtual HRESULT GetIoBufferObject(uint32_t index, IBuffer** ppBuffer, void** ppData) noexcept = 0;
    virtual HRESULT SetIoBufferObject(uint32_t index, IBuffer* buffer) noexcept = 0;
    virtual HRESULT GetIoParams(uint32_t type, void** ppParam) noexcept = 0;
    virtual HRESULT GetOpParams(uint32_t* message, uint64_t* lparam1, uint64_t* lparam2) noexcept = 0;
    virtual HRESULT SetOpParams(uint32_t message, const uint64_t* lparam1, uint64_t lparam2) noexcept = 0;
    virtual HRESULT SetOpParam1(uint64_t lparam1) noexcept = 0;
    virtual HRESULT GetIoBufferSize(uint32_t* size, uint32_t* minimum) noexcept = 0;
    virtual HRESULT SetIoBufferSize(uint32_t size) noexcept = 0;
    virtual HRESULT SetIoBuffer(uint32_t offset, uint32_t size, uint32_t minimum) noexcept = 0;
    virtual HRESULT ResetIoBuffers(uint32_t capacity, void** ppArea) noexcept = 0;
    virtual HRESULT SetIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept = 0;
    virtual HRESULT AddIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept = 0;
    // 1 when the requested size reached 0.
    virtual HRESULT WriteIoBuffers(const IoBufferEntry* entries, uint32_t* count, uint32_t* written,
                                   uint32_t* minimumLeft) noexcept = 0;
    virtual HRESULT WriteTo(uint32_t flags, IVeskIoOperation* dst, uint32_t* written, uint32_t* dstMinimum,
                            uint32_t* remaining) noexcept = 0;
    // 1 when everything requested was transferred.
    virtual HRESULT GetCompletedResult(uint32_t* errcode, uint32_t* transferred,
                                       uint32_t* requestEnd) noexcept = 0;
    virtual HRESULT SetCompletedResult(uint32_t errcode) noexcept = 0;
    virtual HRESULT SetTransferred(uint32_t transferred) noexcept = 0;
    // 1 when nothing is left.
    virtual HRESULT Advance(uint32_t bytes) noexcept = 0;
    // 1 when there is none.
    virtual HRESULT GetCompletedObject(uint32_t bDetach, REFIID riid, void** ppv) noexcept = 0;
    // 1 when the operation is closed.
    virtual HRESULT SetCompletedObject(IUnknown* object) noexcept = 0;

protected:
    ~IVeskIoOperation() = default;
};
template <>
constexpr const IID& iid_of<IVeskIoOperation>() {
    return IID_IVeskIoOperation;
}

// Plug-in factory of I/O operations.
inline constexpr IID IID_IVeskIoOperationFactory{
    0x6655485B, 0x7257, 0x4E33, {0x87, 0x14, 0x12, 0x09, 0x11, 0xD6, 0x20, 0xEF}};
struct IVeskIoOperationFactory : IUnknown {
    virtual HRESULT CreateVeskIoOperation(ITavrin* frame, uint32_t type, uint32_t flags, REFIID riid,
                                          void** ppObject) noexcept = 0;

protected:
    ~IVeskIoOperationFactory() = default;
};
template <>
constexpr const IID& iid_of<IVeskIoOperationFactory>() {
    return IID_IVeskIoOperationFactory;
}

// Asks a device for the outcome of a finished OS request.
inline constexpr IID IID_IVeskIoResult{
    0x8FF8D3E4, 0x7B09, 0x42B1, {0x83, 0xD5, 0x7B, 0xFA, 0x95, 0x37, 0xA8, 0xB0}};
struct IVeskIoResult : IUnknown {
    virtual HRESULT GetOverlappedResult(uint32_t index, OVERLAPPED* overlapped,
                                        uint32_t* transferred) noexcept = 0;

protected:
    ~IVeskIoResult() = default;
};
template <>
constexpr const IID& iid_of<IVeskIoResult>() {
    return IID_IVeskIoResult;
}

// A copy pump between two devices.
inline constexpr IID IID_IVeskIoBridge{
    0x7BA6B23B, 0xFF8B, 0x4B2F, {0x9D, 0x6F, 0xE0, 0xB5, 0xB1, 0xB5, 0xB6, 0x30}};
struct IVeskIoBridge : IObjectHolder {
    virtual HRESULT Invoke(uint64_t lparam1, IVeskMessageEvents* events) noexcept = 0;
    // 1 when not open.
    virtual HRESULT Close(uint32_t how) noexcept = 0;

protected:
    ~IVeskIoBridge() = default;
};
template <>
constexpr const IID& iid_of<IVeskIoBridge>() {
    return IID_IVeskIoBridge;
}

// A memory block, plain or shared.
inline constexpr IID IID_IBuffer{
    0x4CB3BD65, 0xB69F, 0x4D25, {0x82, 0xAA, 0x10, 0xD7, 0x22, 0x57, 0xC6, 0x1D}};
struct IBuffer : IUnknown {
    virtual HRESULT GetHandle(void** handle, uint64_t* size) noexcept = 0;
    virtual HRESULT Attach(void* handle, uint32_t size) noexcept = 0;
    virtual HRESULT Write(const void* src, uint32_t offset, uint32_t length, uint32_t size) noexcept = 0;
    // E_POINTER or E_HANDLE without a block.
    virtual HRESULT GetData(void** data, uint32_t* length) noexcept = 0;
    virtual HRESULT GetOffset(uint32_t* offset) noexcept = 0;
    virtual HRESULT SetOffset(uint32_t offset) noexcept = 0;
    virtual HRESULT AddOffset(int32_t delta) noexcept = 0;
    // 1 when none.
    virtual HRESULT GetObject(uint32_t key, void** ppBuffer) noexcept = 0;
    // A null object removes the key.
    virtual HRESULT SetObject(uint32_t key, IUnknown* object) noexcept = 0;
    // 1 when there were none.
    virtual HRESULT ClearObjects() noexcept = 0;

protected:
    ~IBuffer() = default;
};
template <>
constexpr const IID& iid_of<IBuffer>() {
    return IID_IBuffer;
}

// The pool that operations and buffers take blocks from; OnMessage serves allocation requests.
inline constexpr IID IID_IMemoryPool{
    0x33A4526F, 0x4260, 0x4A9D, {0xB9, 0xBE, 0xBA, 0xCB, 0xFE, 0xAF, 0x0D, 0x62}};
struct IMemoryPool : IVeskMessageEvents {
    // perThread is a boolean.
    virtual HRESULT SetMaxMemSize(uint32_t perThread, uint32_t blockSize, uint64_t amount) noexcept = 0;
    virtual HRESULT CreateBuffer(IBuffer** ppBuffer) noexcept = 0;

protected:
    ~IMemoryPool() = default;
};
template <>
constexpr const IID& iid_of<IMemoryPool>() {
    return IID_IMemoryPool;
}

// A byte-rate limiter.
inline constexpr IID IID_ISpeedController{
    0x6A420A5D, 0x1198, 0x44FC, {0xAC, 0xFF, 0x7B, 0xEC, 0x93, 0x4F, 0xE7, 0xD5}};
struct ISpeedController : IObjectHolder {
    // 1 when the caller must wait.
    virtual HRESULT Acquire(uint32_t bytes, uint32_t* granted) noexcept = 0;
    virtual HRESULT Update(uint32_t bytes) noexcept = 0;
    virtual HRESULT GetSpeed(uint64_t* total, uint32_t* speed) noexcept = 0;
    virtual HRESULT Reset() noexcept = 0;
    // 1 when unlimited.
    virtual HRESULT GetLimit(uint32_t withParent, uint32_t* limit) noexcept = 0;
    // Bytes per second; 0xFFFFFFFF is unlimited.
    virtual HRESULT SetLimit(uint32_t limit) noexcept = 0;

protected:
    ~ISpeedController() = default;
};
template <>
constexpr const IID& iid_of<ISpeedController>() {
    return IID_ISpeedController;
}

// System time and a monotonic counter.
inline constexpr IID IID_IOsTime{
    0x9508E64D, 0x1F80, 0x43FD, {0x9E, 0x27, 0xD3, 0x9D, 0x20, 0x39, 0x4E, 0xCF}};
struct IOsTime : IUnknown {
    virtual HRESULT GetSystemTime(uint64_t* ms) noexcept = 0;
    // Microseconds; 1 when the clock falls back to the millisecond tick count.
    virtual HRESULT GetCounter(uint64_t* out) noexcept = 0;

protected:
    ~IOsTime() = default;
};
template <>
constexpr const IID& iid_of<IOsTime>() {
    return IID_IOsTime;
}

// A command object.
inline constexpr IID IID_IOsCommand{
    0xB090FA6F, 0x9712, 0x4FD7, {0xA9, 0xC2, 0x4E, 0x5D, 0x11, 0x4D, 0x74, 0x79}};
struct IOsCommand : IUnknown {
    // argv is an array of argc records with a stride of 12.
    virtual HRESULT Execute(IUnknown* output, tagSTRING name, const tagSTRING* argv, uint32_t argc,
                            IKeyvalSetter* env, IUnknown* object) noexcept = 0;

protected:
    ~IOsCommand() = default;
};
template <>
constexpr const IID& iid_of<IOsCommand>() {
    return IID_IOsCommand;
}

// A sink of bytes.
inline constexpr IID IID_IDataTransmit{
    0x51DAEFEC, 0x4B50, 0x43C5, {0xBE, 0xB1, 0x26, 0x6F, 0xD6, 0x13, 0x62, 0xA3}};
struct IDataTransmit : IUnknown {
    virtual HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept = 0;

protected:
    ~IDataTransmit() = default;
};
template <>
constexpr const IID& iid_of<IDataTransmit>() {
    return IID_IDataTransmit;
}

// Synchronous read and write over an I/O object.
inline constexpr IID IID_IDataRwInvoke{
    0xCE91B4EF, 0xB499, 0x4778, {0xAF, 0x25, 0x2D, 0x33, 0x58, 0xDC, 0x5B, 0xA1}};
struct IDataRwInvoke : IUnknown {
    virtual HRESULT Read(IVeskIoOperation* lpVeskIoOperation) noexcept = 0;
    virtual HRESULT Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept = 0;

protected:
    ~IDataRwInvoke() = default;
};
template <>
constexpr const IID& iid_of<IDataRwInvoke>() {
    return IID_IDataRwInvoke;
}

// A table of entry points that one library lends another.
inline constexpr IID IID_IDllOpContext{
    0x94CCE335, 0x9F58, 0x4624, {0xA6, 0x33, 0xB1, 0xFB, 0x71, 0x8D, 0x8D, 0xB2}};
struct IDllOpContext : IUnknown {
    // E_NOTIMPL for a flag other than 0.
    virtual HRESULT GetProcTable(uint32_t flag, void* table) noexcept = 0;

protected:
    ~IDllOpContext() = default;
};
template <>
constexpr const IID& iid_of<IDllOpContext>() {
    return IID_IDllOpContext;
}

// A module's logger.
inline constexpr IID IID_IVeskLogger{
    0xC2E43C05, 0x2E46, 0x4E28, {0x83, 0x69, 0x3A, 0xD0, 0xDA, 0x93, 0xC9, 0x66}};
struct IVeskLogger : IUnknown {
    // level 1-7; 0 when lines of that level are written.
    virtual HRESULT IsEnabled(uint32_t level) noexcept = 0;
    virtual HRESULT Write(uint32_t level, tagSTRING file, uint32_t line, tagSTRING text) noexcept = 0;
    virtual HRESULT WriteEx(uint32_t level, tagSTRING name, tagSTRING data) noexcept = 0;

protected:
    ~IVeskLogger() = default;
};
template <>
constexpr const IID& iid_of<IVeskLogger>() {
    return IID_IVeskLogger;
}

// Makes loggers and routes their output.
inline constexpr IID IID_IVeskLoggerFactory{
    0x0CC86662, 0x03BA, 0x48B1, {0x91, 0x11, 0xBB, 0x32, 0x42, 0xC3, 0x4D, 0x41}};
struct IVeskLoggerFactory : IUnknown {
    virtual HRESULT SetLevel(tagSTRING name, int32_t level) noexcept = 0;
    // A null transmit removes it; the value 1 selects the default.
    virtual HRESULT SetTransmit(IUnknown* transmit) noexcept = 0;
    virtual HRESULT CreateLogger(tagSTRING module, tagSTRING name, IVeskLogger** ppLogger) noexcept = 0;

protected:
    ~IVeskLoggerFactory() = default;
};
template <>
constexpr const IID& iid_of<IVeskLoggerFactory>() {
    return IID_IVeskLoggerFactory;
}

// Hands text back to a caller: a callee never returns a pointer into its own memory.
inline constexpr IID IID_IStringSetter{
    0x30044812, 0x451F, 0x4D2A, {0x88, 0x8C, 0xA3, 0xD8, 0x22, 0x2A, 0x6F, 0xBA}};
struct IStringSetter : IUnknown {
    // 1 when empty.
    virtual HRESULT Get(tagSTRING* value) noexcept = 0;
    virtual HRESULT Set(tagSTRING value) noexcept = 0;

protected:
    ~IStringSetter() = default;
};
template <>
constexpr const IID& iid_of<IStringSetter>() {
    return IID_IStringSetter;
}

// A list of texts handed back.
inline constexpr IID IID_IStringsStack{
    0x24CEF41C, 0x4C1B, 0x499B, {0xB3, 0xA4, 0x85, 0x11, 0x9C, 0xB9, 0x8B, 0x3A}};
struct IStringsStack : IStringSetter {
    // 1 when empty.
    virtual HRESULT Pop(IStringSetter* out) noexcept = 0;
    virtual HRESULT Add(tagSTRING text) noexcept = 0;

protected:
    ~IStringsStack() = default;
};
template <>
constexpr const IID& iid_of<IStringsStack>() {
    return IID_IStringsStack;
}

// A set of keys with one or more values each.
inline constexpr IID IID_IKeyvalSetter{
    0x92552692, 0x3635, 0x4E41, {0xAF, 0x63, 0xD9, 0x21, 0xE0, 0xCE, 0xE6, 0xD4}};
struct IKeyvalSetter : IUnknown {
    // 1 when missing or an object.
    virtual HRESULT Get(tagSTRING key, uint32_t index, uint32_t bRemove, IStringSetter* value) noexcept = 0;
    virtual HRESULT Set(tagSTRING key, uint32_t bAppend, tagSTRING value) noexcept = 0;
    // 1 when absent.
    virtual HRESULT Remove(tagSTRING key, uint32_t index) noexcept = 0;
    // 1 when there is no value.
    virtual HRESULT Count(tagSTRING key, uint32_t* count) noexcept = 0;
    virtual HRESULT Serialize(tagSTRING separator, tagSTRING lineEnd, SerializeBuffer* out) noexcept = 0;
    virtual HRESULT Export(IUnknown* sink) noexcept = 0;

protected:
    ~IKeyvalSetter() = default;
};
template <>
constexpr const IID& iid_of<IKeyvalSetter>() {
    return IID_IKeyvalSetter;
}

// The console window of the console plug-in; the logger takes it as a transmit.
inline constexpr IID IID_IConsole{
    0xB6D9C9AB, 0x6481, 0x42F4, {0x9A, 0xE5, 0x49, 0x81, 0xA5, 0xF2, 0x90, 0x5A}};
struct IConsole : IVeskMessageObject {
    // 1 when the window already exists.
    virtual HRESULT AllocWindow(ITavrinThread* thread, tagSTRING title, uint32_t flags,
                                IUnknown* device) noexcept = 0;
    // Same argument layout as IDataTransmit::Transmit: the console's transmit face is this operation.
    virtual HRESULT Print(IUnknown* target, const void* text, uint64_t attributes) noexcept = 0;

protected:
    ~IConsole() = default;
};
template <>
constexpr const IID& iid_of<IConsole>() {
    return IID_IConsole;
}
