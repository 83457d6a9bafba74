/*
 * Verifies that the stub classes refuse each operation and that the forwarding classes pass each
 * one to an inner object unchanged. Two tables, one per interface, pair a call with the arguments
 * it should deliver; the tests run the same rows against stubs, wrappers around recording objects,
 * and wrappers without a target. The recording objects turn the arguments they receive into 64-bit
 * numbers, which are compared with the row. A new operation therefore needs a recording method, a
 * table row and a higher expected row count.
 */
#include "tavrin/sdk/interface_stubs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_forwards.h"
#include "tavrin/sdk/interface_ptr.h"

namespace {

// Distinct argument values, so a forwarder that drops, swaps or reorders an argument shows. Pointer
// arguments point at slots of their own: a stub clears what an out-pointer points at.
void* g_slots[400];
// Gives the number that Arg produces for the pointer P(n), so a row can state the pointer it
// expects: P(14) in the call is matched by A(14) in the list.
uintptr_t A(size_t n) { return reinterpret_cast<uintptr_t>(&g_slots[n]); }
// Stands in for a pointer argument of whatever type the parameter has, so the rows need no casts.
// P(14) becomes a void** in one call and could be an IUnknown* in another, with the same address.
struct P {
    size_t n;
    template <class T>
    operator T*() const noexcept {  // NOLINT: any pointer argument
        // No object of type T lives at this address. The slot may be cleared through an
        // out-pointer, but code under test must not call methods on it.
        return reinterpret_cast<T*>(&g_slots[n]);
    }
};
// Recorded by address rather than by content, so a forwarder has to hand on the reference it got;
// passing a copy of the id would fail the comparison.
inline constexpr IID kProbe{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
// The length is only a marker to compare and is larger than the one-character text in the rows, so
// the text must not be read up to it.
tagSTRING Text(uint32_t length) { return {length, "x"}; }

// These overloads write expected values the way Arg records them. A negative number is
// sign-extended: U(-122) is 2^64 - 122, the same as Arg gives for an int32_t of -122.
uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }
uint64_t U(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
uint64_t U(const IID* iid) { return reinterpret_cast<uintptr_t>(iid); }

// The Arg overloads reduce an argument to one 64-bit number, so that calls with different
// signatures can share one vector type. They must be declared before CRecorder: inside its
// template, a call with a built-in type finds only the overloads already visible there.
uint64_t Arg(uint32_t v) { return v; }
// Widens with the sign, so a negative value that was passed on as unsigned 32 bits and widened
// with zeros would differ.
uint64_t Arg(int32_t v) { return U(int64_t{v}); }
uint64_t Arg(uint64_t v) { return v; }
uint64_t Arg(const IID& iid) { return U(&iid); }
// Only the length is kept, since the rows give each string its own length but the same text.
uint64_t Arg(tagSTRING s) { return s.length; }
template <class T>
uint64_t Arg(T* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Records the last call: its operation's name and its arguments.
class CRecorder {
public:
    // Neither S_OK nor E_NOTIMPL, so getting it back proves that the result came from the inner
    // object and not from the wrapper.
    static constexpr HRESULT kAnswer = 0x77;
    // Taking the arguments by const reference matters for interface ids: Arg records an address,
    // and a by-value parameter would give the address of a local copy.
    template <class... A>
    HRESULT Hit(const char* name, const A&... args) noexcept {
        last = name;
        // The braces keep the arguments in order and replace the previous list; a call without
        // arguments, such as IsPending, leaves it empty.
        lastArgs = {Arg(args)...};
        return kAnswer;
    }
    std::string last;
    std::vector<uint64_t> lastArgs;
};

// The far end of the socket forwarding test. Its methods pass their own name and parameters to Hit
// in declared order, and that order is what the rows in SocketCalls expect. Nothing here writes to
// out-pointers or calls the objects it is given, so the made-up pointers of the rows are enough.
class CRecordingSocket final
    : public vesksdk::CComObject<CRecordingSocket, vesksdk::CMultiThreadModelObject, IVeskTcpSocket>,
      public CRecorder {
public:
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override {
        return Hit("Get", index, flags, riid, ppv);
    }
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override {
        return Hit("Set", index, flags, object);
    }
    HRESULT IsOpened(IStringSetter* kind) noexcept override { return Hit("IsOpened", kind); }
    HRESULT GetBlockSize(uint32_t* size) noexcept override { return Hit("GetBlockSize", size); }
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override {
        return Hit("GetHandle", index, handle);
    }
    HRESULT Read(IVeskIoOperation* lpVeskIoOperation) noexcept override {
        return Hit("Read", lpVeskIoOperation);
    }
    HRESULT Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept override {
        return Hit("Write", lpVeskIoOperation, ttl);
    }
    HRESULT Close(uint32_t how) noexcept override { return Hit("Close", how); }
    // The two handles share a type, as do type and copy, so swapping either pair would still
    // compile. The distinct values in the row are what reveals it.
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE hDeviceHandle,
                   HANDLE hDeviceHandle2, IVeskIoOperation* lpVeskIoOperation) noexcept override {
        return Hit("Attach", thread, type, copy, hDeviceHandle, hDeviceHandle2, lpVeskIoOperation);
    }
    HRESULT Detach(uint32_t Level) noexcept override { return Hit("Detach", Level); }
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override {
        return Hit("Clone", existing, riid, ppv);
    }
    // Three neighbouring int32_t parameters; the row sends -122, -123 and -124, which checks their
    // order and their sign together.
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override {
        return Hit("Open", thread, af, type, protocol);
    }
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override {
        return Hit("GetSockAddress", pHost, pAddr, pPort, af);
    }
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return Hit("GetSockOpt", index, level, optname, value);
    }
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return Hit("SetSockOpt", index, level, optname, value);
    }
    // The host is recorded as its length and the timeout with its sign, so the row expects 161
    // first and U(-165) last.
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* lpVeskIoOperation,
                    int32_t timeout) noexcept override {
        return Hit("Connect", host, port, priority, lpVeskIoOperation, timeout);
    }
};

