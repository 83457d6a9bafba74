// The console over the process's terminal. Input is read through a descriptor of its own, opened anew on the
// terminal and non-blocking, so the flag never reaches the host's fds 0-2 (which share one open file when
// started from a shell); output goes through a blocking descriptor. Raw mode and the SIGHUP disposition are
// saved at AllocConsole and put back by FreeConsole and at process exit.

#include "pal/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "console_internal.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

// Emulates a Windows console on a Unix terminal. OpenConsole picks a terminal, switches it to raw
// mode and registers one input and one output handle; FreeConsole undoes this. Input flows from
// the descriptor through pending bytes and the key decoder into a queue of records, filled on
// demand by the calls that count or read events. Output calls turn titles, colours and cursor
// state into escape sequences. All of it shares one ConsoleState under one mutex, which is
// released before control handlers run and before a blocking wait for input.
constexpr int kLoneEscapeMs = 30;  // an ESC with nothing behind it this long is the Escape key
// The two modes are bookkeeping: they are what GetConsoleMode reports, while the terminal itself
// is in raw mode.
constexpr DWORD kDefaultInputMode =
    ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT;
constexpr DWORD kDefaultOutputMode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;

// The input handle's object: readable while the terminal has bytes (or hung up).
class ConsoleInputObject final : public KernelObject {
public:
    // Takes ownership of fd and closes it with the last reference, so a reader that still holds a
    // reference can go on polling after FreeConsole.
    explicit ConsoleInputObject(int fd) noexcept : KernelObject(ObjectKind::ConsoleInput), m_fd(fd) {}
    ~ConsoleInputObject() override { CloseFd(m_fd); }
    int WaitFd() const noexcept override { return m_fd; }
    int fd() const noexcept { return m_fd; }

private:
    int m_fd;
};

// Gives the output handle an identity only; the descriptor itself is ConsoleState::outFd.
class ConsoleOutputObject final : public KernelObject {
public:
    ConsoleOutputObject() noexcept : KernelObject(ObjectKind::Other) {}
};

// Lock order is lock, then outLock. Functions ending in Locked expect the caller to hold lock.
struct ConsoleState {
    std::mutex lock;     // everything below except the output descriptor's writes
    std::mutex outLock;  // one WriteConsoleA at a time
    // Set by SetConsoleTerminal; -1 means the terminal is looked for on descriptors 0 and 1, then
    // at /dev/tty.
    int hookFd = -1;
    bool open = false;
    int outFd = -1;
    Ref<ConsoleInputObject> input;
    HANDLE inHandle = nullptr;
    HANDLE outHandle = nullptr;
    DWORD inMode = kDefaultInputMode;
    DWORD outMode = kDefaultOutputMode;
    termios saved{};
    bool termiosSaved = false;
    struct sigaction oldHup {};
    std::string pending;               // bytes read, not yet decoded
    std::deque<INPUT_RECORD> records;  // decoded keys, down and up
    pal::ConsoleDecoder decoder;
    bool hungUp = false;
    bool closeReported = false;
    // Background bits of the last attribute sent, so that SgrOf knows whether one has to be taken
    // back.
    WORD background = 0;
    // This and cursorHidden tell FreeConsole which resets the terminal needs.
    bool attributeSet = false;
    bool cursorHidden = false;
    std::vector<PHANDLER_ROUTINE> handlers;
    bool exitHookSet = false;
};

ConsoleState& TheConsole() noexcept {
    static ConsoleState* state = new ConsoleState;  // never destroyed: the exit hook uses it
    return *state;
}

bool IsTerminal(int fd) noexcept { return fd >= 0 && isatty(fd) == 1; }

// A new open file on the terminal behind fd: its flags are its own.
int ReopenTerminal(int fd, int flags) noexcept {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return MoveAboveStdio(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | flags));
}

// Writes everything or returns false with errno from the failed write. A short write goes on with
// the rest.
bool WriteAll(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The output descriptor can share its status flags with a host descriptor, so it may turn
        // out to be non-blocking. A full terminal is waited for, a second at a time, without an
        // overall limit.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        return false;
    }
    return true;
}

