#pragma once

#include <sys/types.h>

#include <string>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/model_object.h"

namespace mabrin {

// A sink of bytes into one open file, from the position it was opened at on.
class CDataTransmit_file final
    : public vesksdk::CComObject<CDataTransmit_file, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    using WriteFunction = ssize_t (*)(int fd, const void* data, size_t length);

    // Takes over fd; write is replaced by tests that need short writes.
    explicit CDataTransmit_file(int fd, WriteFunction write = &::write) noexcept;
    ~CDataTransmit_file() override;

    // null object: data (E_INVALIDARG for length 0), or a flush to disk without data; a string setter: its
    // text; an operation: every entry of its buffer area, then the operation is completed. Errors are errno.
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;

private:
    // 0 when every byte was written, else the errno of the write that failed.
    int WriteAll(const void* data, uint64_t length) noexcept;
    HRESULT WriteOperation(IVeskIoOperation* operation) noexcept;

    int m_fd;
    WriteFunction m_write;
};

// Opens path for the file transmit: read-write, created 0666 less the umask, never truncated, positioned at
// offset. 0, or the errno of the failure.
int OpenFileTransmit(const std::string& path, uint64_t offset, IDataTransmit** ppTransmit) noexcept;

}  // namespace mabrin