// The same recorder for the operation interface, with its rows in OperationCalls. CRecorder
// supplies the storage, so one object remembers only its latest call.
class CRecordingOperation final
    : public vesksdk::CComObject<CRecordingOperation, vesksdk::CMultiThreadModelObject, IVeskNetIoOperation>,
      public CRecorder {
public:
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override {
        return Hit("Get", index, flags, riid, ppv);
    }
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override {
        return Hit("Set", index, flags, object);
    }
    HRESULT GetOwnerThread(void** ppThread) noexcept override { return Hit("GetOwnerThread", ppThread); }
    HRESULT IsPending() noexcept override { return Hit("IsPending"); }
    // Offset, length and size are three uint32_t in a row, which the compiler cannot tell apart;
    // the row gives them 53, 54 and 55.
    HRESULT AllocIoBuffer(uint32_t index, const void* src, uint32_t offset, uint32_t length, uint32_t size,
                          void** ppData) noexcept override {
        return Hit("AllocIoBuffer", index, src, offset, length, size, ppData);
    }
    HRESULT GetIoBufferObject(uint32_t index, IBuffer** ppBuffer, void** ppData) noexcept override {
        return Hit("GetIoBufferObject", index, ppBuffer, ppData);
    }
    HRESULT SetIoBufferObject(uint32_t index, IBuffer* buffer) noexcept override {
        return Hit("SetIoBufferObject", index, buffer);
    }
    HRESULT GetIoParams(uint32_t type, void** ppParam) noexcept override {
        return Hit("GetIoParams", type, ppParam);
    }
    HRESULT GetOpParams(uint32_t* message, uint64_t* lparam1, uint64_t* lparam2) noexcept override {
        return Hit("GetOpParams", message, lparam1, lparam2);
    }
    // The first parameter value arrives by pointer here and is recorded as an address, without
    // being read. SetOpParam1 takes it by value and records the number itself.
    HRESULT SetOpParams(uint32_t message, const uint64_t* lparam1, uint64_t lparam2) noexcept override {
        return Hit("SetOpParams", message, lparam1, lparam2);
    }
    HRESULT SetOpParam1(uint64_t lparam1) noexcept override { return Hit("SetOpParam1", lparam1); }
    HRESULT GetIoBufferSize(uint32_t* size, uint32_t* minimum) noexcept override {
        return Hit("GetIoBufferSize", size, minimum);
    }
    HRESULT SetIoBufferSize(uint32_t size) noexcept override { return Hit("SetIoBufferSize", size); }
    HRESULT SetIoBuffer(uint32_t offset, uint32_t size, uint32_t minimum) noexcept override {
        return Hit("SetIoBuffer", offset, size, minimum);
    }
    HRESULT ResetIoBuffers(uint32_t capacity, void** ppArea) noexcept override {
        return Hit("ResetIoBuffers", capacity, ppArea);
    }
    HRESULT SetIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept override {
        return Hit("SetIoBuffers", entries, count, minimum);
    }
    HRESULT AddIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept override {
        return Hit("AddIoBuffers", entries, count, minimum);
    }
    HRESULT WriteIoBuffers(const IoBufferEntry* entries, uint32_t* count, uint32_t* written,
                           uint32_t* minimumLeft) noexcept override {
        return Hit("WriteIoBuffers", entries, count, written, minimumLeft);
    }
    // The last three parameters are all uint32_t pointers, so only their separate slots, 193 to
    // 195, show an exchange.
    HRESULT WriteTo(uint32_t flags, IVeskIoOperation* dst, uint32_t* written, uint32_t* dstMinimum,
                    uint32_t* remaining) noexcept override {
        return Hit("WriteTo", flags, dst, written, dstMinimum, remaining);
    }
    HRESULT GetCompletedResult(uint32_t* errcode, uint32_t* transferred,
                               uint32_t* requestEnd) noexcept override {
        return Hit("GetCompletedResult", errcode, transferred, requestEnd);
    }
    HRESULT SetCompletedResult(uint32_t errcode) noexcept override {
        return Hit("SetCompletedResult", errcode);
    }
    HRESULT SetTransferred(uint32_t transferred) noexcept override {
        return Hit("SetTransferred", transferred);
    }
    HRESULT Advance(uint32_t bytes) noexcept override { return Hit("Advance", bytes); }
    HRESULT GetCompletedObject(uint32_t bDetach, REFIID riid, void** ppv) noexcept override {
        return Hit("GetCompletedObject", bDetach, riid, ppv);
    }
    HRESULT SetCompletedObject(IUnknown* object) noexcept override {
        return Hit("SetCompletedObject", object);
    }
    HRESULT GetPeerAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override {
        return Hit("GetPeerAddress", pHost, pAddr, pPort, af);
    }
    // The port goes in as a uint32_t, while GetPeerAddress returns it through a uint16_t pointer;
    // the row's 274 would not survive a cut to 8 bits.
    HRESULT SetPeerAddress(uint32_t Multi, tagSTRING pHost, const void* pAddr, uint32_t nPort,
                           uint32_t af) noexcept override {
        return Hit("SetPeerAddress", Multi, pHost, pAddr, nPort, af);
    }
    HRESULT GetHost(tagSTRING* pHost) noexcept override { return Hit("GetHost", pHost); }
    HRESULT SetHost(tagSTRING host, uint32_t check) noexcept override { return Hit("SetHost", host, check); }
    HRESULT GetPort(uint16_t* pPort) noexcept override { return Hit("GetPort", pPort); }
    HRESULT SetPort(uint32_t nPort) noexcept override { return Hit("SetPort", nPort); }
};