bool WriteOut(ConsoleState& c, int fd, std::string_view text) noexcept {
    std::lock_guard<std::mutex> out(c.outLock);
    return WriteAll(fd, text.data(), text.size());
}

void RestoreTerminalLocked(ConsoleState& c) noexcept {
    // The settings are put back through the input descriptor, so this must run before c.input is
    // dropped. Clearing the flag keeps the exit hook from doing it again.
    if (c.termiosSaved && c.input) tcsetattr(c.input->fd(), TCSANOW, &c.saved);
    c.termiosSaved = false;
}

void RestoreAtExit() noexcept {
    ConsoleState& c = TheConsole();
    // No lock: a thread may hold it while the process ends; the calls are plain system calls.
    if (c.termiosSaved && c.input) tcsetattr(c.input->fd(), TCSANOW, &c.saved);
}

// Waits up to ms milliseconds, or without limit for -1; a signal restarts the full time. A hang-up
// also counts as readable, and the read that follows then finds it.
bool WaitReadable(int fd, int ms) noexcept {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// A terminal reports no key releases, so each key is queued as a press followed at once by its
// release.
void PushKeyLocked(ConsoleState& c, const KEY_EVENT_RECORD& key) {
    INPUT_RECORD down{};
    down.EventType = KEY_EVENT;
    down.Event.KeyEvent = key;
    INPUT_RECORD up = down;
    up.Event.KeyEvent.bKeyDown = 0;
    c.records.push_back(down);
    c.records.push_back(up);
}

// Decodes the pending bytes up to an escape sequence cut short (kept for later unless atEnd).
void DecodePendingLocked(ConsoleState& c, bool atEnd) {
    size_t at = 0;
    while (at < c.pending.size()) {
        KEY_EVENT_RECORD key{};
        bool produced = false;
        const size_t used =
            pal::DecodeConsoleKey(&c.decoder, reinterpret_cast<const unsigned char*>(c.pending.data()) + at,
                                  c.pending.size() - at, atEnd, &key, &produced);
        // Nothing used means the sequence is incomplete: the bytes from here on stay pending until
        // more arrive.
        if (used == 0) break;
        // Bytes can be used up without giving a key, so used and produced are tested separately.
        if (produced) PushKeyLocked(c, key);
        at += used;
    }
    c.pending.erase(0, at);
}

// Reads only as many bytes as make about kRecordBatch records: what stays in the terminal keeps its input
// handle signalled, so a waiter that takes one batch per wake-up is woken again for the rest.
constexpr size_t kRecordBatch = 16;

void FillRecordsLocked(ConsoleState& c) noexcept {
    try {
        while (!c.hungUp && c.records.size() < kRecordBatch) {
            char buffer[kRecordBatch / 2];
            // A byte makes at most one key, which is two records. With 10 records queued this asks
            // for 3 bytes; with none it asks for 8, the size of the buffer.
            const size_t want = (kRecordBatch - c.records.size()) / 2;
            // At 15 records the division gives 0, yet one byte is asked for: a read of size 0
            // returns 0, which would be taken for a hang-up below.
            const ssize_t n = read(c.input->fd(), buffer, want > 0 ? want : 1);
            if (n > 0) {
                c.pending.append(buffer, static_cast<size_t>(n));
                DecodePendingLocked(c, false);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The terminal is drained and no sequence is half read, so there is nothing to
                // wait for.
                if (c.pending.empty()) return;
                // An escape sequence is cut short: its rest comes at once, or it was a lone ESC.
                if (WaitReadable(c.input->fd(), kLoneEscapeMs)) continue;
                // Nothing followed in time: atEnd makes the decoder settle what is left instead of
                // asking for more.
                DecodePendingLocked(c, true);
                return;
            }
            c.hungUp = true;  // end of file or EIO: the terminal is gone
            DecodePendingLocked(c, true);
        }
    } catch (...) {
        // Out of memory: the undecoded bytes are dropped, while records already queued stay.
        c.pending.clear();
    }
}

// After a hang-up: the control handlers hear CTRL_CLOSE_EVENT once. Called without the lock.
void ReportClose(std::vector<PHANDLER_ROUTINE> handlers) noexcept {
    // The newest handler is asked first, and the first to return nonzero ends the round. The list
    // is a copy, so a handler may change the registered one, and with the lock free it may call
    // console functions.
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if (*it != nullptr && (*it)(CTRL_CLOSE_EVENT)) break;
    }
}

