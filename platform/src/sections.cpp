// Shared sections. Anonymous ones are memfds sealed against growing and shrinking, so a view never runs past
// the end of its file and faults on touch; named ones are 0600 POSIX shared memory of the effective user,
// made with O_EXCL and opened only when still private to that user. A view is never larger than the
// section's current size.

#include "pal/sections.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "pal_internal.h"

namespace pal::detail {
namespace {

constexpr DWORD kErrorInvalidAddress = 487;

class SectionObject final : public KernelObject {
public:
    SectionObject(int fd, bool writable, std::string unlinkName) noexcept
        : KernelObject(ObjectKind::Section),
          m_fd(fd),
          m_writable(writable),
          m_unlinkName(std::move(unlinkName)) {}
    ~SectionObject() override { CloseFd(m_fd); }
    // The creator removes the name with its last handle; views and other openers keep the memory.
    void OnLastHandleClosed() noexcept override {
        if (!m_unlinkName.empty()) shm_unlink(m_unlinkName.c_str());
    }
    int fd() const noexcept { return m_fd; }
    bool writable() const noexcept { return m_writable; }

private:
    int m_fd;
    bool m_writable;
    std::string m_unlinkName;
};

struct Views {
    std::mutex lock;
    std::map<uintptr_t, size_t> lengths;
};

Views& TheViews() noexcept {
    static Views* views = new Views;  // never destroyed
    return *views;
}

// "/tavrin." + the effective uid + "." + name with "/" and "\" made "_"; empty when too long. The uid keeps
// the names of different users apart.
std::string ShmName(const char* name) {
    std::string full = "/tavrin." + std::to_string(geteuid()) + ".";
    for (const char* p = name; *p != '\0'; ++p) full += (*p == '/' || *p == '\\') ? '_' : *p;
    if (full.size() - 1 > 255) return {};
    return full;
}

// Opens an existing named section only when it is a regular file of the effective user that no one else may
// read or write: anything else may have been planted (/dev/shm is writable by all). Nonblocking, so a planted
// FIFO does not hold the caller; -1 with the error set.
int OpenOwnSection(const std::string& shm, bool writable) noexcept {
    UniqueFd fd(
        MoveAboveStdio(shm_open(shm.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK, 0)));
    if (!fd) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        SetError(ERROR_ACCESS_DENIED);
        return -1;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    return fd.release();
}

HANDLE Register(int fd, bool writable, std::string unlinkName) noexcept {
    auto section = MakeObject<SectionObject>(fd, writable, std::move(unlinkName));
    if (!section) {
        CloseFd(fd);
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return RegisterHandle(std::move(section));
}

}  // namespace
}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES*, DWORD protect, DWORD maximumSizeHigh,
                                  DWORD maximumSizeLow, const char* name) noexcept {
    const uint64_t size = (uint64_t{maximumSizeHigh} << 32) | maximumSizeLow;
    // Sections backed by a file are not served; a section has a fixed, non-zero size.
    if (file != INVALID_HANDLE_VALUE || (protect != PAGE_READWRITE && protect != PAGE_READONLY) ||
        size == 0 || size > static_cast<uint64_t>(INT64_MAX)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool writable = protect == PAGE_READWRITE;
    if (name == nullptr) {
        UniqueFd fd(MoveAboveStdio(memfd_create("tavrin.section", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
        if (!fd || ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
            fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
        HANDLE h = Register(fd.release(), writable, {});
        if (h != nullptr) SetError(ERROR_SUCCESS);
        return h;
    }
    std::string shm;
    try {
        shm = ShmName(name);
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (shm.empty()) {
        SetError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    int raw = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw >= 0) {
        UniqueFd fd(MoveAboveStdio(raw));
        if (!fd || fchmod(fd.get(), 0600) != 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
            const int err = errno;
            shm_unlink(shm.c_str());
            SetLastErrorFromErrno(err);
            return nullptr;
        }
        HANDLE h = Register(fd.release(), writable, shm);
        if (h == nullptr) {
            shm_unlink(shm.c_str());
            return nullptr;
        }
        SetError(ERROR_SUCCESS);
        return h;
    }
    if (errno != EEXIST) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    // An existing section is opened; the caller learns it from error 183.
    const int fd = OpenOwnSection(shm, writable);
    if (fd < 0) return nullptr;
    HANDLE h = Register(fd, writable, {});
    if (h != nullptr) SetError(ERROR_ALREADY_EXISTS);
    return h;
}

PAL_API HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL, const char* name) noexcept {
    if (name == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string shm;
    try {
        shm = ShmName(name);
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (shm.empty()) {
        SetError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    const bool writable = (desiredAccess & FILE_MAP_WRITE) != 0;
    const int fd = OpenOwnSection(shm, writable);
    if (fd < 0) return nullptr;
    return Register(fd, writable, {});
}

PAL_API void* MapViewOfFile(HANDLE h, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                            size_t bytes) noexcept {
    Ref<SectionObject> section = LookupAs<SectionObject>(h, ObjectKind::Section);
    if (!section) return nullptr;
    if (offsetHigh != 0 || offsetLow != 0) {
        SetError(ERROR_INVALID_PARAMETER);  // views start at the beginning
        return nullptr;
    }
    const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    if (write && !section->writable()) {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat st {};
    if (fstat(section->fd(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (bytes == 0) bytes = static_cast<size_t>(size);
    if (bytes == 0 || bytes > size) {
        SetError(ERROR_INVALID_PARAMETER);  // a view past the end would fault on touch
        return nullptr;
    }
    void* view =
        mmap(nullptr, bytes, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, section->fd(), 0);
    if (view == MAP_FAILED) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    Views& v = TheViews();
    std::lock_guard<std::mutex> lock(v.lock);
    try {
        v.lengths[reinterpret_cast<uintptr_t>(view)] = bytes;
    } catch (...) {
        munmap(view, bytes);
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return view;
}

PAL_API BOOL UnmapViewOfFile(const void* address) noexcept {
    size_t length = 0;
    {
        Views& v = TheViews();
        std::lock_guard<std::mutex> lock(v.lock);
        auto it = v.lengths.find(reinterpret_cast<uintptr_t>(address));
        if (it == v.lengths.end()) {
            SetError(kErrorInvalidAddress);
            return 0;
        }
        length = it->second;
        v.lengths.erase(it);
    }
    munmap(const_cast<void*>(address), length);
    return 1;
}

}  // extern "C"

namespace pal {

int ExportSectionFd(HANDLE h) noexcept {
    Ref<SectionObject> section = LookupAs<SectionObject>(h, ObjectKind::Section);
    if (!section) return -1;
    const int fd = fcntl(section->fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) SetLastErrorFromErrno(errno);
    return fd;
}

HANDLE AdoptSectionFd(int fd) noexcept {
    if (fd < 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only a memfd sealed against shrinking: a peer could otherwise shrink it under our views. One that
    // allows sealing is sealed here.
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals >= 0 && (seals & F_SEAL_SHRINK) == 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) == 0) {
        seals |= F_SEAL_SHRINK;
    }
    struct stat st {};
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
        CloseFd(fd);
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int owned = fd;
    if (fd < 3) {
        owned = MoveAboveStdio(fd);
    } else {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (owned < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    const bool writable = (seals & F_SEAL_WRITE) == 0 && (fcntl(owned, F_GETFL) & O_ACCMODE) == O_RDWR;
    return Register(owned, writable, {});
}

BOOL GetSectionSize(HANDLE h, uint64_t* size) noexcept {
    Ref<SectionObject> section = LookupAs<SectionObject>(h, ObjectKind::Section);
    if (!section || size == nullptr) {
        SetError(!section ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct stat st {};
    if (fstat(section->fd(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return 1;
}

BOOL SealSectionSize(HANDLE h) noexcept {
    Ref<SectionObject> section = LookupAs<SectionObject>(h, ObjectKind::Section);
    if (!section) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const int seals = fcntl(section->fd(), F_GET_SEALS);
    if (seals >= 0 && ((seals & F_SEAL_SHRINK) != 0 || fcntl(section->fd(), F_ADD_SEALS, F_SEAL_SHRINK) == 0))
        return 1;
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
}

}  // namespace pal
