/*
 * Wraps a core I/O operation so that it also carries a peer's process id and name. New makes the
 * wrapper, stamps the caller's own process id when asked to, and registers the wrapper with the
 * base operation. The getter and the setter both reach the address through Block, so the wrapper
 * keeps no copy of it and an error from the base comes back unchanged.
 */
#include "vesk_ipc_io_operation.h"

#include <algorithm>
#include <cstring>

#include "log_text.h"
#include "pal/handles.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/string_pair.h"

namespace pindle {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskIoOperation(ipcs)");

constexpr uint32_t kParamPeerAddress = 1;

void WriteAddress(IpcPeerAddress* block, uint32_t pid, const char* name, size_t length) noexcept {
    block->reserved = 0;
    block->pid = pid;
    // Clearing the whole field first keeps the tail of a longer, older name from showing behind a
    // shorter one. A name longer than kIpcNameUsed is cut without an error.
    std::memset(block->name, 0, sizeof block->name);
    if (name != nullptr) std::memcpy(block->name, name, std::min(length, kIpcNameUsed));
}

}  // namespace

HRESULT CVeskIpcIoOperation::New(IVeskIoOperation* base, bool ownAddress, REFIID riid,
                                 void** ppObject) noexcept {
    if (base == nullptr || ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    IVeskIpcIoOperation* made = nullptr;
    if (const HRESULT hr = vesksdk::CreateObject<CVeskIpcIoOperation>(&made, base); hr != S_OK) return hr;
    // Takes over the reference from CreateObject, so the early return below releases the wrapper
    // when there is no block.
    CInterfacePtr<IVeskIpcIoOperation> object(made, false);
    if (ownAddress) {
        HRESULT result = S_OK;
        IpcPeerAddress* block = static_cast<CVeskIpcIoOperation*>(made)->Block(&result);
        if (block == nullptr) return result;
        WriteAddress(block, GetCurrentProcessId(), nullptr, 0);
    }
    // Completions hand this object, not the core's, to the owner's sink.
    base->Set(0, 0, object.get());
    return object->QueryInterface(riid, ppObject);
}

CVeskIpcIoOperation::CVeskIpcIoOperation(IVeskIoOperation* base) noexcept { SetForwardTarget(base); }

IpcPeerAddress* CVeskIpcIoOperation::Block(HRESULT* result) noexcept {
    IVeskIoOperation* base = ForwardTarget();
    void* block = nullptr;
    *result = base != nullptr ? base->GetIoParams(kParamPeerAddress, &block) : E_NOTIMPL;
    // S_OK without a block becomes E_FAIL, so callers can return *result whenever the pointer is
    // null.
    if (*result == S_OK && block == nullptr) *result = E_FAIL;
    return *result == S_OK ? static_cast<IpcPeerAddress*>(block) : nullptr;
}

HRESULT CVeskIpcIoOperation::GetPeerAddress(IStringSetter* Name, uint32_t* pPid) noexcept {
    VESK_LOG(g_logger, 3, "GetPeerAddress: Name=" << vesksdk::Ptr(Name) << ", pPid=" << vesksdk::Ptr(pPid));
    HRESULT result = S_OK;
    const IpcPeerAddress* block = Block(&result);
    if (block == nullptr) return result;
    if (Name != nullptr) {
        // The search is bounded because the field may hold no terminator; it is then returned at
        // full length.
        const auto* end = static_cast<const char*>(std::memchr(block->name, 0, sizeof block->name));
        const size_t length = end != nullptr ? static_cast<size_t>(end - block->name) : sizeof block->name;
        Name->Set(vesksdk::MakeStringPair(std::string_view(block->name, length)));
    }
    if (pPid != nullptr) *pPid = block->pid;
    return S_OK;
}

HRESULT CVeskIpcIoOperation::SetPeerAddress(tagSTRING Name, uint32_t nPid) noexcept {
    VESK_LOG(g_logger, 3, "SetPeerAddress: Name=" << LogText(Name) << ", nPid=" << nPid);
    // An empty name is refused, so this method cannot clear a name that was set before.
    if (Name.text == nullptr || Name.length == 0) return E_INVALIDARG;
    HRESULT result = S_OK;
    IpcPeerAddress* block = Block(&result);
    if (block == nullptr) return result;
    WriteAddress(block, nPid != 0 ? nPid : GetCurrentProcessId(), Name.text, Name.length);
    return S_OK;
}

}  // namespace pindle