// Fills the records; FALSE/38 once the terminal hung up and nothing is left to give.
BOOL FillLocked(ConsoleState& c, std::vector<PHANDLER_ROUTINE>* report) noexcept {
    FillRecordsLocked(c);
    // Success can mean an empty queue on a live terminal, so callers check records themselves.
    // Keys typed before a hang-up are delivered before the end is reported.
    if (!c.records.empty() || !c.hungUp) return 1;
    if (!c.closeReported) {
        // Set once per opened console, so later calls still fail with end of file but do not call
        // the handlers again.
        c.closeReported = true;
        try {
            *report = c.handlers;
        } catch (...) {
        }
    }
    SetError(ERROR_HANDLE_EOF);
    return 0;
}

// Attribute 0x1E has foreground 14 and background 1: 90 + 3 and 40 + 4 give "\x1b[93;44m". A
// following 0x07 gives "\x1b[37;49m", because a background was set before. A zero background with
// none set before adds nothing.
std::string SgrOf(WORD attributes, WORD& background) {
    auto sgrIndex = [](unsigned bits) {
        // Windows has blue in bit 0 and red in bit 2, SGR the other way round, so the outer bits
        // swap: 1 becomes 4, 4 becomes 1, and 2 stays.
        return ((bits & 1u) << 2) | (bits & 2u) | ((bits & 4u) >> 2);  // B,G,R to R,G,B
    };
    const unsigned fg = attributes & 0x0Fu;
    const unsigned bg = (attributes >> 4) & 0x0Fu;
    std::string sgr = "\x1b[";
    sgr += std::to_string(((fg & 8u) != 0 ? 90u : 30u) + sgrIndex(fg & 7u));
    if (bg != 0) {
        sgr += ";" + std::to_string(((bg & 8u) != 0 ? 100u : 40u) + sgrIndex(bg & 7u));
    } else if (background != 0) {
        sgr += ";49";  // back to the terminal's own background
    }
    sgr += "m";
    background = static_cast<WORD>(bg);
    return sgr;
}