// One table row. The call takes a plain interface pointer, so the same row can run on a stub, a
// wrapper or a wrapper without a target. The expected arguments matter only when a recorder is
// behind the call; the refusal tests ignore them.
template <class I>
struct Call {
    const char* name;
    std::function<HRESULT(I*)> call;
    std::vector<uint64_t> args;
};

// Every operation of IVeskTcpSocket, from IObjectHolder::Get on.
const std::vector<Call<IVeskTcpSocket>>& SocketCalls() {
    // Built on the first call and shared afterwards. An argument's value is ten times the row's
    // number plus its position: Attach is row 9 and sends 91 to 96. A wrong value in a failure
    // message thus points to the row and the place it came from. The interface id takes its
    // position without a number of its own.
    static const std::vector<Call<IVeskTcpSocket>> calls = {
        {"Get", [](auto* o) { return o->Get(11u, 12u, kProbe, P(14)); }, {11, 12, U(&kProbe), A(14)}},
        {"Set", [](auto* o) { return o->Set(21u, 22u, P(23)); }, {21, 22, A(23)}},
        {"IsOpened", [](auto* o) { return o->IsOpened(P(31)); }, {A(31)}},
        {"GetBlockSize", [](auto* o) { return o->GetBlockSize(P(41)); }, {A(41)}},
        {"GetHandle", [](auto* o) { return o->GetHandle(51u, P(52)); }, {51, A(52)}},
        {"Read", [](auto* o) { return o->Read(P(61)); }, {A(61)}},
        {"Write", [](auto* o) { return o->Write(P(71), 72u); }, {A(71), 72}},
        {"Close", [](auto* o) { return o->Close(81u); }, {81}},
        {"Attach",
         [](auto* o) { return o->Attach(P(91), 92u, 93u, P(94), P(95), P(96)); },
         {A(91), 92, 93, A(94), A(95), A(96)}},
        {"Detach", [](auto* o) { return o->Detach(101u); }, {101}},
        {"Clone", [](auto* o) { return o->Clone(P(111), kProbe, P(113)); }, {A(111), U(&kProbe), A(113)}},
        {"Open",
         [](auto* o) { return o->Open(P(121), -122, -123, -124); },
         {A(121), U(-122), U(-123), U(-124)}},
        {"GetSockAddress",
         [](auto* o) { return o->GetSockAddress(P(131), P(132), P(133), P(134)); },
         {A(131), A(132), A(133), A(134)}},
        {"GetSockOpt",
         [](auto* o) { return o->GetSockOpt(141u, -142, -143, P(144)); },
         {141, U(-142), U(-143), A(144)}},
        {"SetSockOpt",
         [](auto* o) { return o->SetSockOpt(151u, -152, -153, P(154)); },
         {151, U(-152), U(-153), A(154)}},
        {"Connect",
         [](auto* o) { return o->Connect(Text(161), 162u, 163u, P(164), -165); },
         {161, 162, 163, A(164), U(-165)}},
    };
    return calls;
}

