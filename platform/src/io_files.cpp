// Overlapped regular files, block devices and the character devices epoll refuses (/dev/zero): a pool of
// workers that grows with the requests in flight runs pread/pwrite at the OVERLAPPED's offset (read/write for
// character devices) and completes to the request's target like any socket request. A queued request can be
// cancelled (995); one a worker runs completes with its result. The fd closes once no worker holds the file.

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "io_pipes.h"
#include "io_streams.h"
#include "pal/debug.h"
#include "pal/ioport.h"
#include "pal/sysinfo.h"
#include "ws_internal.h"

namespace pal::detail {
namespace {

// Opens a path, sorts the result by file type and carries out reads and writes on the kinds kept
// here. CreateFileA passes FIFOs, sockets and pollable character devices to RegisterStream and
// folders to RegisterDirectory; the rest become a FileObject. The read and write calls check the
// handle's kind again: without an OVERLAPPED, file I/O runs in the calling thread, otherwise Queue
// builds a FileJob and submits it to the one FilePool. A worker runs the job, and Finish frees it
// and delivers the result. The pool's lists and counters share one mutex, released before a
// completion is emitted.
class FileObject final : public IoObject {
public:
    FileObject(int fd, bool positional) noexcept
        : IoObject(ObjectKind::File), m_fd(fd), m_positional(positional) {}
    // The object owns the descriptor. Each FileJob holds a reference, so this cannot run while a
    // job for the file is queued or running.
    ~FileObject() override { CloseFd(m_fd); }
    int fd() const noexcept { return m_fd; }
    bool positional() const noexcept { return m_positional; }
    // Only stores the path; the unlink waits for OnLastHandleClosed. False means the copy ran out
    // of memory.
    bool DeleteOnClose(const std::string& path) noexcept {
        try {
            m_unlinkPath = path;
        } catch (...) {
            return false;
        }
        return true;
    }
    // The name goes first, then every queued request is cancelled. A request already in a worker
    // carries on, since an unlinked file stays usable through its open descriptor.
    void OnLastHandleClosed() noexcept override {
        if (!m_unlinkPath.empty()) unlink(m_unlinkPath.c_str());
        CancelRequests(nullptr, 0);
    }
    size_t CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept override;

private:
    const int m_fd;
    // True makes workers use pread/pwrite at the job's offset; false makes them use read/write and
    // ignore the offset.
    const bool m_positional;
    std::string m_unlinkPath;  // set before the handle is published
};

// One overlapped request. Queue owns it until Submit succeeds; from then on the pool does, and
// Finish deletes it. The buffer and the OVERLAPPED are the caller's, not copies, so both must stay
// valid until the completion.
struct FileJob {
    Ref<FileObject> file;
    OVERLAPPED* ov = nullptr;
    void* buffer = nullptr;
    DWORD count = 0;
    int64_t offset = 0;
    bool write = false;
    bool running = false;
    // The issuing thread, which lets Cancel pick out one thread's requests.
    DWORD tid = 0;
    Target target;
};

class FilePool {
public:
    // On true the job belongs to the pool and may already be finished and deleted, so the caller
    // must not touch it again. On false nothing was queued and the caller still owns it.
    bool Submit(FileJob* job) noexcept {
        {
            std::lock_guard<std::mutex> g(m_lock);
            try {
                m_queue.push_back(job);
            } catch (...) {
                return false;
            }
            GrowLocked();
        }
        m_cv.notify_one();
        return true;
    }

