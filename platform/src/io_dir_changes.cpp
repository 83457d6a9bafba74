// Change requests of a folder over inotify. The first request makes one inotify fd for the handle, adds the
// watches (one per folder of the tree when the subtree is watched: inotify is not recursive) and puts the fd
// in its driver's set (the port's, or the reactor's when the request has a routine). Changes are kept in a
// pending list from then on, so nothing is lost between requests; a request takes what fits its buffer as
// FILE_NOTIFY_INFORMATION records and completes once. Lost changes (the kernel's queue overflowed, the list
// grew past 64 KiB, a record larger than the buffer) complete the next request with 1022 and empty the list.
//
// Folders are opened one level at a time without following links, so a link inside the tree is an entry
// and never leads out of it. A new folder is watched and listed at once: what was made in it before its
// watch existed is reported as added.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "io_streams.h"
#include "pal/dir_changes.h"
#include "pal/errors.h"

namespace pal::detail {
namespace {

constexpr size_t kPendingLimit = 64 * 1024;
constexpr uint32_t kAlwaysWatched = IN_EXCL_UNLINK | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// How long a drain waits for the second half of a rename it saw the first half of.
constexpr int kMoveHalfWaitMs = 2;
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWriteEvents = IN_MODIFY | IN_CLOSE_WRITE;
constexpr DWORD kNameFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr DWORD kAttributeFilters = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY;
constexpr DWORD kWriteFilters = FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

uint32_t MaskOf(DWORD filter, bool subtree) noexcept {
    uint32_t mask = kAlwaysWatched;
    // New and moved folders must be seen to be watched, whatever the filter reports.
    if ((filter & kNameFilters) != 0 || subtree) mask |= kNameEvents;
    if ((filter & kAttributeFilters) != 0) mask |= IN_ATTRIB;
    if ((filter & kWriteFilters) != 0) mask |= kWriteEvents;
    if ((filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) != 0) mask |= IN_ACCESS;
    return mask;
}

// UTF-8 (as the names are on disk) to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string Utf16Of(const std::string& in) {
    std::u16string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        size_t need = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            need = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3, cp = c & 0x07, min = 0x10000;
        }
        if (need != 0) {
            bool ok = true;
            for (size_t k = 1; ok && k <= need; ++k) ok = i + k < n && (p[i + k] & 0xC0) == 0x80;
            if (ok) {
                for (size_t k = 1; k <= need; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
                ok = cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
            }
            if (ok) {
                len = need + 1;
            } else {
                cp = 0xFFFD;
            }
        } else if (c >= 0x80) {
            cp = 0xFFFD;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string Join(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

bool Under(const std::string& path, const std::string& folder) noexcept {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

struct Change {
    DWORD action;
    std::string name;
};

struct DirRequest {
    OVERLAPPED* ov = nullptr;
    char* buffer = nullptr;
    DWORD length = 0;
    DWORD tid = 0;
    Target target;
};

struct Finished {
    DirRequest* request;
    DWORD status;
    DWORD bytes;
};

// A move's first half, kept to the end of a batch: its second half may come with the next read.
struct HeldMove {
    uint32_t cookie;
    std::string name;
    bool folder;
};

class DirectoryObject final : public IoObject {
public:
    explicit DirectoryObject(int fd) noexcept : IoObject(ObjectKind::Directory), m_fd(fd) {}
    ~DirectoryObject() override {
        if (m_driver != nullptr) m_driver->ReleaseDriver();
        CloseFd(m_inotify);
        CloseFd(m_fd);
    }
    int fd() const noexcept { return m_fd; }
    void set_handle(HANDLE h) noexcept { m_handle = reinterpret_cast<uint64_t>(h); }

    DWORD Issue(void* buffer, DWORD length, bool subtree, DWORD filter, OVERLAPPED* ov,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
    void OnEvents() noexcept;
    size_t CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept override;
    void OnLastHandleClosed() noexcept override;

private:
    DWORD StartLocked(bool subtree, DWORD filter, bool routine) noexcept;
    int OpenRelative(const std::string& rel) const noexcept;
    DWORD WatchTreeLocked(const std::string& top, bool report);
    void DrainLocked();
    void EventLocked(const inotify_event& e);
    void EndBatchLocked();
    void NoteLocked(DWORD action, const std::string& name, bool folder);
    void NoteLocked(DWORD action, const std::string& name, DWORD filters);
    void RenameLocked(const std::string& from, const std::string& to);
    void ForgetLocked(const std::string& folder);
    void OverflowLocked() noexcept;
    void AnswerLocked(std::vector<Finished>& out);
    DWORD FillLocked(DirRequest* r, DWORD& bytes);
    static void Emit(std::vector<Finished>& done) noexcept;

    const int m_fd;
    uint64_t m_handle = 0;
    std::mutex m_lock;
    int m_inotify = -1;
    Driver* m_driver = nullptr;  // one reference once the inotify fd is in its set
    bool m_started = false;
    bool m_closed = false;
    bool m_subtree = false;
    DWORD m_filter = 0;
    uint32_t m_mask = 0;
    int m_rootWatch = -1;
    std::unordered_map<int, std::string> m_watches;  // watch -> folder relative to the handle's ("" itself)
    std::deque<Change> m_changes;
    size_t m_changeBytes = 0;
    std::vector<HeldMove> m_held;
    // Names a folder scan of this batch reported as added: one made between the new watch and the scan comes
    // again as an event in the same drain, which is then dropped instead of reported twice.
    std::unordered_set<std::string> m_scanned;
    bool m_overflow = false;
    DWORD m_failure = 0;  // sticky: the folder itself went away
    DWORD m_once = 0;     // given to the next request only (a watch limit met on a new folder)
    std::deque<DirRequest*> m_waiting;
};

DWORD DirectoryObject::StartLocked(bool subtree, DWORD filter, bool routine) noexcept {
    if (m_started) return 0;
    const int fd = MoveAboveStdio(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd < 0) return errno == EMFILE || errno == ENFILE ? ERROR_NOT_ENOUGH_QUOTA : Win32FromErrno(errno);
    m_inotify = fd;
    m_subtree = subtree;
    m_filter = filter;
    m_mask = MaskOf(filter, subtree);
    DWORD status = 0;
    try {
        status = WatchTreeLocked(std::string(), false);
    } catch (...) {
        status = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (status == 0 && m_rootWatch < 0) status = ERROR_ACCESS_DENIED;
    ULONG_PTR key = 0;
    Ref<PortObject> port = routine ? Ref<PortObject>() : assoc.Get(key);
    Driver* d = port ? static_cast<Driver*>(port.get()) : TheReactor();
    if (status == 0 && d == nullptr) status = ERROR_NOT_ENOUGH_MEMORY;
    if (status == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = m_handle;
        if (epoll_ctl(d->epoll_fd(), EPOLL_CTL_ADD, m_inotify, &ev) != 0) status = Win32FromErrno(errno);
    }
    if (status != 0) {
        CloseFd(m_inotify);
        m_inotify = -1;
        m_watches.clear();
        m_rootWatch = -1;
        return status;
    }
    d->AddRefDriver();
    m_driver = d;
    m_started = true;
    return 0;
}

int DirectoryObject::OpenRelative(const std::string& rel) const noexcept {
    if (rel.empty()) return fcntl(m_fd, F_DUPFD_CLOEXEC, 3);
    int at = m_fd;
    UniqueFd cur;
    size_t start = 0;
    for (;;) {
        const size_t slash = rel.find('/', start);
        const std::string part =
            rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        cur = UniqueFd(next);
        at = next;
        if (slash == std::string::npos) return cur.release();
        start = slash + 1;
    }
}

DWORD DirectoryObject::WatchTreeLocked(const std::string& top, bool report) {
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
        const std::string rel = std::move(todo.back());
        todo.pop_back();
        UniqueFd dir(OpenRelative(rel));
        if (!dir) continue;  // gone or replaced by a non-folder meanwhile
        // The fd's own path follows to the folder just opened, never to where a link points.
        const int wd = inotify_add_watch(m_inotify, ProcPath(dir.get()).c_str(), m_mask);
        if (wd < 0) {
            if (errno == ENOSPC) return ERROR_NOT_ENOUGH_QUOTA;
            continue;
        }
        m_watches[wd] = rel;
        if (rel.empty()) m_rootWatch = wd;
        if (!m_subtree) return 0;
        DIR* listing = fdopendir(dir.get());
        if (listing == nullptr) continue;
        dir.release();
        while (dirent* entry = readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            bool folder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                folder = fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
            }
            std::string child = Join(rel, entry->d_name);
            if (report) {
                NoteLocked(FILE_ACTION_ADDED, child, folder);
                m_scanned.insert(child);
            }
            if (folder) todo.push_back(std::move(child));
        }
        closedir(listing);
    }
    return 0;
}

void DirectoryObject::OverflowLocked() noexcept {
    m_overflow = true;
    m_changes.clear();
    m_changeBytes = 0;
}

void DirectoryObject::NoteLocked(DWORD action, const std::string& name, DWORD filters) {
    if ((m_filter & filters) == 0 || m_overflow) return;
    // Repeated writes to one name in one batch are one change.
    if (action == FILE_ACTION_MODIFIED && !m_changes.empty() && m_changes.back().action == action &&
        m_changes.back().name == name) {
        return;
    }
    m_changeBytes += (kNotifyRecordHead + 2 * name.size() + 3) & ~size_t{3};
    if (m_changeBytes > kPendingLimit) return OverflowLocked();
    m_changes.push_back(Change{action, name});
}

void DirectoryObject::NoteLocked(DWORD action, const std::string& name, bool folder) {
    NoteLocked(action, name, folder ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
}

void DirectoryObject::RenameLocked(const std::string& from, const std::string& to) {
    for (auto& [wd, folder] : m_watches) {
        if (folder == from) {
            folder = to;
        } else if (Under(folder, from)) {
            folder = to + folder.substr(from.size());
        }
    }
}

void DirectoryObject::ForgetLocked(const std::string& folder) {
    for (auto it = m_watches.begin(); it != m_watches.end();) {
        if (it->second == folder || Under(it->second, folder)) {
            inotify_rm_watch(m_inotify, it->first);
            it = m_watches.erase(it);
        } else {
            ++it;
        }
    }
}

void DirectoryObject::EventLocked(const inotify_event& e) {
    if ((e.mask & IN_Q_OVERFLOW) != 0) return OverflowLocked();
    const auto at = m_watches.find(e.wd);
    if (at == m_watches.end()) return;  // a watch already forgotten
    if ((e.mask & IN_IGNORED) != 0) {
        if (e.wd == m_rootWatch) m_failure = ERROR_ACCESS_DENIED;
        m_watches.erase(at);
        return;
    }
    if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // A folder below reports through its parent; the watched folder itself gone ends the watch.
        if (e.wd == m_rootWatch) m_failure = ERROR_ACCESS_DENIED;
        return;
    }
    if (e.len == 0) return;
    const bool folder = (e.mask & IN_ISDIR) != 0;
    const std::string name = Join(at->second, e.name);
    if (m_scanned.erase(name) != 0 && (e.mask & IN_CREATE) != 0) return;  // the scan reported it already
    if ((e.mask & IN_CREATE) != 0) {
        NoteLocked(FILE_ACTION_ADDED, name, folder);
        if (folder && m_subtree) {
            if (const DWORD status = WatchTreeLocked(name, true); status != 0) m_once = status;
        }
    } else if ((e.mask & IN_DELETE) != 0) {
        NoteLocked(FILE_ACTION_REMOVED, name, folder);
    } else if ((e.mask & IN_MOVED_FROM) != 0) {
        m_held.push_back(HeldMove{e.cookie, name, folder});
    } else if ((e.mask & IN_MOVED_TO) != 0) {
        for (auto it = m_held.begin(); it != m_held.end(); ++it) {
            if (it->cookie != e.cookie) continue;
            NoteLocked(FILE_ACTION_RENAMED_OLD_NAME, it->name, folder);
            NoteLocked(FILE_ACTION_RENAMED_NEW_NAME, name, folder);
            if (folder && m_subtree) RenameLocked(it->name, name);
            m_held.erase(it);
            return;
        }
        // Moved in from outside the tree.
        NoteLocked(FILE_ACTION_ADDED, name, folder);
        if (folder && m_subtree) {
            if (const DWORD status = WatchTreeLocked(name, false); status != 0) m_once = status;
        }
    } else if ((e.mask & IN_ATTRIB) != 0) {
        NoteLocked(FILE_ACTION_MODIFIED, name, kAttributeFilters);
    } else if ((e.mask & kWriteEvents) != 0) {
        NoteLocked(FILE_ACTION_MODIFIED, name, kWriteFilters);
    } else if ((e.mask & IN_ACCESS) != 0) {
        NoteLocked(FILE_ACTION_MODIFIED, name, FILE_NOTIFY_CHANGE_LAST_ACCESS);
    }
}

// Halves of moves never matched were moved out of the tree. The watched folder removed while this handle
// holds it open tells nothing itself (its delete event waits for the last close): its link count does.
void DirectoryObject::EndBatchLocked() {
    m_scanned.clear();
    struct stat st {};
    if (fstat(m_fd, &st) == 0 && st.st_nlink == 0) m_failure = ERROR_ACCESS_DENIED;
    for (const HeldMove& held : m_held) {
        NoteLocked(FILE_ACTION_REMOVED, held.name, held.folder);
        if (held.folder && m_subtree) ForgetLocked(held.name);
    }
    m_held.clear();
}

void DirectoryObject::DrainLocked() {
    if (m_inotify < 0) return;
    alignas(inotify_event) char buffer[16 * 1024];
    bool waited = false;
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A rename queues its two halves one after the other: a read between them must not turn it
            // into a removal and an addition. The other half follows within the same call of the mover.
            if (m_held.empty() || waited) break;
            waited = true;
            pollfd one{m_inotify, POLLIN, 0};
            if (::poll(&one, 1, kMoveHalfWaitMs) <= 0) break;
            continue;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            try {
                EventLocked(*e);
            } catch (...) {
                OverflowLocked();
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    try {
        EndBatchLocked();
    } catch (...) {
        m_held.clear();
        OverflowLocked();
    }
}

// Records of the pending changes that fit r's buffer; 0, or 1022 when the first does not fit at all.
DWORD DirectoryObject::FillLocked(DirRequest* r, DWORD& bytes) {
    bytes = 0;
    DWORD at = 0;
    DWORD last = 0;
    bool any = false;
    while (!m_changes.empty()) {
        const Change& change = m_changes.front();
        const std::u16string name = Utf16Of(change.name);
        const size_t size = kNotifyRecordHead + 2 * name.size();
        if (at + size > r->length) {
            if (!any) return ERROR_NOTIFY_ENUM_DIR;
            break;
        }
        char* record = r->buffer + at;
        const DWORD zero = 0;
        const auto nameBytes = static_cast<DWORD>(2 * name.size());
        std::memcpy(record, &zero, 4);
        std::memcpy(record + 4, &change.action, 4);
        std::memcpy(record + 8, &nameBytes, 4);
        std::memcpy(record + kNotifyRecordHead, name.data(), nameBytes);
        if (any) {
            const DWORD next = at - last;
            std::memcpy(r->buffer + last, &next, 4);
        }
        m_changeBytes -=
            std::min(m_changeBytes, (kNotifyRecordHead + 2 * change.name.size() + 3) & ~size_t{3});
        m_changes.pop_front();
        any = true;
        last = at;
        bytes = at + static_cast<DWORD>(size);
        at += static_cast<DWORD>((size + 3) & ~size_t{3});
    }
    return 0;
}

void DirectoryObject::AnswerLocked(std::vector<Finished>& out) {
    while (!m_waiting.empty()) {
        DirRequest* r = m_waiting.front();
        DWORD status = 0;
        DWORD bytes = 0;
        if (m_closed) {
            status = ERROR_OPERATION_ABORTED;
        } else if (m_failure != 0) {
            status = m_failure;
        } else if (m_once != 0) {
            status = std::exchange(m_once, 0);
        } else if (m_overflow) {
            status = ERROR_NOTIFY_ENUM_DIR;
        } else if (m_changes.empty()) {
            return;  // waits for changes
        } else {
            status = FillLocked(r, bytes);
        }
        if (status == ERROR_NOTIFY_ENUM_DIR) {
            m_overflow = false;
            m_changes.clear();
            m_changeBytes = 0;
        }
        out.push_back(Finished{r, status, bytes});
        m_waiting.pop_front();
    }
}

void DirectoryObject::Emit(std::vector<Finished>& done) noexcept {
    for (Finished& f : done) {
        Target t;
        t.MoveFrom(f.request->target);
        OVERLAPPED* ov = f.request->ov;
        delete f.request;
        Complete(t, ov, f.status, f.bytes);
    }
}

DWORD DirectoryObject::Issue(void* buffer, DWORD length, bool subtree, DWORD filter, OVERLAPPED* ov,
                             LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    auto* r = new (std::nothrow) DirRequest;
    if (r == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ULONG_PTR key = 0;
    Ref<PortObject> port = assoc.Get(key);
    if (!MakeTarget(r->target, ov, routine, port.get(), key)) {
        delete r;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    r->ov = ov;
    r->buffer = static_cast<char*>(buffer);
    r->length = length;
    r->tid = CurrentTid();
    std::vector<Finished> done;
    DWORD refused = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) {
            refused = ERROR_INVALID_HANDLE;
        } else {
            refused = StartLocked(subtree, filter, routine != nullptr);
        }
        if (refused == 0) {
            ov->InternalHigh = 0;
            std::atomic_ref<ULONG_PTR>(ov->Internal).store(ERROR_IO_PENDING, std::memory_order_release);
            try {
                m_waiting.push_back(r);
                done.reserve(m_waiting.size());
                DrainLocked();
                AnswerLocked(done);
            } catch (...) {
                if (!m_waiting.empty() && m_waiting.back() == r) m_waiting.pop_back();
                refused = ERROR_NOT_ENOUGH_MEMORY;
            }
        }
    }
    if (refused != 0) {
        delete r;
        return refused;
    }
    Emit(done);
    return 0;
}

void DirectoryObject::OnEvents() noexcept {
    std::vector<Finished> done;
    {
        std::lock_guard<std::mutex> g(m_lock);
        try {
            done.reserve(m_waiting.size());
            DrainLocked();
            AnswerLocked(done);
        } catch (...) {
            // Left for the next edge or request.
        }
    }
    Emit(done);
}

size_t DirectoryObject::CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept {
    std::vector<Finished> done;
    size_t matched = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            DirRequest* r = *it;
            if ((ov != nullptr && r->ov != ov) || (thread != 0 && r->tid != thread)) {
                ++it;
                continue;
            }
            try {
                done.push_back(Finished{r, ERROR_OPERATION_ABORTED, 0});
            } catch (...) {
                ++it;
                continue;
            }
            ++matched;
            it = m_waiting.erase(it);
        }
    }
    Emit(done);
    return matched;
}

void DirectoryObject::OnLastHandleClosed() noexcept {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = true;
        if (m_driver != nullptr && m_inotify >= 0)
            epoll_ctl(m_driver->epoll_fd(), EPOLL_CTL_DEL, m_inotify, nullptr);
        CloseFd(m_inotify);
        m_inotify = -1;
    }
    CancelRequests(nullptr, 0);
}

Ref<DirectoryObject> LookupDirectory(HANDLE h) noexcept {
    return LookupAs<DirectoryObject>(h, ObjectKind::Directory);
}

}  // namespace

HANDLE RegisterDirectory(int fd) noexcept {
    auto obj = MakeObject<DirectoryObject>(fd);
    if (!obj) {
        CloseFd(fd);
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    DirectoryObject* raw = obj.get();
    HANDLE h = RegisterHandle(std::move(obj));
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    raw->set_handle(h);
    return h;
}

void DispatchDirectoryEvent(KernelObject* obj, uint32_t) noexcept {
    static_cast<DirectoryObject*>(obj)->OnEvents();
}

int DirectoryFdOf(KernelObject* obj) noexcept {
    return obj != nullptr && obj->kind() == ObjectKind::Directory ? static_cast<DirectoryObject*>(obj)->fd()
                                                                  : -1;
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API BOOL ReadDirectoryChangesW(HANDLE directory, void* buffer, DWORD length, BOOL watchSubtree,
                                   DWORD filter, DWORD* returned, OVERLAPPED* ov,
                                   LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    if (returned != nullptr) *returned = 0;
    Ref<DirectoryObject> dir = LookupDirectory(directory);
    if (!dir) return 0;
    if (ov == nullptr || buffer == nullptr || length < kNotifyRecordHead || filter == 0 ||
        reinterpret_cast<uintptr_t>(buffer) % alignof(DWORD) != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD status = dir->Issue(buffer, length, watchSubtree != 0, filter, ov, routine);
    if (status != 0) {
        SetError(status);
        return 0;
    }
    return 1;
}

}  // extern "C"