// Every operation of IVeskNetIoOperation, from IObjectHolder::Get on.
const std::vector<Call<IVeskNetIoOperation>>& OperationCalls() {
    // Numbered like the socket rows, up to SetPort as row 31 with 311. The highest slot used is
    // 301, which must stay below the size of g_slots when rows are added. IsPending is row 4 and
    // expects an empty list.
    static const std::vector<Call<IVeskNetIoOperation>> calls = {
        {"Get", [](auto* o) { return o->Get(11u, 12u, kProbe, P(14)); }, {11, 12, U(&kProbe), A(14)}},
        {"Set", [](auto* o) { return o->Set(21u, 22u, P(23)); }, {21, 22, A(23)}},
        {"GetOwnerThread", [](auto* o) { return o->GetOwnerThread(P(31)); }, {A(31)}},
        {"IsPending", [](auto* o) { return o->IsPending(); }, {}},
        {"AllocIoBuffer",
         [](auto* o) { return o->AllocIoBuffer(51u, P(52), 53u, 54u, 55u, P(56)); },
         {51, A(52), 53, 54, 55, A(56)}},
        {"GetIoBufferObject",
         [](auto* o) { return o->GetIoBufferObject(61u, P(62), P(63)); },
         {61, A(62), A(63)}},
        {"SetIoBufferObject", [](auto* o) { return o->SetIoBufferObject(71u, P(72)); }, {71, A(72)}},
        {"GetIoParams", [](auto* o) { return o->GetIoParams(81u, P(82)); }, {81, A(82)}},
        {"GetOpParams", [](auto* o) { return o->GetOpParams(P(91), P(92), P(93)); }, {A(91), A(92), A(93)}},
        {"SetOpParams", [](auto* o) { return o->SetOpParams(101u, P(102), 103u); }, {101, A(102), 103}},
        {"SetOpParam1", [](auto* o) { return o->SetOpParam1(111u); }, {111}},
        {"GetIoBufferSize", [](auto* o) { return o->GetIoBufferSize(P(121), P(122)); }, {A(121), A(122)}},
        {"SetIoBufferSize", [](auto* o) { return o->SetIoBufferSize(131u); }, {131}},
        {"SetIoBuffer", [](auto* o) { return o->SetIoBuffer(141u, 142u, 143u); }, {141, 142, 143}},
        {"ResetIoBuffers", [](auto* o) { return o->ResetIoBuffers(151u, P(152)); }, {151, A(152)}},
        {"SetIoBuffers", [](auto* o) { return o->SetIoBuffers(P(161), 162u, 163u); }, {A(161), 162, 163}},
        {"AddIoBuffers", [](auto* o) { return o->AddIoBuffers(P(171), 172u, 173u); }, {A(171), 172, 173}},
        {"WriteIoBuffers",
         [](auto* o) { return o->WriteIoBuffers(P(181), P(182), P(183), P(184)); },
         {A(181), A(182), A(183), A(184)}},
        {"WriteTo",
         [](auto* o) { return o->WriteTo(191u, P(192), P(193), P(194), P(195)); },
         {191, A(192), A(193), A(194), A(195)}},
        {"GetCompletedResult",
         [](auto* o) { return o->GetCompletedResult(P(201), P(202), P(203)); },
         {A(201), A(202), A(203)}},
        {"SetCompletedResult", [](auto* o) { return o->SetCompletedResult(211u); }, {211}},
        {"SetTransferred", [](auto* o) { return o->SetTransferred(221u); }, {221}},
        {"Advance", [](auto* o) { return o->Advance(231u); }, {231}},
        {"GetCompletedObject",
         [](auto* o) { return o->GetCompletedObject(241u, kProbe, P(243)); },
         {241, U(&kProbe), A(243)}},
        {"SetCompletedObject", [](auto* o) { return o->SetCompletedObject(P(251)); }, {A(251)}},
        {"GetPeerAddress",
         [](auto* o) { return o->GetPeerAddress(P(261), P(262), P(263), P(264)); },
         {A(261), A(262), A(263), A(264)}},
        {"SetPeerAddress",
         [](auto* o) { return o->SetPeerAddress(271u, Text(272), P(273), 274u, 275u); },
         {271, 272, A(273), 274, 275}},
        {"GetHost", [](auto* o) { return o->GetHost(P(281)); }, {A(281)}},
        {"SetHost", [](auto* o) { return o->SetHost(Text(291), 292u); }, {291, 292}},
        {"GetPort", [](auto* o) { return o->GetPort(P(301)); }, {A(301)}},
        {"SetPort", [](auto* o) { return o->SetPort(311u); }, {311}},
    };
    return calls;
}