    // Counts the matching requests, running ones included, and withdraws those still queued. With
    // one match running and two queued it returns 3: the two finish with ERROR_OPERATION_ABORTED,
    // the first with its own result.
    size_t Cancel(FileObject* file, OVERLAPPED* ov, DWORD thread) noexcept {
        std::vector<FileJob*> taken;
        size_t matched = 0;
        {
            std::lock_guard<std::mutex> g(m_lock);
            const auto match = [&](const FileJob* j) {
                // A null ov matches every request of the file, and thread 0 matches any issuer.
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
                        // With no memory to remember the job, it stays queued and uncounted;
                        // erasing it here would lose its completion.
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
        // Done after the lock is released, because Complete must not be called with a lock of the
        // layer held. The jobs are out of the queue by now, so no worker can reach them.
        for (FileJob* j : taken) Finish(j, ERROR_OPERATION_ABORTED, 0);
        return matched;
    }

    // While held, requests pile up in the queue and workers take none; those already running
    // finish normally.
    void Hold(bool hold) noexcept {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_hold = hold;
        }
        // Wakes everyone, because wakeups sent by Submit during the hold were used up by workers
        // that found m_hold set and went back to waiting.
        m_cv.notify_all();
    }

private:
    // A worker per request in flight, up to twice the processors: more workers than that measured slower
    // (the thread that reissues the requests loses its turns among them). kMinThreads stay; the others
    // leave after kIdle without work.
    static constexpr int kMinThreads = 4;
    static constexpr std::chrono::seconds kIdle{5};

    // Worked out once, at first use. One processor gives max(4, 2) = 4, eight give max(4, 16) =
    // 16.
    static int MaxThreads() noexcept {
        static const int most = [] {
            SYSTEM_INFO info{};
            GetSystemInfo(&info);
            return std::max(kMinThreads, 2 * static_cast<int>(info.dwNumberOfProcessors));
        }();
        return most;
    }

    // Starts a worker when more requests wait than workers are free to take them.
    void GrowLocked() noexcept {
        // A woken worker counts as idle until it has the lock back, and its job counts as queued
        // until then, so the two sizes compare fairly. With 2 idle and 3 queued a worker is added;
        // with 3 idle and 3 queued none is.
        if (m_queue.size() <= m_idle || m_threads >= MaxThreads()) return;
        try {
            std::thread([this] {
                pthread_setname_np(pthread_self(), "pal-files");
                Work();
            }).detach();
            // The new worker cannot see the old count: it needs m_lock, which the caller of
            // GrowLocked still holds.
            ++m_threads;
        } catch (...) {
            // The workers there are take it in turn.
        }
    }

    // The single end of every submitted job, run or cancelled. Must be called without m_lock and
    // with the job already off both lists.
    static void Finish(FileJob* job, DWORD status, DWORD bytes) noexcept {
        Target t;
        // The target and ov are taken out first because the job is deleted before the completion
        // goes out. That drops the job's hold on the file, so if it was the last one, the
        // descriptor is closed by the time the program sees the completion.
        t.MoveFrom(job->target);
        OVERLAPPED* ov = job->ov;
        delete job;
        Complete(t, ov, status, bytes);
    }

    // Performs the transfer without any lock and reports through status and bytes. If a write
    // fails partway, bytes still holds what was written before the error. A count of 0 skips the
    // loop and succeeds with 0 bytes.
    static void Run(FileJob* job, DWORD& status, DWORD& bytes) noexcept {
        const int fd = job->file->fd();
        auto* p = static_cast<char*>(job->buffer);
        size_t done = 0;
        status = 0;
        while (done < job->count) {
            // Resumes a short write where it stopped: if the first call at offset 1000 writes 4096
            // of 8192 bytes, the next writes the remaining 4096 at 5096.
            const off_t at = job->offset + static_cast<off_t>(done);
            const size_t left = job->count - done;
            ssize_t n;
            if (job->file->positional()) {
                n = job->write ? pwrite(fd, p + done, left, at) : pread(fd, p + done, left, at);
            } else {
                n = job->write ? ::write(fd, p + done, left) : ::read(fd, p + done, left);
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                status = Win32FromErrno(errno);
                break;
            }
            // No progress and no error: end of file for a read. Leaving here keeps the loop from
            // spinning.
            if (n == 0) break;
            done += static_cast<size_t>(n);
            if (!job->write) break;  // a read completes with what one call gave
        }
        // In a 100-byte file, a 64-byte read at offset 90 gives 10 bytes and status 0, while one
        // at offset 100 gives 0 bytes and ERROR_HANDLE_EOF. A read that asked for nothing is not
        // an end of file.
        if (status == 0 && !job->write && done == 0 && job->count > 0) status = ERROR_HANDLE_EOF;
        bytes = static_cast<DWORD>(done);
    }

    // A worker's life: wait for a job, move it to m_running, run it unlocked, take it off the
    // list, finish it. m_lock is held only around the list and counter changes, so slow I/O does
    // not block submitters.
    void Work() noexcept {
        for (;;) {
            FileJob* job = nullptr;
            {
                std::unique_lock<std::mutex> g(m_lock);
                ++m_idle;
                // Returns the condition's value even after a timeout, so a job that arrives just
                // as the time runs out is still taken.
                const bool got = m_cv.wait_for(g, kIdle, [this] { return !m_queue.empty() && !m_hold; });
                --m_idle;
                if (!got) {
                    // Checked and decremented under the lock, so idle workers timing out together
                    // cannot all leave: at 5 one goes and the count becomes 4, and the next one
                    // stays. A later Submit sees the lowered count and can grow the pool again.
                    if (m_threads > kMinThreads) {
                        --m_threads;
                        return;
                    }
                    continue;
                }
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
                // The job must leave m_running before Finish deletes it, or Cancel would read
                // freed memory. Order in this list does not matter, so the last entry fills the
                // gap.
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

    // Guards every member below it. It is not held during file I/O or while completing.
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<FileJob*> m_queue;
    std::vector<FileJob*> m_running;
    size_t m_idle = 0;  // workers waiting for a request
    // Live workers, busy or idle.
    int m_threads = 0;
    bool m_hold = false;
};

FilePool& ThePool() noexcept {
    // Never destroyed: its workers outlive static destruction.
    static FilePool* pool = new FilePool;
    return *pool;
}

// Queued jobs live in the pool, not in the file, so the pool searches its lists for this object.
size_t FileObject::CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept {
    return ThePool().Cancel(this, ov, thread);
}

Ref<FileObject> LookupFile(HANDLE h) noexcept { return LookupAs<FileObject>(h, ObjectKind::File); }

// Shared by the four read and write calls for overlapped file requests. Returns 1 once the pool
// has the job; on 0 the last error is set and no completion will follow.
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
    // The port is looked up when the request is issued, so associating the file later does not
    // redirect requests already queued.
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
    // The two 32-bit halves form one 64-bit offset: OffsetHigh 1 and Offset 0x1000 give
    // 0x100001000. The widening before the shift keeps the high half from being lost.
    job->offset = static_cast<int64_t>(ov->Offset | (uint64_t{ov->OffsetHigh} << 32));
    job->write = write;
    job->tid = CurrentTid();
    ov->InternalHigh = 0;
    // The pending mark has to be in place before Submit, since a worker may complete the request
    // before Submit returns; storing it afterwards would overwrite the final status.
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(ERROR_IO_PENDING, std::memory_order_release);
    if (!ThePool().Submit(job)) {
        // Deleting the job also drops the file reference and, through the Target destructor, the
        // port or thread reference.
        delete job;
        SetError(8);
        return 0;
    }
    return 1;
}

// The name as the system sees it: "\\.\" is dropped, every other byte kept ("\" is a name byte here).
// Another machine's name is 53; "\\.\pipe\..." names a pipe, which no file open reaches.
bool NativePath(const char* name, std::string& path) noexcept {
    static constexpr char kDevicePrefix[] = "\\\\.\\";
    static constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
    // Tested before the shorter device prefix, which every pipe name also begins with; the other
    // way round, a pipe name would be opened as a file path.
    if (std::strncmp(name, kPipePrefix, sizeof kPipePrefix - 1) == 0) {
        SetError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (std::strncmp(name, kDevicePrefix, sizeof kDevicePrefix - 1) == 0) {
        // Skips 4 characters, so "\\.\/dev/zero" becomes "/dev/zero". The prefix alone leaves an
        // empty name, refused below.
        name += sizeof kDevicePrefix - 1;
    } else if (name[0] == '\\' && name[1] == '\\') {
        SetError(ERROR_BAD_NETPATH);
        return false;
    }
    if (*name == '\0') {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    try {
        path = name;
    } catch (...) {
        SetError(8);
        return false;
    }
    return true;
}

// A file system that refuses O_DIRECT (EINVAL at open) gets the file buffered; said once per process.
void ReportNoDirect() noexcept {
    static std::atomic<bool> said{false};
    // The exchange lets exactly one of several racing threads print the message.
    if (!said.exchange(true)) {
        OutputDebugStringA(
            "W pal: the file system refuses O_DIRECT; FILE_FLAG_NO_BUFFERING files are buffered\n");
    }
}

// Sets existed only when reportExisting is asked for and the file was already there. CREATE_NEW
// does not ask, so its own O_EXCL makes an existing file an error.
int OpenOnce(const std::string& path, int flags, bool reportExisting, bool& existed) noexcept {
    if (!reportExisting) return open(path.c_str(), flags, 0666);
    // Windows succeeds on an existing file and says so with 183.
    int fd = open(path.c_str(), flags | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
        existed = true;
        // O_TRUNC stays in the flags, so CREATE_ALWAYS on an existing file fails the exclusive
        // open, empties the file here and reports existed.
        fd = open(path.c_str(), flags & ~O_CREAT, 0666);
    }
    return fd;
}

int OpenWithDirect(const std::string& path, int flags, bool direct, bool reportExisting,
                   bool& existed) noexcept {
    if (!direct) return OpenOnce(path, flags, reportExisting, existed);
    int fd = OpenOnce(path, flags | O_DIRECT, reportExisting, existed);
    if (fd < 0 && errno == EINVAL) {
        existed = false;
        fd = OpenOnce(path, flags, reportExisting, existed);
        if (fd >= 0) ReportNoDirect();
    }
    return fd;
}

// Takes the errno as a value because the stat calls here may change errno.
DWORD OpenError(int err, const std::string& path, bool directory) noexcept {
    struct stat st {};
    if (err == ENXIO && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        return ERROR_PIPE_NOT_CONNECTED;  // a write-only FIFO open without a reader
    }
    if (err == ENXIO) return ERROR_ACCESS_DENIED;  // a device without its driver, a socket file
    if (directory && err == ENOTDIR) {
        // ENOTDIR has two causes, told apart by stat. If "a/file" is a regular file, opening it as
        // a folder gives ERROR_DIRECTORY; for "a/file/x" stat fails as well, giving
        // ERROR_PATH_NOT_FOUND.
        return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
    }
    return Win32FromErrnoForPath(err, path.c_str());
}

// ttys and /dev/ptmx go to the readiness driver; /dev/null, /dev/zero and the like (EPERM) to the pool.
bool EpollTakes(int fd) noexcept {
    UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    if (!ep) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    return epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

// The descriptor is borrowed: it stays open only as long as the caller keeps the object alive.
// Gives -1 for null or another kind of object.
int FileFdOf(KernelObject* obj) noexcept {
    return obj != nullptr && obj->kind() == ObjectKind::File ? static_cast<FileObject*>(obj)->fd() : -1;
}

// Takes ownership of fd, which is closed if no object can be made. The file is treated as
// positional, so fd must support pread and pwrite.
HANDLE RegisterFileFd(int fd) noexcept {
    auto obj = MakeObject<FileObject>(fd, true);
    if (!obj) {
        CloseFd(fd);
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = RegisterHandle(std::move(obj));
    return h == nullptr ? INVALID_HANDLE_VALUE : h;
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API HANDLE CreateFileA(const char* name, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition,
                           DWORD attributes, HANDLE) noexcept {
    if (name == nullptr || *name == '\0') {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (IsPipeName(name)) return OpenPipeClient(name, access, disposition);
    std::string path;
    if (!NativePath(name, path)) return INVALID_HANDLE_VALUE;
    const bool rd = (access & GENERIC_READ) != 0;
    const bool wr = (access & GENERIC_WRITE) != 0;
    // A folder handle needs backup semantics and neither generic right; asking for GENERIC_READ
    // makes it an ordinary open, which the type check below refuses for a folder.
    const bool directory = (attributes & FILE_FLAG_BACKUP_SEMANTICS) != 0 && !rd && !wr;
    // Nonblocking, so that a FIFO or device never holds the caller.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY);
    if (directory) flags = O_CLOEXEC | O_RDONLY | O_DIRECTORY;
    if ((attributes & FILE_FLAG_WRITE_THROUGH) != 0) flags |= O_DSYNC;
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
    // Opening a folder neither creates nor truncates, whatever the disposition added above.
    if (directory) flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    const bool direct = (attributes & FILE_FLAG_NO_BUFFERING) != 0 && !directory;
    bool existed = false;
    int fd = OpenWithDirect(path, flags, direct, reportExisting, existed);
    UniqueFd owned(MoveAboveStdio(fd));
    if (!owned) {
        SetError(OpenError(errno, path, directory));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (fstat(owned.get(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    const bool regular = S_ISREG(st.st_mode);
    // Needed because a plain read-only open of a folder succeeds on Linux.
    if (S_ISDIR(st.st_mode) != directory) {
        SetError(ERROR_ACCESS_DENIED);  // a folder opens only for listing with backup semantics
        return INVALID_HANDLE_VALUE;
    }
    // These leave before O_NONBLOCK is cleared below, so a stream's descriptor is handed over
    // still nonblocking.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (S_ISCHR(st.st_mode) && EpollTakes(owned.get()))) {
        HANDLE h = RegisterStream(owned.release());
        if (h != INVALID_HANDLE_VALUE) SetError(existed ? ERROR_ALREADY_EXISTS : 0);
        return h;
    }
    if (directory) {
        HANDLE h = RegisterDirectory(owned.release());
        if (h != INVALID_HANDLE_VALUE) SetError(0);
        return h;
    }
    // The open needed O_NONBLOCK, but from here on the calls should wait in the kernel: neither
    // Run nor the synchronous paths retry on EAGAIN.
    fcntl(owned.get(), F_SETFL, fcntl(owned.get(), F_GETFL) & ~O_NONBLOCK);
    if (regular && (attributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0) {
        posix_fadvise(owned.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    } else if (regular && (attributes & FILE_FLAG_RANDOM_ACCESS) != 0) {
        posix_fadvise(owned.get(), 0, 0, POSIX_FADV_RANDOM);
    }
    // Character devices such as /dev/zero take no offset; regular files and block devices do.
    auto obj = MakeObject<FileObject>(owned.get(), regular || S_ISBLK(st.st_mode));
    if (!obj) {
        SetError(8);
        return INVALID_HANDLE_VALUE;
    }
    // The object now owns the descriptor. Released only after MakeObject succeeded, so that it is
    // closed once on either path.
    owned.release();
    if (regular && (attributes & FILE_FLAG_DELETE_ON_CLOSE) != 0 && !obj->DeleteOnClose(path)) {
        SetError(8);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = RegisterHandle(std::move(obj));
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    // Set on success too: 183 is how a caller of CREATE_ALWAYS or OPEN_ALWAYS learns that the file
    // was there, and 0 clears any stale error.
    SetError(existed ? ERROR_ALREADY_EXISTS : 0);
    return h;
}

// Without an OVERLAPPED, reads at the descriptor's own position and advances it; end of file is
// then success with 0 bytes. With one, the call returns 0 and ERROR_IO_PENDING even if a worker
// has already finished, and the byte count comes with the completion.
PAL_API BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read, OVERLAPPED* ov) noexcept {
    if (read != nullptr) *read = 0;
    if (IsStream(h)) return StreamTransfer(h, false, buffer, count, read, ov, nullptr);
    if (IsPipe(h)) return PipeTransfer(h, false, buffer, count, read, ov, nullptr);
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
    if (IsStream(h)) return StreamTransfer(h, true, const_cast<void*>(buffer), count, written, ov, nullptr);
    if (IsPipe(h)) return PipeTransfer(h, true, const_cast<void*>(buffer), count, written, ov, nullptr);
    if (ov == nullptr) {
        Ref<FileObject> file = LookupFile(h);
        if (!file) return 0;
        size_t done = 0;
        // Repeats short writes, so success means the whole count was written.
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
    // Dropping const is harmless: for a write job, Run only passes the buffer to pwrite or write.
    if (!Queue(h, const_cast<void*>(buffer), count, ov, nullptr, true)) return 0;
    SetError(ERROR_IO_PENDING);
    return 0;
}

// Unlike ReadFile, an accepted request returns nonzero. The routine becomes the job's target, so
// the completion goes to the issuing thread as an APC and not to an associated port.
PAL_API BOOL ReadFileEx(HANDLE h, void* buffer, DWORD count, OVERLAPPED* ov,
                        LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    if (routine == nullptr || ov == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (IsStream(h)) return StreamTransfer(h, false, buffer, count, nullptr, ov, routine);
    if (IsPipe(h)) return PipeTransfer(h, false, buffer, count, nullptr, ov, routine);
    return Queue(h, buffer, count, ov, routine, false);
}

// Same rules as ReadFileEx; the routine and ov are checked before the handle's kind, so streams
// and pipes always receive both.
PAL_API BOOL WriteFileEx(HANDLE h, const void* buffer, DWORD count, OVERLAPPED* ov,
                         LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    if (routine == nullptr || ov == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (IsStream(h)) {
        return StreamTransfer(h, true, const_cast<void*>(buffer), count, nullptr, ov, routine);
    }
    if (IsPipe(h)) return PipeTransfer(h, true, const_cast<void*>(buffer), count, nullptr, ov, routine);
    return Queue(h, const_cast<void*>(buffer), count, ov, routine, true);
}

}  // extern "C"

namespace pal {

// Acts on the whole process: with the workers held, requests stay queued, where a cancel can still
// withdraw them. Each hold needs a later call with false, or queued file requests do not run.
void HoldFileWorkers(bool hold) noexcept { ThePool().Hold(hold); }

}  // namespace pal
