// Child processes: posix_spawn with an argv array (no shell, no joined command line), a pidfd as the handle.
// The child gets fds 0-2 only. Closing the handle of a running child hands its pidfd to the reaper, so it
// never stays a zombie.

#include "pal/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console_internal.h"
#include "pal_internal.h"

// Starts a program, keeps it as a kernel object behind a HANDLE, and lets callers ask for its exit
// code or kill it. CreateProcessArgv checks its arguments, resolves the program, spawns it, opens
// the pidfd and registers a ProcessObject; GetExitCodeProcess and TerminateProcess look that
// object up again. The kernel gives out an exit status just once, so ProcessObject stores it under
// its lock and later calls answer from the stored copy. An object destroyed before that passes its
// pidfd to one background thread, which waits for the child to end.
extern char** environ;

namespace pal::detail {
namespace {

// Called directly: glibc 2.36's <sys/pidfd.h> lacks extern "C".
int PidfdOpen(pid_t pid) noexcept { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int sig) noexcept {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Reaps children whose handles were closed while they ran.
class ChildReaper {
public:
    static ChildReaper& Instance() noexcept {
        static ChildReaper* reaper = new ChildReaper;  // never destroyed
        return *reaper;
    }

    // The first call makes the eventfd and starts the thread, both under m_lock, so two callers
    // cannot start two. The eventfd is signalled after the push, so the woken thread finds the new
    // entry.
    void Adopt(int pidfd) noexcept {
        std::lock_guard<std::mutex> lock(m_lock);
        try {
            if (m_wake < 0) {
                m_wake = NewEventFd();
                if (m_wake < 0) throw std::bad_alloc();
                std::thread([this] {
                    pthread_setname_np(pthread_self(), "pal-children");
                    Run();
                }).detach();
            }
            m_incoming.push_back(pidfd);
        } catch (...) {
            CloseFd(pidfd);  // the child outlives us unreaped; nothing better is left
            return;
        }
        SignalEventFd(m_wake);
    }

private:
    void Run() noexcept {
        std::vector<int> children;
        std::vector<pollfd> fds;
        for (;;) {
            {
                // Arrivals are merged after the previous round drained the eventfd. One that comes
                // in after this merge leaves the eventfd readable, so the poll below returns at
                // once and no child is missed.
                std::lock_guard<std::mutex> lock(m_lock);
                children.insert(children.end(), m_incoming.begin(), m_incoming.end());
                m_incoming.clear();
            }
            fds.clear();
            fds.push_back({m_wake, POLLIN, 0});
            for (int fd : children) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if ((fds[0].revents & POLLIN) != 0) DrainEventFd(m_wake);
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                siginfo_t info{};
                // Takes the zombie away; the status itself is not wanted. WNOHANG keeps one
                // descriptor from blocking the thread for all the others.
                waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fds[i].fd), &info,
                       WEXITED | WNOHANG);
                CloseFd(fds[i].fd);
                std::erase(children, fds[i].fd);
            }
        }
    }

    std::mutex m_lock;
    std::vector<int> m_incoming;
    int m_wake = -1;
};

class ProcessObject final : public KernelObject {
public:
    ProcessObject(int pidfd, pid_t pid) noexcept
        : KernelObject(ObjectKind::Process), m_fd(pidfd), m_pid(pid) {}
    ~ProcessObject() override {
        if (!m_reaped) {
            ChildReaper::Instance().Adopt(m_fd);
        } else {
            CloseFd(m_fd);
        }
    }
    int WaitFd() const noexcept override { return m_fd; }

    // STILL_ACTIVE while running; false with the error set when the status was taken by someone else.
    bool ExitCode(DWORD& code) noexcept {
        std::lock_guard<std::mutex> lock(m_lock);
        // ReapLocked also returns true for a running child, so m_reaped, not the return value,
        // decides between the code and STILL_ACTIVE.
        if (!m_reaped && !ReapLocked(WNOHANG)) return false;
        code = m_reaped ? m_code : STILL_ACTIVE;
        return true;
    }