// Overrides one operation; every other slot is the stub's.
class CReadOnlySocket final
    : public vesksdk::CComObjectChain<CReadOnlySocket, vesksdk::CMultiThreadModelObject,
                                      vesksdk::CVeskTcpSocketStub<>> {
public:
    // Answers S_OK where the stub would answer E_NOTIMPL, so the test can see that an override
    // takes effect without disturbing the other slots.
    HRESULT Read(IVeskIoOperation*) noexcept override { return S_OK; }
};

// Overrides nothing, which also shows that the stub alone leaves no pure virtual method behind:
// otherwise the object could not be created.
class CEmptyOperation final
    : public vesksdk::CComObjectChain<CEmptyOperation, vesksdk::CMultiThreadModelObject,
                                      vesksdk::CVeskNetIoOperationStub<>> {};

class CSocketWrapper final : public vesksdk::CComObjectChain<CSocketWrapper, vesksdk::CMultiThreadModelObject,
                                                             vesksdk::CVeskTcpSocketForward<>> {
public:
    // The target is set once, at construction, and the wrapper then holds a reference to it. Null
    // is accepted and leaves the wrapper refusing its operations.
    explicit CSocketWrapper(IVeskTcpSocket* inner) noexcept { SetForwardTarget(inner); }
};

// The socket plug-in's shape: the core's operation underneath, the address operations of its own.
class COperationWrapper final
    : public vesksdk::CComObjectChain<COperationWrapper, vesksdk::CMultiThreadModelObject,
                                      vesksdk::CVeskNetIoOperationForward<>> {
public:
    explicit COperationWrapper(IVeskNetIoOperation* inner) noexcept { SetForwardTarget(inner); }
};

