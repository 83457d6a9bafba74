#pragma once

// Sends memory blocks and file ranges through a device by a copy loop, for devices whose provider has no
// transmit-file call: file pieces are read through the file plug-in's file and written in file order.

#include <deque>

#include "tavrin/device_interfaces.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace vesksdk {

class CFileTransmit1 final : public CComObject<CFileTransmit1, CMultiThreadModelObject, IDataTransmit>,
                             public vesk_message_events_impl {
public:
    // A transmit for device, reading 8 x blockSize bytes at a time (0: the device's block size). E_NOTIMPL
    // when the manager gives no file system ("com.app.lorvit").
    static HRESULT New(InstancesManager* manager, IUnknown* device, uint32_t blockSize,
                       IDataTransmit** ppTransmit) noexcept;

    CFileTransmit1(IVeskIoDevice* device, ITavrinThread* thread, IVeskFile* file, uint32_t readSize);
    ~CFileTransmit1() override;

    // object: an IStringSetter (its text, or without a pointer that many file bytes) or the caller's
    // operation, whose entries without a pointer are file bytes; data: the file handle; offset: where the
    // file bytes start. Completes the operation once; E_ACCESSDENIED while one is being served.
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t offset) noexcept override;
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    struct Read {
        CInterfacePtr<IVeskIoOperation> operation;
        bool done = false;
    };

    HRESULT Start(IUnknown* object, HANDLE file, uint64_t offset) noexcept;
    HRESULT AttachFile(HANDLE file) noexcept;
    bool Step() noexcept;
    void Consume() noexcept;
    void ReadDone(IVeskIoOperation* operation) noexcept;
    void WriteDone(IVeskIoOperation* operation, uint32_t bytes, bool fileData) noexcept;
    void WriteOut(IVeskIoOperation* operation) noexcept;
    void End(uint32_t error) noexcept;
    CInterfacePtr<IVeskIoOperation> NewOperation() noexcept;

    CInterfacePtr<IVeskIoDevice> m_device;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<IVeskFile> m_file;
    CInterfacePtr<ITavrin> m_frame;
    common::CMutex m_lock;  // the served operation and the work state
    CInterfacePtr<IVeskIoOperation> m_served;
    tag_OSBUFFER_IOAREA* m_area = nullptr;  // the served operation's: its entries are the work list
    uint64_t m_fileOffset = 0;
    uint64_t m_generation = 0;  // of the served transmission
    uint32_t m_readSize;
    std::deque<Read> m_reads;  // in file order
    uint32_t m_pendingWrites = 0;
};

}  // namespace vesksdk
