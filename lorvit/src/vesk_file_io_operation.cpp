/*
 * Gives a base I/O operation a 64-bit file position, kept in the two 32-bit offset halves of the
 * base's OVERLAPPED. New builds the wrapper and registers it with the base; the constructor
 * fetches the OVERLAPPED pointer that GetPosition and SetPosition then share. Without that pointer
 * both answer E_NOTIMPL.
 */
#include "vesk_file_io_operation.h"

#include "tavrin/sdk/logger_client.h"

namespace lorvit {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskIoOperation(file)");

constexpr uint32_t kParamOverlapped = 0;

}  // namespace

HRESULT CVeskFileIoOperation::New(IVeskIoOperation* base, REFIID riid, void** ppObject) noexcept {
    if (base == nullptr || ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    IVeskFileIoOperation* made = nullptr;
    if (const HRESULT hr = vesksdk::CreateObject<CVeskFileIoOperation>(&made, base); hr != S_OK) return hr;
    // Adopts the creation reference, so when QueryInterface refuses riid the local pointer still
    // gives it back.
    CInterfacePtr<IVeskFileIoOperation> object(made, false);
    // Completions hand this object, not the core's, to the owner's sink.
    base->Set(0, 0, object.get());
    return object->QueryInterface(riid, ppObject);
}

CVeskFileIoOperation::CVeskFileIoOperation(IVeskIoOperation* base) noexcept {
    SetForwardTarget(base);
    void* overlapped = nullptr;
    if (base != nullptr && base->GetIoParams(kParamOverlapped, &overlapped) == S_OK) {
        m_overlapped = static_cast<OVERLAPPED*>(overlapped);
    }
}

HRESULT CVeskFileIoOperation::GetPosition(uint64_t* pPosition) noexcept {
    VESK_TRACE(g_logger, "GetPosition: pPosition=" << pPosition);
    if (pPosition == nullptr) return E_INVALIDARG;
    if (m_overlapped == nullptr) return E_NOTIMPL;
    *pPosition = (uint64_t{m_overlapped->OffsetHigh} << 32) | m_overlapped->Offset;
    return S_OK;
}

HRESULT CVeskFileIoOperation::SetPosition(uint64_t nPosition) noexcept {
    VESK_TRACE(g_logger, "SetPosition: nPosition=" << nPosition);
    if (m_overlapped == nullptr) return E_NOTIMPL;
    // The cast keeps the low 32 bits: position 0x100000010 is stored as Offset 0x10 and OffsetHigh
    // 1.
    m_overlapped->Offset = static_cast<DWORD>(nPosition);
    m_overlapped->OffsetHigh = static_cast<DWORD>(nPosition >> 32);
    return S_OK;
}

}  // namespace lorvit
