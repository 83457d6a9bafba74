/*
 * Writes bytes from several kinds of source to one open file. OpenFileTransmit opens and positions
 * the descriptor and hands it to a new object, which closes it when destroyed; Transmit finds the
 * source by probing the object's interfaces, and the data goes out through WriteAll. Nothing here
 * seeks again, so successive calls continue where the last one stopped. Failures may be positive
 * errno values, so callers must compare with S_OK and not test the sign.
 */
#include "operation/file_transmit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "tavrin/io_area.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/operation_helpers.h"

namespace mabrin {

namespace {

// Linux moves at most this much in one write anyway; it also keeps every count below SSIZE_MAX.
constexpr uint64_t kMaxChunk = 0x7FFFF000;

}  // namespace

CDataTransmit_file::CDataTransmit_file(int fd, WriteFunction write) noexcept : m_fd(fd), m_write(write) {}

CDataTransmit_file::~CDataTransmit_file() {
    if (m_fd >= 0) ::close(m_fd);
}

// A short write continues where it stopped: if 4 of 10 bytes are taken, the next call offers the
// other 6. After an error the bytes already written stay in the file.
int CDataTransmit_file::WriteAll(const void* data, uint64_t length) noexcept {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = m_write(m_fd, bytes, static_cast<size_t>(std::min(length, kMaxChunk)));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that moves nothing would loop for ever: report it as the device being full.
        if (written == 0) return ENOSPC;
        bytes += written;
        length -= static_cast<uint64_t>(written);
    }
    return 0;
}

// The E_INVALIDARG returns leave the operation uncompleted; once writing has begun, it is
// completed on success and failure alike.
HRESULT CDataTransmit_file::WriteOperation(IVeskIoOperation* operation) noexcept {
    void* param = nullptr;
    if (operation->GetIoParams(2, &param) != S_OK || param == nullptr) return E_INVALIDARG;
    const auto* area = static_cast<const tag_OSBUFFER_IOAREA*>(param);
    uint64_t total = 0;
    for (uint32_t i = 0; i < area->count; ++i) total += area->entries[i].length;
    if (total == 0) return E_INVALIDARG;
    for (uint32_t i = 0; i < area->count; ++i) {
        const IoBufferEntry& entry = area->entries[i];
        if (const int error = WriteAll(entry.pointer, entry.length); error != 0) {
            vesksdk::CompleteVeskIoOperation(operation, static_cast<uint32_t>(error), nullptr);
            return error;
        }
    }
    // Set before completion, since whoever waits for the operation may read the count as soon as
    // it completes.
    operation->SetTransferred(static_cast<uint32_t>(total));
    vesksdk::CompleteVeskIoOperation(operation, 0, nullptr);
    return S_OK;
}

HRESULT CDataTransmit_file::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    if (object == nullptr) {
        if (data == nullptr) {
            ::fsync(m_fd);
            return S_OK;
        }
        if (length == 0) return E_INVALIDARG;
        return WriteAll(data, length);
    }
    // Asked first, so an object with both interfaces sends its text. Empty text succeeds, unlike
    // raw data of length 0.
    if (CInterfaceQIPtr<IStringSetter> text(object); text) {
        tagSTRING value{0, nullptr};
        if (text->Get(&value) != S_OK) return E_INVALIDARG;
        if (value.length == 0) return S_OK;
        return WriteAll(value.text, value.length);
    }
    if (CInterfaceQIPtr<IVeskIoOperation> operation(object); operation)
        return WriteOperation(operation.get());
    return E_INVALIDARG;
}

int OpenFileTransmit(const std::string& path, uint64_t offset, IDataTransmit** ppTransmit) noexcept {
    *ppTransmit = nullptr;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    // The cap keeps an offset above LLONG_MAX from turning negative as off_t.
    if (offset != 0 && ::lseek(fd, static_cast<off_t>(std::min<uint64_t>(offset, LLONG_MAX)), SEEK_SET) < 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (vesksdk::CreateObject<CDataTransmit_file>(ppTransmit, fd) != S_OK) {
        ::close(fd);
        return ENOMEM;
    }
    return 0;
}

}  // namespace mabrin
