// Overlapped regular files: epoll refuses them, so a small pool of workers runs pread/pwrite at the
// OVERLAPPED's offset and completes to the request's target like any socket request. A queued request can be
// cancelled (995); one a worker runs completes with its result. The fd closes once no worker holds the file.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>

#include "io_internal.h"
#include "pal/ioport.h"
#include "ws_internal.h"

namespace pal::detail {
namespace {

class FileObject final : public IoObject {
public:
    explicit FileObject(int fd) noexcept : IoObject(ObjectKind::File), m_fd(fd) {}
    ~FileObject() override { CloseFd(m_fd); }
    int fd() const noexcept { return m_fd; }
    void OnLastHandleClosed() noexcept override { CancelRequests(nullptr, 0); }
    size_t CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept override;

private:
    const int m_fd;
};

struct FileJob {
    Ref<FileObject> file;
    OVERLAPPED* ov = nullptr;
    void* buffer = nullptr;
    DWORD count = 0;
    int64_t offset = 0;
    bool write = false;
    bool running = false;
    DWORD tid = 0;
    Target target;
};

class FilePool {
public:
    bool Submit(FileJob* job) noexcept {
        {
            std::lock_guard<std::mutex> g(m_lock);
            try {
                while (m_threads < kThreads) {
                    std::thread([this] {
                        pthread_setname_np(pthread_self(), "pal-files");
                        Work();
                    }).detach();
                    ++m_threads;
                }
                m_queue.push_back(job);
            } catch (...) {
                return false;
            }
        }
        m_cv.notify_one();
        return true;
    }