    // Kills, then waits with the lock held until the child is gone, so on success the exit code is
    // ready. A later call finds m_reaped set and fails.
    bool Terminate(DWORD code) noexcept {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_reaped) {
            SetError(ERROR_ACCESS_DENIED);  // already ended
            return false;
        }
        if (PidfdSendSignal(m_fd, SIGKILL) != 0 && errno != ESRCH) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        // Recorded before the wait, which picks the code. A child that exited with 3 just before
        // the signal keeps 3.
        m_terminateCode = code;
        m_terminated = true;
        return ReapLocked(0);
    }

private:
    // Takes the status with waitid on the pidfd; a host that reaped it first (waitpid(-1), SIGCHLD ignored)
    // leaves ECHILD.
    bool ReapLocked(int flags) noexcept {
        // Zeroed because WNOHANG with nothing to report succeeds with si_pid at 0, the sign of a
        // running child.
        siginfo_t info{};
        int rc;
        do {
            rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_fd), &info, WEXITED | flags);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (info.si_pid == 0) return true;  // still running
        m_reaped = true;
        // An exit status of 3 gives 3. After Terminate(7) a death by SIGKILL gives 7. A death by
        // SIGSEGV, signal 11, gives 128 + 11 = 139.
        if (info.si_code == CLD_EXITED) {
            m_code = static_cast<DWORD>(info.si_status);
        } else if (m_terminated && info.si_status == SIGKILL) {
            m_code = m_terminateCode;
        } else {
            m_code = 128 + static_cast<DWORD>(info.si_status);
        }
        return true;
    }

    int m_fd;
    pid_t m_pid;
    std::mutex m_lock;
    bool m_reaped = false;
    bool m_terminated = false;
    DWORD m_terminateCode = 0;
    DWORD m_code = 0;
};

// The pair becomes one "key=value" C string: an "=" in the key would move the split, and a NUL in
// either part would cut the string short. An empty value is allowed.
bool ValidPair(const EnvironmentPair& p) noexcept {
    return !p.key.empty() && p.key.find('=') == std::string_view::npos &&
           p.key.find('\0') == std::string_view::npos && p.value.find('\0') == std::string_view::npos;
}