// Creates an object and returns it as interface I. The smart pointer takes over the reference from
// CreateObject without adding one, so a new object has a count of 1; the reference counts checked
// in the last test depend on this.
template <class T, class I, class... A>
CInterfacePtr<I> Make(A... args) {
    I* made = nullptr;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_EQ((vesksdk::CreateObject<T, I>(&made, args...)), S_OK);
    return CInterfacePtr<I>(made, false);
}

TEST(InterfaceStubs, EverySlotAnswersNotImplementedButTheOverride) {
    auto socket = Make<CReadOnlySocket, IVeskTcpSocket>();
    // Guards the table itself: a lost row would otherwise pass unnoticed, because the loops check
    // only the rows that are there.
    EXPECT_EQ(SocketCalls().size(), 16u);
    for (const auto& c : SocketCalls()) {
        // The name is turned into a std::string so that == compares the text; two const char
        // pointers would be compared by address.
        EXPECT_EQ(c.call(socket.get()), std::string(c.name) == "Read" ? S_OK : E_NOTIMPL) << c.name;
    }
    auto operation = Make<CEmptyOperation, IVeskNetIoOperation>();
    EXPECT_EQ(OperationCalls().size(), 31u);
    for (const auto& c : OperationCalls()) EXPECT_EQ(c.call(operation.get()), E_NOTIMPL) << c.name;

    // Out-pointers of the stubs are cleared, as a refusing callee must.
    void* out = &g_slots[0];
    EXPECT_EQ(socket->Get(0, 0, IID_IUnknown, &out), E_NOTIMPL);
    EXPECT_EQ(out, nullptr);
    // Made non-null again, because the previous call left it null and a stub that did not clear it
    // would go unnoticed.
    out = &g_slots[0];
    EXPECT_EQ(socket->Clone(nullptr, IID_IUnknown, &out), E_NOTIMPL);
    EXPECT_EQ(out, nullptr);
    out = &g_slots[0];
    EXPECT_EQ(operation->GetCompletedObject(0, IID_IUnknown, &out), E_NOTIMPL);
    EXPECT_EQ(out, nullptr);
}

