#include "accept_params.h"

#include <new>

#include "tavrin/results.h"
#include "tavrin/sdk/operation_helpers.h"

namespace telvor {

CAcceptdparams* CAcceptdparams::New(IVeskIoDevice* device, SOCKET socket,
                                    IVeskIoOperation* operation) noexcept {
    if (device == nullptr || operation == nullptr) return nullptr;
    auto* params = new (std::nothrow) CAcceptdparams(device, socket, operation);
    if (params == nullptr) return nullptr;
    if (operation->SetCompletedObject(device) != S_OK) {
        params->m_socket = INVALID_SOCKET;  // the caller keeps it
        params->Release();
        return nullptr;
    }
    return params;
}

CAcceptdparams::~CAcceptdparams() {
    // Never handed over (the listener closed before the hand-over ran): never leaked either.
    if (m_socket != INVALID_SOCKET) closesocket(m_socket);
}

HRESULT CAcceptdparams::QueryInterface(REFIID, void** ppv) noexcept {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOTIMPL;
}

HRESULT CAcceptdparams::Adopt() noexcept {
    const SOCKET socket = m_socket;
    m_socket = INVALID_SOCKET;
    const auto handle = reinterpret_cast<HANDLE>(socket);
    const HRESULT hr = m_device->Attach(nullptr, 1, 0, handle, handle, m_operation.get());
    if (hr != S_OK) closesocket(socket);
    // Every accept completes once: a device that was open already completed it, any other refusal did not.
    if (hr != S_OK && hr != S_FALSE) {
        vesksdk::CompleteVeskIoOperation(m_operation.get(), static_cast<uint32_t>(hr), nullptr);
    }
    return hr;
}

}  // namespace telvor
