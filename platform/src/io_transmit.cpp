// TransmitFile: one request in the socket's write FIFO, in issue order with sends: the head, the file from
// the OVERLAPPED's offset by sendfile, the tail; one completion with the total.

#include <sys/stat.h>

#include "ws_internal.h"

namespace pal::detail {

std::atomic<bool> g_denyTransmitFile{false};

int FileFdOf(KernelObject* obj) noexcept;

int WsTransmitFile(SocketObject& s, HANDLE file, DWORD count, OVERLAPPED* ov,
                   const TRANSMIT_FILE_BUFFERS* bufs, DWORD) noexcept {
    Request* r = s.NewRequest();
    if (r == nullptr) return WSAENOBUFS;
    r->op = ReqOp::Transmit;
    r->iov = r->inlineIov;
    r->iovcnt = 2;
    r->iov[0] = iovec{bufs != nullptr ? bufs->Head : nullptr, bufs != nullptr ? bufs->HeadLength : 0u};
    r->iov[1] = iovec{bufs != nullptr ? bufs->Tail : nullptr, bufs != nullptr ? bufs->TailLength : 0u};
    if (r->iov[0].iov_base == nullptr) r->iov[0].iov_len = 0;
    if (r->iov[1].iov_base == nullptr) r->iov[1].iov_len = 0;
    if (file != nullptr) {
        Ref<KernelObject> f = LookupHandle(file);
        const int fd = FileFdOf(f.get());
        if (fd < 0) {
            s.FreeRequest(r);
            return WSA_INVALID_HANDLE;
        }
        const int64_t offset = static_cast<int64_t>(ov->Offset | (uint64_t{ov->OffsetHigh} << 32));
        uint64_t left = count;
        if (count == 0) {
            struct stat st {};
            if (fstat(fd, &st) == 0 && st.st_size > offset) left = static_cast<uint64_t>(st.st_size - offset);
        }
        r->file = std::move(f);
        r->fileFd = fd;
        r->fileOffset = offset;
        r->fileLeft = left;
    }
    return s.Issue(r, ov, nullptr, nullptr);
}

}  // namespace pal::detail