    size_t Cancel(FileObject* file, OVERLAPPED* ov, DWORD thread) noexcept {
        std::vector<FileJob*> taken;
        size_t matched = 0;
        {
            std::lock_guard<std::mutex> g(m_lock);
            const auto match = [&](const FileJob* j) {
                return j->file.get() == file && (ov == nullptr || j->ov == ov) &&
                       (thread == 0 || j->tid == thread);
            };
            for (const FileJob* j : m_running) {
                if (match(j)) ++matched;  // completes with its result
            }
            for (auto it = m_queue.begin(); it != m_queue.end();) {
                if (match(*it)) {
                    try {
                        taken.push_back(*it);
                    } catch (...) {
                        ++it;
                        continue;  // left to run
                    }
                    ++matched;
                    it = m_queue.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (FileJob* j : taken) Finish(j, ERROR_OPERATION_ABORTED, 0);
        return matched;
    }

    void Hold(bool hold) noexcept {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_hold = hold;
        }
        m_cv.notify_all();
    }

private:
    static constexpr int kThreads = 4;

    static void Finish(FileJob* job, DWORD status, DWORD bytes) noexcept {
        Target t;
        t.MoveFrom(job->target);
        OVERLAPPED* ov = job->ov;
        delete job;
        Complete(t, ov, status, bytes);
    }

    static void Run(FileJob* job, DWORD& status, DWORD& bytes) noexcept {
        const int fd = job->file->fd();
        auto* p = static_cast<char*>(job->buffer);
        size_t done = 0;
        status = 0;
        while (done < job->count) {
            const ssize_t n =
                job->write ? pwrite(fd, p + done, job->count - done, job->offset + static_cast<off_t>(done))
                           : pread(fd, p + done, job->count - done, job->offset + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                status = Win32FromErrno(errno);
                break;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
            if (!job->write) break;  // a read completes with what one call gave
        }
        if (status == 0 && !job->write && done == 0 && job->count > 0) status = ERROR_HANDLE_EOF;
        bytes = static_cast<DWORD>(done);
    }

    void Work() noexcept {
        for (;;) {
            FileJob* job = nullptr;
            {
                std::unique_lock<std::mutex> g(m_lock);
                m_cv.wait(g, [this] { return !m_queue.empty() && !m_hold; });
                job = m_queue.front();
                m_queue.pop_front();
                try {
                    m_running.push_back(job);
                } catch (...) {
                    // It still runs; a cancel just does not see it.
                }
            }
            DWORD status = 0;
            DWORD bytes = 0;
            Run(job, status, bytes);
            {
                std::lock_guard<std::mutex> g(m_lock);
                for (size_t i = 0; i < m_running.size(); ++i) {
                    if (m_running[i] == job) {
                        m_running[i] = m_running.back();
                        m_running.pop_back();
                        break;
                    }
                }
            }
            Finish(job, status, bytes);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<FileJob*> m_queue;
    std::vector<FileJob*> m_running;
    int m_threads = 0;
    bool m_hold = false;
};

FilePool& ThePool() noexcept {
    // Never destroyed: its workers outlive static destruction.
    static FilePool* pool = new FilePool;
    return *pool;
}

size_t FileObject::CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept {
    return ThePool().Cancel(this, ov, thread);
}

Ref<FileObject> LookupFile(HANDLE h) noexcept { return LookupAs<FileObject>(h, ObjectKind::File); }

BOOL Queue(HANDLE h, void* buffer, DWORD count, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine,
           bool write) noexcept {
    Ref<FileObject> file = LookupFile(h);
    if (!file) return 0;
    if (ov == nullptr || (buffer == nullptr && count > 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* job = new (std::nothrow) FileJob;
    if (job == nullptr) {
        SetError(8);
        return 0;
    }
    ULONG_PTR key = 0;
    Ref<PortObject> port = file->assoc.Get(key);
    if (!MakeTarget(job->target, ov, routine, port.get(), key)) {
        delete job;
        SetError(8);
        return 0;
    }
    job->file = std::move(file);
    job->ov = ov;
    job->buffer = buffer;
    job->count = count;
    job->offset = static_cast<int64_t>(ov->Offset | (uint64_t{ov->OffsetHigh} << 32));
    job->write = write;
    job->tid = CurrentTid();
    ov->InternalHigh = 0;
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(ERROR_IO_PENDING, std::memory_order_release);
    if (!ThePool().Submit(job)) {
        delete job;
        SetError(8);
        return 0;
    }
    return 1;
}

}  // namespace

int FileFdOf(KernelObject* obj) noexcept {
    return obj != nullptr && obj->kind() == ObjectKind::File ? static_cast<FileObject*>(obj)->fd() : -1;
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API HANDLE CreateFileA(const char* name, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition,
                           DWORD, HANDLE) noexcept {
    if (name == nullptr || *name == '\0') {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    try {
        path = name;
    } catch (...) {
        SetError(8);
        return INVALID_HANDLE_VALUE;
    }
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    const bool rd = (access & GENERIC_READ) != 0;
    const bool wr = (access & GENERIC_WRITE) != 0;
    // Nonblocking, so that a FIFO or device never holds the caller before the regular-file check below.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY);
    bool reportExisting = false;
    switch (disposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            reportExisting = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            reportExisting = true;
            break;
        case TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        default:
            SetError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    bool existed = false;
    int fd = -1;
    if (reportExisting) {
        // Windows succeeds on an existing file and says so with 183.
        fd = open(path.c_str(), flags | O_EXCL, 0666);
        if (fd < 0 && errno == EEXIST) {
            existed = true;
            fd = open(path.c_str(), flags & ~O_CREAT, 0666);
        }
    } else {
        fd = open(path.c_str(), flags, 0666);
    }
    UniqueFd owned(MoveAboveStdio(fd));
    if (!owned) {
        // ENXIO: a FIFO without a reader, or a device without its driver; neither is a regular file.
        if (errno == ENXIO) {
            SetError(ERROR_ACCESS_DENIED);
        } else {
            SetLastErrorFromErrno(errno);
        }
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetError(ERROR_ACCESS_DENIED);  // regular files only
        return INVALID_HANDLE_VALUE;
    }
    fcntl(owned.get(), F_SETFL, fcntl(owned.get(), F_GETFL) & ~O_NONBLOCK);
    auto obj = MakeObject<FileObject>(owned.get());
    if (!obj) {
        SetError(8);
        return INVALID_HANDLE_VALUE;
    }
    owned.release();
    HANDLE h = RegisterHandle(std::move(obj));
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    SetError(existed ? ERROR_ALREADY_EXISTS : 0);
    return h;
}

PAL_API BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read, OVERLAPPED* ov) noexcept {
    if (read != nullptr) *read = 0;
    if (ov == nullptr) {
        Ref<FileObject> file = LookupFile(h);
        if (!file) return 0;
        ssize_t n;
        do {
            n = ::read(file->fd(), buffer, count);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            SetLastErrorFromErrno(errno);
            return 0;
        }
        if (read != nullptr) *read = static_cast<DWORD>(n);
        return 1;
    }
    if (!Queue(h, buffer, count, ov, nullptr, false)) return 0;
    SetError(ERROR_IO_PENDING);
    return 0;
}

PAL_API BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written, OVERLAPPED* ov) noexcept {
    if (written != nullptr) *written = 0;
    if (ov == nullptr) {
        Ref<FileObject> file = LookupFile(h);
        if (!file) return 0;
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(file->fd(), static_cast<const char*>(buffer) + done, count - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                SetLastErrorFromErrno(errno);
                return 0;
            }
            done += static_cast<size_t>(n);
        }
        if (written != nullptr) *written = static_cast<DWORD>(done);
        return 1;
    }
    if (!Queue(h, const_cast<void*>(buffer), count, ov, nullptr, true)) return 0;
    SetError(ERROR_IO_PENDING);
    return 0;
}

PAL_API BOOL ReadFileEx(HANDLE h, void* buffer, DWORD count, OVERLAPPED* ov,
                        LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    if (routine == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Queue(h, buffer, count, ov, routine, false);
}

PAL_API BOOL WriteFileEx(HANDLE h, const void* buffer, DWORD count, OVERLAPPED* ov,
                         LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    if (routine == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Queue(h, const_cast<void*>(buffer), count, ov, routine, true);
}

}  // extern "C"

namespace pal {

void HoldFileWorkers(bool hold) noexcept { ThePool().Hold(hold); }

}  // namespace pal