// Opens the one console of the process; a second call fails until FreeConsole. The terminal and
// the shared state are touched only after the descriptors, the saved settings and both handles are
// in hand, so a failure before that leaves the terminal as it was.
BOOL OpenConsole() noexcept {
    ConsoleState& c = TheConsole();
    std::lock_guard<std::mutex> lock(c.lock);
    if (c.open) {
        SetError(ERROR_ACCESS_DENIED);
        return 0;
    }
    UniqueFd in;
    UniqueFd out;
    // A terminal given by SetConsoleTerminal wins. Otherwise both 0 and 1 must be terminals; if
    // either is redirected, /dev/tty reaches the controlling terminal past the redirection.
    if (c.hookFd >= 0 || (IsTerminal(0) && IsTerminal(1))) {
        const int inSource = c.hookFd >= 0 ? c.hookFd : 0;
        const int outSource = c.hookFd >= 0 ? c.hookFd : 1;
        if (!IsTerminal(inSource)) {
            SetError(ERROR_INVALID_HANDLE);
            return 0;
        }
        in = UniqueFd(ReopenTerminal(inSource, O_NONBLOCK));
        out = UniqueFd(MoveAboveStdio(fcntl(outSource, F_DUPFD_CLOEXEC, 3)));
    } else {
        in = UniqueFd(MoveAboveStdio(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)));
        if (in) out = UniqueFd(MoveAboveStdio(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)));
    }
    if (!in || !out) {
        SetError(ERROR_INVALID_HANDLE);  // no terminal: nothing changed
        return 0;
    }
    termios saved{};
    if (tcgetattr(in.get(), &saved) != 0) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    auto input = MakeObject<ConsoleInputObject>(in.get());
    auto output = MakeObject<ConsoleOutputObject>();
    if (!input || !output) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    in.release();  // the object owns it now
    // The handle table gets the first reference; this second one becomes c.input, which keeps the
    // descriptor usable for restoring the settings.
    Ref<ConsoleInputObject> keep = input;
    HANDLE inHandle = RegisterHandle(std::move(input));
    if (inHandle == nullptr) return 0;
    HANDLE outHandle = RegisterHandle(std::move(output));
    if (outHandle == nullptr) {
        // Takes back the first handle, so that no half-open console is left registered.
        CloseHandleEntry(inHandle);
        return 0;
    }

    termios raw = saved;
    // Keys arrive byte by byte and without echo, and Ctrl-C comes in as byte 3 instead of raising
    // SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // Without IXON, Ctrl-S and Ctrl-Q reach the program; without ICRNL, Enter stays 13 and differs
    // from Ctrl-J, which is 10.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    c.saved = saved;
    c.termiosSaved = true;
    tcsetattr(keep->fd(), TCSANOW, &raw);
    struct sigaction ignore {};
    // By default SIGHUP would end the process when the terminal goes away, before a read could
    // notice it and the handlers could hear CTRL_CLOSE_EVENT.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &c.oldHup);

    c.open = true;
    c.outFd = out.release();
    c.input = std::move(keep);
    c.inHandle = inHandle;
    c.outHandle = outHandle;
    c.inMode = kDefaultInputMode;
    c.outMode = kDefaultOutputMode;
    // Leftovers of an earlier console are cleared. The control handlers and hookFd are not: they
    // outlast FreeConsole.
    c.pending.clear();
    c.records.clear();
    c.decoder = pal::ConsoleDecoder{};
    c.hungUp = false;
    c.closeReported = false;
    c.background = 0;
    c.attributeSet = false;
    c.cursorHidden = false;
    // The hook stays registered after FreeConsole, so reopening must not add it again; if atexit
    // failed, the next open tries once more.
    if (!c.exitHookSet) c.exitHookSet = atexit(RestoreAtExit) == 0;
    return 1;
}

// The open console's input object when h is its input handle; error 6 otherwise.
Ref<ConsoleInputObject> InputOfLocked(ConsoleState& c, HANDLE h) noexcept {
    if (!c.open || h == nullptr || h != c.inHandle) {
        SetError(ERROR_INVALID_HANDLE);
        return {};
    }
    // A counted reference: the descriptor stays open for a caller that uses it after releasing the
    // lock.
    return c.input;
}

// The output descriptor when h is the console's output handle; -1 with error 6 otherwise.
int OutputOfLocked(ConsoleState& c, HANDLE h) noexcept {
    if (!c.open || h == nullptr || h != c.outHandle) {
        SetError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // A plain descriptor, good only while the caller holds c.lock, since FreeConsole closes it.
    return c.outFd;
}

}  // namespace

