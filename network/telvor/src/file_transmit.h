#pragma once

// File transmission of a stream socket: the transmitter its IDataTransmit face hands a file handle to.

#include "raw_socket.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace telvor {

// Transmit(object, file handle, offset) is the socket's transmission queue.
class CFileTransmit final
    : public vesksdk::CComObject<CFileTransmit, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    explicit CFileTransmit(CVeskRawSocket* socket) noexcept : m_socket(socket) {}

    HRESULT Transmit(IUnknown* object, const void* data, uint64_t offset) noexcept override;

private:
    CInterfacePtr<CVeskRawSocket> m_socket;
};

// The transmitter for socket, made on its first file transmission: with the provider's transmit-file entry a
// CFileTransmit (the file plug-in's read controller becomes the socket's when it has none), else the copy
// loop over the file plug-in; E_NOTIMPL when that is needed and "com.app.lorvit" is missing.
HRESULT NewFileTransmit(CVeskRawSocket* socket, IDataTransmit** ppTransmit) noexcept;

}  // namespace telvor