TEST(InterfaceStubs, AStubFaceAnswersItsInterfacesChain) {
    auto socket = Make<CReadOnlySocket, IVeskTcpSocket>();
    // The four ids must lead to one and the same address, the one the socket pointer already has,
    // so a caller may ask for a base interface without getting a different face.
    for (const IID* iid :
         {&IID_IVeskTcpSocket, &IID_IVeskRawSocket, &IID_IVeskIoDevice, &IID_IObjectHolder}) {
        CInterfacePtr<IUnknown> face;
        EXPECT_EQ(socket->QueryInterface(*iid, reinterpret_cast<void**>(face.put())), S_OK);
        EXPECT_EQ(static_cast<void*>(face.get()), static_cast<void*>(socket.get()));
    }
    CInterfacePtr<IUnknown> none;
    // Another socket interface, outside this chain, has to be refused.
    EXPECT_EQ(socket->QueryInterface(IID_IVeskUdpSocket, reinterpret_cast<void**>(none.put())),
              E_NOINTERFACE);
}

TEST(InterfaceForwards, EverySlotReachesTheSameOperationOfTheInnerObjectWithItsArguments) {
    auto inner = Make<CRecordingSocket, IVeskTcpSocket>();
    auto wrapper = Make<CSocketWrapper, IVeskTcpSocket>(inner.get());
    // This downcast is valid because Make created exactly this class. The raw pointer adds no
    // reference, so inner must outlive its use.
    auto* recorder = static_cast<CRecordingSocket*>(inner.get());
    for (const auto& c : SocketCalls()) {
        // Clearing first makes sure that a wrapper which answers by itself is not credited with
        // the name left by an earlier call.
        recorder->last.clear();
        EXPECT_EQ(c.call(wrapper.get()), CRecorder::kAnswer) << c.name;
        EXPECT_EQ(recorder->last, c.name);
        // For Connect the list must be 161, 162, 163, the address of slot 164 and -165 widened to
        // 64 bits; a dropped, swapped or narrowed argument breaks the match.
        EXPECT_EQ(recorder->lastArgs, c.args) << c.name;
    }

    // The operation interface goes through the same three checks: the answer, the name and the
    // arguments.
    auto innerOp = Make<CRecordingOperation, IVeskNetIoOperation>();
    auto wrapperOp = Make<COperationWrapper, IVeskNetIoOperation>(innerOp.get());
    auto* opRecorder = static_cast<CRecordingOperation*>(innerOp.get());
    for (const auto& c : OperationCalls()) {
        opRecorder->last.clear();
        EXPECT_EQ(c.call(wrapperOp.get()), CRecorder::kAnswer) << c.name;
        EXPECT_EQ(opRecorder->last, c.name);
        EXPECT_EQ(opRecorder->lastArgs, c.args) << c.name;
    }
}

TEST(InterfaceForwards, TheWrapperHoldsItsTargetAndAnswersNotImplementedWithout) {
    auto inner = Make<CRecordingSocket, IVeskTcpSocket>();
    auto wrapper = Make<CSocketWrapper, IVeskTcpSocket>(inner.get());
    EXPECT_EQ(inner->AddRef(), 3u);  // the test, the wrapper, this probe
    inner->Release();
    // Dropping the last reference destroys the wrapper, which must release its target. The next
    // probe then counts the test and itself, 2 instead of 3.
    wrapper = nullptr;
    EXPECT_EQ(inner->AddRef(), 2u);
    inner->Release();

    // Without a target there is nothing to forward to, so the wrapper has to act like a stub and
    // refuse, never calling through the null pointer.
    auto orphan = Make<CSocketWrapper, IVeskTcpSocket>(static_cast<IVeskTcpSocket*>(nullptr));
    for (const auto& c : SocketCalls()) EXPECT_EQ(c.call(orphan.get()), E_NOTIMPL) << c.name;
    auto orphanOp = Make<COperationWrapper, IVeskNetIoOperation>(static_cast<IVeskNetIoOperation*>(nullptr));
    for (const auto& c : OperationCalls()) EXPECT_EQ(c.call(orphanOp.get()), E_NOTIMPL) << c.name;
}

}  // namespace