// The caller owns the duplicate, which stays open after FreeConsole. Returns -1 when no console is
// open.
int DupConsoleOutput() noexcept {
    ConsoleState& c = TheConsole();
    std::lock_guard<std::mutex> lock(c.lock);
    if (!c.open) return -1;
    return MoveAboveStdio(fcntl(c.outFd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace pal::detail

using namespace pal::detail;

namespace pal {

// fd is neither duplicated nor checked here, so it must still be open at the next AllocConsole or
// AttachConsole. A console already open is not affected; a negative value restores the usual
// search.
void SetConsoleTerminal(int fd) noexcept {
    ConsoleState& c = TheConsole();
    std::lock_guard<std::mutex> lock(c.lock);
    c.hookFd = fd;
}

}  // namespace pal

extern "C" {

BOOL AllocConsole() noexcept { return OpenConsole(); }

BOOL AttachConsole(DWORD processId) noexcept {
    if (processId != ATTACH_PARENT_PROCESS) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return OpenConsole();
}

// Order matters: the resets need the output descriptor and the saved settings need the input
// object, so both are sent before anything is closed.
BOOL FreeConsole() noexcept {
    ConsoleState& c = TheConsole();
    std::lock_guard<std::mutex> lock(c.lock);
    if (!c.open) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string reset;
    if (c.attributeSet) reset += "\x1b[0m";
    if (c.cursorHidden) reset += "\x1b[?25h";
    // After a hang-up no one is left to see the reset, so it is not written.
    if (!reset.empty() && !c.hungUp) WriteOut(c, c.outFd, reset);
    RestoreTerminalLocked(c);
    sigaction(SIGHUP, &c.oldHup, nullptr);
    CloseHandleEntry(c.inHandle);
    CloseHandleEntry(c.outHandle);
    c.inHandle = nullptr;
    c.outHandle = nullptr;
    c.input = Ref<ConsoleInputObject>();  // a wait still armed keeps its own reference
    {
        // Taking outLock makes sure no write is still using the descriptor number when it is
        // closed.
        std::lock_guard<std::mutex> out(c.outLock);
        CloseFd(c.outFd);
        c.outFd = -1;
    }
    c.pending.clear();
    c.records.clear();
    c.open = false;
    return 1;
}

HANDLE GetStdHandle(DWORD which) noexcept {
    ConsoleState& c = TheConsole();
    std::lock_guard<std::mutex> lock(c.lock);
    if (!c.open) return nullptr;
    if (which == STD_INPUT_HANDLE) return c.inHandle;
    // Output and error share one handle, so closing or recolouring one affects both.
    if (which == STD_OUTPUT_HANDLE || which == STD_ERROR_HANDLE) return c.outHandle;
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

BOOL GetConsoleMode(HANDLE console, DWORD* mode) noexcept {
    ConsoleState& c = TheConsole();
    std::lock_guard<std::mutex> lock(c.lock);
    if (mode == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (c.open && console != nullptr && console == c.inHandle) {
        *mode = c.inMode;
        return 1;
    }
    if (c.open && console != nullptr && console == c.outHandle) {
        *mode = c.outMode;
        return 1;
    }
    SetError(ERROR_INVALID_HANDLE);
    return 0;
}

BOOL SetConsoleMode(HANDLE console, DWORD mode) noexcept {
    ConsoleState& c = TheConsole();
    std::lock_guard<std::mutex> lock(c.lock);
    if (c.open && console != nullptr && console == c.inHandle) {
        // Stored for GetConsoleMode; the terminal's settings are not changed.
        c.inMode = mode;
        return 1;
    }
    if (c.open && console != nullptr && console == c.outHandle) {
        c.outMode = mode;
        return 1;
    }
    SetError(ERROR_INVALID_HANDLE);
    return 0;
}

// Counts the records decoded so far, a press and its release as two. Since filling stops at about
// one batch, more bytes may still wait in the terminal. Does not wait for a key to be typed.
BOOL GetNumberOfConsoleInputEvents(HANDLE input, DWORD* count) noexcept {
    ConsoleState& c = TheConsole();
    std::vector<PHANDLER_ROUTINE> report;
    BOOL ok = 0;
    {
        std::lock_guard<std::mutex> lock(c.lock);
        if (!InputOfLocked(c, input)) return 0;
        if (count == nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        ok = FillLocked(c, &report);
        *count = ok ? static_cast<DWORD>(c.records.size()) : 0;
    }
    if (!report.empty()) ReportClose(std::move(report));
    // Set again because a handler called in between may have changed the last error.
    if (!ok) SetError(ERROR_HANDLE_EOF);
    return ok;
}

// Blocks until there is at least one record, then takes what is queued up to length: with 10
// records and length 4 it returns 4 and leaves 6 for the next call.
BOOL ReadConsoleInputA(HANDLE input, INPUT_RECORD* buffer, DWORD length, DWORD* read) noexcept {
    ConsoleState& c = TheConsole();
    if (buffer == nullptr || read == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *read = 0;
    for (;;) {
        std::vector<PHANDLER_ROUTINE> report;
        Ref<ConsoleInputObject> object;
        BOOL ok = 0;
        {
            std::lock_guard<std::mutex> lock(c.lock);
            // Looked up again on every round: if FreeConsole ran during the wait, the handle no
            // longer matches and the call fails.
            object = InputOfLocked(c, input);
            if (!object) return 0;
            ok = FillLocked(c, &report);
            if (ok && !c.records.empty()) {
                DWORD n = 0;
                while (n < length && !c.records.empty()) {
                    buffer[n++] = c.records.front();
                    c.records.pop_front();
                }
                *read = n;
                return 1;
            }
        }
        if (!report.empty()) ReportClose(std::move(report));
        if (!ok) {
            SetError(ERROR_HANDLE_EOF);
            return 0;
        }
        // Asking for no records succeeds at once instead of waiting for a key.
        if (length == 0) return 1;
        WaitReadable(object->fd(), -1);  // without the lock: a FreeConsole may come meanwhile
    }
}

// Sends the bytes unchanged. written is count on success and 0 on failure, even when part of the
// text went out.
BOOL WriteConsoleA(HANDLE output, const void* buffer, DWORD count, DWORD* written, void*) noexcept {
    ConsoleState& c = TheConsole();
    if (written != nullptr) *written = 0;
    if (buffer == nullptr && count != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Held through the write, so FreeConsole cannot close the descriptor in the middle of it.
    std::lock_guard<std::mutex> lock(c.lock);
    const int fd = OutputOfLocked(c, output);
    if (fd < 0) return 0;
    if (!WriteOut(c, fd, std::string_view(static_cast<const char*>(buffer), count))) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    if (written != nullptr) *written = count;
    return 1;
}

BOOL SetConsoleTitleA(const char* title) noexcept {
    ConsoleState& c = TheConsole();
    if (title == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(c.lock);
    if (!c.open) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    try {
        std::string osc = "\x1b]2;";
        for (const char* p = title; *p != '\0'; ++p) {
            const auto b = static_cast<unsigned char>(*p);
            // Control bytes are left out, because a BEL or ESC in the title would end the sequence
            // early and the rest would show as text. Bytes from 0x80 up pass, which keeps UTF-8
            // titles whole.
            if (b >= 0x20 && b != 0x7F) osc += *p;
        }
        osc += '\a';
        return WriteOut(c, c.outFd, osc) ? 1 : 0;
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

BOOL SetConsoleTextAttribute(HANDLE output, WORD attributes) noexcept {
    ConsoleState& c = TheConsole();
    std::lock_guard<std::mutex> lock(c.lock);
    const int fd = OutputOfLocked(c, output);
    if (fd < 0) return 0;
    try {
        const std::string sgr = SgrOf(attributes, c.background);
        // Set before the write, so that even a sequence cut short is reset by FreeConsole.
        c.attributeSet = true;
        return WriteOut(c, fd, sgr) ? 1 : 0;
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

// dwSize must lie in 1 to 100, but only the visibility is passed on; the cursor's shape stays the
// terminal's own.
BOOL SetConsoleCursorInfo(HANDLE output, const CONSOLE_CURSOR_INFO* info) noexcept {
    ConsoleState& c = TheConsole();
    if (info == nullptr || info->dwSize < 1 || info->dwSize > 100) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(c.lock);
    const int fd = OutputOfLocked(c, output);
    if (fd < 0) return 0;
    c.cursorHidden = info->bVisible == 0;
    return WriteOut(c, fd, c.cursorHidden ? "\x1b[?25l" : "\x1b[?25h") ? 1 : 0;
}

// Handlers can be added with no console open. The same routine may be added several times, and
// each removal takes out its newest entry.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) noexcept {
    ConsoleState& c = TheConsole();
    std::lock_guard<std::mutex> lock(c.lock);
    if (routine == nullptr) return 1;  // Ctrl-C never raises a signal while the console is open
    try {
        if (add) {
            c.handlers.push_back(routine);
            return 1;
        }
        for (auto it = c.handlers.rbegin(); it != c.handlers.rend(); ++it) {
            if (*it == routine) {
                // A reverse iterator's base lies one element further on, hence std::next. Removing
                // A from A, B, A erases index 2 and leaves A, B.
                c.handlers.erase(std::next(it).base());
                return 1;
            }
        }
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
}

// A terminal gives the program no window handle, so callers get null and ShowWindow below has
// nothing to act on.
HWND GetConsoleWindow() noexcept { return nullptr; }

BOOL ShowWindow(HWND, int) noexcept { return 0; }

}  // extern "C"