// A bare name is looked up in the absolute PATH entries only: an empty or relative entry would mean the
// current folder.
std::string FindProgram(const char* name) {
    // With the current folder /srv, "tools/run" becomes "/srv/tools/run". Whether the file exists
    // is left for posix_spawn to report.
    if (std::strchr(name, '/') != nullptr) {
        if (name[0] == '/') return name;
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return {};
        return std::string(cwd) + "/" + name;  // resolved here, not in the child's folder
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // With PATH "/usr/bin::bin:/opt/x" this tries /usr/bin, skips the empty entry and "bin", then
    // tries /opt/x. The regular-file test is needed because X_OK alone also accepts a directory.
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (entry.empty() || entry[0] != '/') continue;
        std::string candidate = std::string(entry) + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace
}  // namespace pal::detail

using namespace pal::detail;

namespace pal {

BOOL CreateProcessArgv(const char* const* argv, const EnvironmentPair* environment, size_t environmentCount,
                       const char* folder, const StdStream streams[3], DWORD flags, HANDLE* process,
                       DWORD* processId) noexcept {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0' || process == nullptr ||
        (environment == nullptr && environmentCount != 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (size_t i = 0; i < environmentCount; ++i) {
        if (!ValidPair(environment[i])) {
            SetError(ERROR_INVALID_PARAMETER);  // nothing starts
            return 0;
        }
    }
    try {
        const std::string program = FindProgram(argv[0]);
        if (program.empty()) {
            SetError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        std::vector<std::string> envStrings;
        std::vector<char*> envp;
        // A null environment passes on this process's own; a non-null one with count 0 gives the
        // child an empty one.
        char** childEnv = environ;
        if (environment != nullptr) {
            envStrings.reserve(environmentCount);
            for (size_t i = 0; i < environmentCount; ++i) {
                envStrings.push_back(std::string(environment[i].key) + "=" +
                                     std::string(environment[i].value));
            }
            // Pointers are taken once every string is in place, since a string that moves may take
            // its characters along and leave an earlier pointer dangling.
            for (std::string& s : envStrings) envp.push_back(s.data());
            envp.push_back(nullptr);
            childEnv = envp.data();
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Blocked and ignored signals survive exec, so both are reset; otherwise the child would
        // start deaf to signals this process blocks or ignores.
        short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr, &all);
        if ((flags & DETACHED_PROCESS) != 0) spawnFlags |= POSIX_SPAWN_SETSID;
        // A session leader already leads its own group and may not change it, so DETACHED_PROCESS
        // rules this out.
        if ((flags & CREATE_NEW_PROCESS_GROUP) != 0 && (flags & DETACHED_PROCESS) == 0) {
            spawnFlags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, spawnFlags);
        // File actions run in the order added. Changing the folder first is harmless: program is
        // absolute by now, and so is /dev/null.
        if (folder != nullptr) posix_spawn_file_actions_addchdir_np(&actions, folder);
        UniqueFd console;
        // Null streams inherit all three. Console applies to fds 1 and 2, which share one
        // duplicate; for fd 0, or when no console could be duplicated, it falls through to
        // /dev/null.
        for (int fd = 0; fd < 3; ++fd) {
            if (streams != nullptr && streams[fd] == StdStream::Console && fd != 0 && !console) {
                console = UniqueFd(DupConsoleOutput());
            }
            const bool toConsole =
                streams != nullptr && streams[fd] == StdStream::Console && fd != 0 && console;
            if (toConsole) {
                posix_spawn_file_actions_adddup2(&actions, console.get(), fd);
            } else if (streams != nullptr && streams[fd] != StdStream::Inherit) {
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            }
        }
        // Must stay last: it also closes the console duplicate, which the dup2 actions above still
        // need.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        pid_t pid = 0;
        const int rc =
            posix_spawn(&pid, program.c_str(), &actions, &attr, const_cast<char* const*>(argv), childEnv);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            SetError(Win32FromErrnoForPath(rc, program.c_str()));
            return 0;
        }
        const int pidfd = MoveAboveStdio(PidfdOpen(pid));
        if (pidfd < 0) {
            // Saved first, as kill and waitpid may change errno. Without a pidfd the caller could
            // get no handle, so the child is ended and reaped here.
            const int err = errno;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            SetLastErrorFromErrno(err);
            return 0;
        }
        auto object = MakeObject<ProcessObject>(pidfd, pid);
        if (!object) {
            CloseFd(pidfd);
            SetError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        HANDLE h = RegisterHandle(std::move(object));
        if (h == nullptr) return 0;
        *process = h;
        if (processId != nullptr) *processId = static_cast<DWORD>(pid);
        return 1;
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

}  // namespace pal

extern "C" {

PAL_API BOOL GetExitCodeProcess(HANDLE h, DWORD* code) noexcept {
    if (code == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Ref<ProcessObject> process = LookupAs<ProcessObject>(h, ObjectKind::Process);
    if (!process) return 0;
    return process->ExitCode(*code) ? 1 : 0;
}

PAL_API BOOL TerminateProcess(HANDLE h, UINT code) noexcept {
    // _exit runs no atexit handlers or destructors, and the parent sees the low 8 bits only: 259
    // arrives as 3.
    if (h == GetCurrentProcess()) _exit(static_cast<int>(code));
    Ref<ProcessObject> process = LookupAs<ProcessObject>(h, ObjectKind::Process);
    if (!process) return 0;
    return process->Terminate(code) ? 1 : 0;
}

}  // extern "C"
