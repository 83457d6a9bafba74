// Size, position, end of file, block reservation and flushing of the layer's file handles. Regular files and
// block devices answer from their fd; FIFOs, sockets and character devices have no size, and a flush of them
// succeeds at once (waiting for a pipe's reader could hold a frame thread for good).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "pal/errors.h"
#include "pal/file_info.h"
#include "pal_internal.h"

namespace pal::detail {

int FileFdOf(KernelObject* obj) noexcept;
int DirectoryFdOf(KernelObject* obj) noexcept;

namespace {

std::atomic<bool> g_refuseAllocation{false};

// The fd of a file or directory handle, -1 with nothing set for a stream or socket, -2 with last error 6.
int FdOf(HANDLE h, Ref<KernelObject>& keep) noexcept {
    keep = LookupHandle(h);
    if (!keep) {
        SetError(ERROR_INVALID_HANDLE);
        return -2;
    }
    if (keep->kind() == ObjectKind::File) return FileFdOf(keep.get());
    if (keep->kind() == ObjectKind::Directory) return DirectoryFdOf(keep.get());
    if (keep->kind() == ObjectKind::Stream || keep->kind() == ObjectKind::Socket ||
        keep->kind() == ObjectKind::Pipe)
        return -1;
    SetError(ERROR_INVALID_HANDLE);
    return -2;
}

bool Writable(int fd) noexcept {
    const int mode = fcntl(fd, F_GETFL);
    return mode >= 0 && (mode & O_ACCMODE) != O_RDONLY;
}

}  // namespace

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API DWORD GetFileSize(HANDLE h, DWORD* high) noexcept {
    Ref<KernelObject> keep;
    const int fd = FdOf(h, keep);
    if (fd == -2) return INVALID_FILE_SIZE;
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_FILE_SIZE;
    }
    if (fd < 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        SetError(ERROR_INVALID_FUNCTION);  // pipes, sockets, character devices and folders have no size
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &size) != 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_FILE_SIZE;
    }
    if (high != nullptr) *high = static_cast<DWORD>(size >> 32);
    SetError(0);  // a low half of 0xFFFFFFFF is a size too
    return static_cast<DWORD>(size);
}

PAL_API BOOL FlushFileBuffers(HANDLE h) noexcept {
    Ref<KernelObject> keep;
    const int fd = FdOf(h, keep);
    if (fd == -2) return 0;
    struct stat st {};
    if (fd < 0 || (fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))) return 1;
    while (fsync(fd) != 0) {
        if (errno == EINTR) continue;
        SetLastErrorFromErrno(errno);
        return 0;
    }
    return 1;
}

PAL_API DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distanceHigh, DWORD method) noexcept {
    Ref<KernelObject> keep;
    const int fd = FdOf(h, keep);
    if (fd < 0) {
        if (fd == -1) SetError(ERROR_INVALID_FUNCTION);
        return INVALID_SET_FILE_POINTER;
    }
    int whence;
    switch (method) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            SetError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
    }
    // Without a high half the distance is a signed 32-bit value, as on Windows.
    const int64_t move =
        distanceHigh != nullptr
            ? static_cast<int64_t>((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
            : int64_t{distance};
    const off_t at = lseek(fd, move, whence);
    if (at < 0) {
        SetError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32FromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
    SetError(0);
    return static_cast<DWORD>(at);
}

PAL_API BOOL SetEndOfFile(HANDLE h) noexcept {
    Ref<KernelObject> keep;
    const int fd = FdOf(h, keep);
    if (fd < 0) {
        if (fd == -1) SetError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    if (!Writable(fd)) {
        SetError(ERROR_ACCESS_DENIED);
        return 0;
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    while (ftruncate(fd, at) != 0) {
        if (errno == EINTR) continue;
        SetLastErrorFromErrno(errno);
        return 0;
    }
    return 1;
}

PAL_API BOOL SetFileInformationByHandle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info,
                                        DWORD size) noexcept {
    if (infoClass != FileAllocationInfo) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (info == nullptr || size < sizeof(FILE_ALLOCATION_INFO)) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Ref<KernelObject> keep;
    const int fd = FdOf(h, keep);
    if (fd < 0) {
        if (fd == -1) SetError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    const int64_t length = static_cast<const FILE_ALLOCATION_INFO*>(info)->AllocationSize.QuadPart;
    if (length < 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!Writable(fd)) {
        SetError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (g_refuseAllocation.load(std::memory_order_relaxed)) {
        SetError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (length == 0) return 1;
    // The kernel reserves the blocks and they read as zeros; nothing is written block by block.
    while (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) != 0) {
        if (errno == EINTR) continue;
        SetError(errno == EOPNOTSUPP || errno == ENOSYS ? ERROR_NOT_SUPPORTED : Win32FromErrno(errno));
        return 0;
    }
    return 1;
}

}  // extern "C"

namespace pal {

void RefuseFileAllocation(bool refuse) noexcept {
    g_refuseAllocation.store(refuse, std::memory_order_relaxed);
}

}  // namespace pal
