/*
 * Runs an interactive command prompt in a console window. AllocWindow opens the console, makes a
 * frame on a thread and posts a wait on the input handle; input then arrives in OnMessage, and
 * ReadInput, OnKey, RunLine and Dispatch turn keys into a line and the line into a command. A
 * command may finish later through the operation kept in m_running, and a line that matches no
 * command can go to an attached device. m_lock guards the state and m_outLock the output handle;
 * RunExit takes both apart, and a negative result tells the callers that the window is gone.
 */
#include "console.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/io_area.h"
#include "tavrin/results.h"
#include "tavrin/sdk/instance_lookups.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"
#include "words.h"

namespace console {
namespace {

// Constant-initialized, so it is ready before any dynamic initializer runs.
constinit vesksdk::CModuleLogger g_logger("CConsole");

// RunCd cuts the prompt at its last backslash, so the first prompt must contain one.
constexpr char kFirstPrompt[] = "frame:\\>";
constexpr char kDefaultTitle[] = "Tavrin Command Prompt";
constexpr char kBanner[] =
    "Console Windows [1.0/1.0.0.0]\r\n"
    "Type help for the commands, exit to leave.\r\n"
    "\r\n";
// No line break at the end: RunHelp puts one in front of each command name it appends.
constexpr char kHelp[] = "cd <cmd>\r\nsetp window=0/1\r\n     logs.output=0/1";
constexpr uint32_t kFlagWindowInput = 1;  // keep window events; also writes the prompt with the banner
constexpr uint32_t kFlagMouseInput = 2;   // keep mouse events; also shows the cursor
constexpr DWORD kCursorSize = 25;
constexpr uint32_t kDeviceBuffer = 1024;
// An upper bound for one ReadInput call; the rest stays in the console's queue. With 40 events
// waiting, three calls take 16, 16 and 8.
constexpr uint32_t kRecordsPerRead = 16;
constexpr uint32_t kThreadFromManager = 0xFFFFFFFF;
constexpr uint32_t kFrameCache = 2;
constexpr size_t kLineGrowth = 96;
constexpr uint32_t kAreaParams = 2;

// Titles and names as log text: a control byte shows as '.'.
std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Where char is signed, a byte such as 0xC3 is negative and would count as a control byte.
        // As unsigned, bytes above 0x7F pass through and UTF-8 text stays whole.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '.';
    }
    return out;
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. Text without leading
// digits, such as "on" or an empty value, is false, while "1abc" is true because parsing stops
// after the 1. A number out of range saturates and so stays nonzero.
bool IsNonzeroNumber(std::string_view value) {
    // strtoll needs a terminating zero, which a string_view does not promise.
    const std::string text(value);
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 0);
    return end != text.c_str() && number != 0;
}

// Every control event is handled: none ends the process. A hang-up also ends the input, which closes the
// window.
BOOL ControlHandler(DWORD type) noexcept {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return 1;
        default:
            // 0 passes the event on to the next handler.
            return 0;
    }
}

// An operation's bytes, entry by entry. An entry of length 0 is read up to its terminating zero, but only
// inside the operation's own buffer: a pointer elsewhere has no known end and gives nothing.
std::string OperationText(IVeskIoOperation* op, uint32_t* total) {
    std::string text;
    *total = 0;
    void* params = nullptr;
    if (op->GetIoParams(kAreaParams, &params) != 0 || params == nullptr) return text;
    const auto* area = static_cast<const tag_OSBUFFER_IOAREA*>(params);
    // These stay null and 0 when the operation has no buffer or GetData fails. Entries of length 0
    // are then skipped, while entries with a length of their own are still copied.
    const char* block = nullptr;
    uint32_t blockSize = 0;
    if (area->buffer != nullptr) {
        void* data = nullptr;
        if (area->buffer->GetData(&data, &blockSize) == 0) block = static_cast<const char*>(data);
    }
    const IoBufferEntry* entries = area->entries;
    for (uint32_t i = 0; entries != nullptr && i < area->count; ++i) {
        const IoBufferEntry entry = entries[i];  // packed: copied out
        const char* p = static_cast<const char*>(entry.pointer);
        if (p == nullptr) continue;
        size_t length = entry.length;
        if (length == 0) {
            if (block == nullptr || p < block || p >= block + blockSize) continue;
            // The scan stops at the end of the block even without a zero: in a block of 64 bytes,
            // an entry at offset 60 gives at most 4 bytes.
            const size_t room = static_cast<size_t>(block + blockSize - p);
            length = std::find(p, p + room, '\0') - p;
        }
        text.append(p, length);
        *total += static_cast<uint32_t>(length);
    }
    return text;
}

}  // namespace

// plugin starts as null, so a creation that fails without storing anything gives the caller null
// in *out.
HRESULT CConsole::New(void** out) noexcept {
    if (out == nullptr) return E_POINTER;
    ITavrinPlugin* plugin = nullptr;
    const HRESULT hr = vesksdk::CreateObject<CConsole>(&plugin);
    *out = plugin;
    return hr;
}

CConsole::CConsole() : m_prompt(kFirstPrompt) {}

// Done while the members still exist, because a message delivered later would run OnMessage on an
// object being destroyed.
CConsole::~CConsole() { vesk_message_events_impl::Detach(nullptr); }

// Enters this object in its own command table under "help" and "exit". Dispatch answers both names
// before it looks at the table, so the entries serve the help listing and keep Register from
// giving these names to another command. The table then refers to its owner until Shutdown empties
// it.
HRESULT CConsole::Startup(InstancesManager* manager, IUnknown*, IKeyvalSetter*) noexcept {
    try {
        vesksdk::SetInstancesManager(manager);
        common::CMutexGuard guard(m_lock);
        m_manager = manager;
        CInterfacePtr<IOsCommand> self(static_cast<IOsCommand*>(this));
        m_commands["help"] = self;
        m_commands["exit"] = self;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Closes an open window first, while the command table and the manager are still there, then
// empties both.
HRESULT CConsole::Shutdown() noexcept {
    bool open;
    {
        common::CMutexGuard guard(m_lock);
        // Only looked up here: RunExit calls the device and the event adapter and must start
        // without the lock held.
        open = m_frame || m_input != nullptr;
    }
    if (open) RunExit();
    // Declared outside the locked block, so the references go at return, when a command's own
    // cleanup may safely call back for the lock.
    std::map<std::string, CInterfacePtr<IOsCommand>> commands;
    CInterfacePtr<InstancesManager> manager;
    {
        common::CMutexGuard guard(m_lock);
        commands.swap(m_commands);
        manager = std::move(m_manager);
    }
    return S_OK;  // the commands (one is this object) go outside the lock
}

// The first registration of a name wins: a second one leaves the table as it is and gets S_FALSE.
// An object that does not offer IOsCommand is refused.
HRESULT CConsole::Register(IUnknown* object, tagSTRING name) noexcept {
    if (object == nullptr || name.text == nullptr) return E_INVALIDARG;
    CInterfaceQIPtr<IOsCommand> command(object);
    if (!command) return E_INVALIDARG;
    try {
        // Copied before the lock is taken; the table must not depend on the caller's text.
        const std::string key(vesksdk::ViewOf(name));
        common::CMutexGuard guard(m_lock);
        if (m_commands.find(key) != m_commands.end()) {
            VESK_LOG(g_logger, 5, "[" << vesksdk::Ptr(this) << "]command[" << Printable(key) << "] is exist");
            return S_FALSE;
        }
        m_commands.emplace(key, CInterfacePtr<IOsCommand>(command.get()));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// One object may be registered under several names, and all of them go. Answers S_OK also when
// nothing matched.
HRESULT CConsole::Unregister(IUnknown* object) noexcept {
    if (object == nullptr) return E_INVALIDARG;
    CInterfaceQIPtr<IOsCommand> command(object);
    // Declared before the guard, so it is destroyed after the guard has let go and the last
    // release of a command does not run under the lock.
    std::vector<CInterfacePtr<IOsCommand>> gone;
    common::CMutexGuard guard(m_lock);
    for (auto it = m_commands.begin(); it != m_commands.end();) {
        if (command && it->second.get() == command.get()) {
            try {
                // If the vector cannot grow, the pointer has not been moved yet, and the erase
                // below releases it under the lock instead.
                gone.push_back(std::move(it->second));
            } catch (...) {
            }
            it = m_commands.erase(it);
        } else {
            ++it;
        }
    }
    return S_OK;
}

HRESULT CConsole::Notify(tagSTRING, uint32_t, uint64_t, uint64_t, IUnknown*) noexcept { return E_NOTIMPL; }

// Opens the window and connects it to a frame; S_FALSE means one is open already. Without a
// thread, one is requested from the manager. The device is optional: with one, its output is shown
// and lines that are no command are sent to it. A failure to set up the frame or the input wait
// closes the window again.
HRESULT CConsole::AllocWindow(ITavrinThread* thread, tagSTRING title, uint32_t flags,
                              IUnknown* device) noexcept {
    try {
        VESK_LOG(g_logger, 3,
                 "AllocWindow: thread=" << vesksdk::Ptr(thread)
                                        << ", title=" << Printable(vesksdk::ViewOf(title))
                                        << ", flags=" << flags << ", device=" << vesksdk::Ptr(device));
        {
            // A stored output handle is the mark of an open window.
            std::lock_guard<std::mutex> out(m_outLock);
            if (m_output != nullptr) return S_FALSE;
        }
        // A process that cannot get a console of its own tries to join its parent's.
        if (!AllocConsole() && !AttachConsole(ATTACH_PARENT_PROCESS)) {
            const DWORD error = GetLastError();
            VESK_LOG(g_logger, 5, "[" << vesksdk::Ptr(this) << "]call AllocConsole, lErrorCode: " << error);
            // The Win32 code goes out unwrapped and is therefore positive, so compare it with S_OK
            // instead of testing its sign. ERROR_INVALID_HANDLE stands in when no error was
            // recorded, because 0 would read as success.
            return static_cast<HRESULT>(error != 0 ? error : ERROR_INVALID_HANDLE);
        }
        HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        GetConsoleMode(input, &mode);
        SetConsoleCtrlHandler(ControlHandler, 1);
        if ((flags & kFlagWindowInput) != 0) mode &= ~ENABLE_WINDOW_INPUT;
        if ((flags & kFlagMouseInput) != 0) mode &= ~ENABLE_MOUSE_INPUT;
        SetConsoleMode(input, mode);
        // Copied even when a title is given, because SetConsoleTitleA needs a terminating zero.
        const std::string titleText = title.length == 0 ? kDefaultTitle : std::string(vesksdk::ViewOf(title));
        SetConsoleTitleA(titleText.c_str());
        {
            // Write and Print do nothing while m_output is null, so it is stored before the banner
            // is written.
            std::lock_guard<std::mutex> out(m_outLock);
            m_output = output;
        }
        {
            common::CMutexGuard guard(m_lock);
            m_input = input;
            m_line.clear();
        }
        Write(kBanner);
        if ((flags & kFlagWindowInput) != 0) WritePrompt();
        const CONSOLE_CURSOR_INFO cursor{kCursorSize, (flags & kFlagMouseInput) != 0 ? 1 : 0};
        SetConsoleCursorInfo(output, &cursor);
        ShowWindow(GetConsoleWindow(), SW_SHOW);

        CInterfacePtr<ITavrinThread> frameThread(thread);
        if (!frameThread) {
            // The manager is copied out so that NewInstance runs without the lock.
            CInterfacePtr<InstancesManager> manager;
            {
                common::CMutexGuard guard(m_lock);
                manager = m_manager;
            }
            if (manager)
                manager->NewInstance(nullptr, kThreadFromManager, vesksdk::IidOf(frameThread),
                                     vesksdk::PutVoid(frameThread));
        }
        CInterfacePtr<ITavrin> frame;
        SetTarget(this);  // an earlier "exit" silenced the adapter
        HRESULT hr =
            frameThread ? frameThread->CreateTavrin(GetMessageEvents(), kFrameCache, frame.put()) : E_FAIL;
        {
            common::CMutexGuard guard(m_lock);
            m_thread = frameThread;
            m_frame = frame;  // before the first Pop: the frame asks for its operations by its address
        }
        CInterfacePtr<IVeskIoOperation> wait;
        if (hr == S_OK) hr = frame->Pop(0, wait.put());
        if (hr == S_OK && wait) {
            // Ties the operation to the input handle. What comes of it reaches OnMessage, where
            // MSG_STATE with a nonzero lparam2 reads the keys.
            hr = frameThread->Post(wait.get(), GetMessageEvents(), 0, STEP_WAIT_QUIET,
                                   reinterpret_cast<uintptr_t>(input), nullptr);
        }
        if (hr != S_OK) {
            VESK_LOG(g_logger, 5,
                     "[" << vesksdk::Ptr(this) << "]wait on the console input, lErrorCode: " << hr);
            // Undoes everything done so far: the console, the control handler, the frame and the
            // stored handles.
            RunExit();
            return hr != S_OK ? hr : E_FAIL;
        }

        CInterfaceQIPtr<IVeskIoDevice> attached(device);
        // No device, or an object that is not one, leaves a plain command prompt and is no error.
        if (!attached) return S_OK;
        CInterfacePtr<IVeskIoOperation> read;
        if (const HRESULT popped = frame->Pop(0, read.put()); popped != S_OK || !read) return popped;
        {
            // Stored before the read starts: a completion that comes at once looks for m_device in
            // OnDeviceDone and stops reading when it finds none.
            common::CMutexGuard guard(m_lock);
            m_device = attached.get();
        }
        // A read the device queued (1) has started as well as one it issued (0).
        const HRESULT started = StartDeviceRead(attached.get(), read.get());
        return started == S_FALSE ? S_OK : started;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Gives the operation a buffer of kDeviceBuffer bytes, selects all of it and starts the read. Used
// for the first read and again by OnDeviceDone with the same operation. Callers count S_FALSE, a
// queued read, as started.
HRESULT CConsole::StartDeviceRead(IVeskIoDevice* device, IVeskIoOperation* op) noexcept {
    if (const HRESULT hr = op->AllocIoBuffer(0, nullptr, 0, 0, kDeviceBuffer, nullptr); hr != S_OK) return hr;
    if (const HRESULT hr = op->SetIoBuffer(0, kDeviceBuffer, 0); hr != S_OK) return hr;
    return device->Read(op);
}

// False when no window is open or the write fails. RunHelp calls this with m_lock held, so the
// lock order is m_lock, then m_outLock: code that holds m_outLock must not take m_lock, and must
// not log, since a log line can come back to Print.
bool CConsole::Write(std::string_view text) noexcept {
    std::lock_guard<std::mutex> out(m_outLock);
    if (m_output == nullptr) return false;
    return WriteConsoleA(m_output, text.data(), static_cast<DWORD>(text.size()), nullptr, nullptr) != 0;
}

// Returns a copy, so callers can print it without relying on m_lock. The copy may throw bad_alloc.
std::string CConsole::Prompt() {
    common::CMutexGuard guard(m_lock);
    return m_prompt;
}

// May not throw, so when memory runs out the prompt is simply left out.
void CConsole::WritePrompt() noexcept {
    try {
        Write(Prompt());
    } catch (const std::bad_alloc&) {
    }
}

// The meaning of attributes depends on target. Without a target, text is written and attributes is
// its length in bytes, so Print(nullptr, "ok", 2) writes two bytes. With a string or an operation
// as target, text is ignored and attributes is the colour, where 0 keeps the current one. A colour
// stays set for later output.
HRESULT CConsole::Print(IUnknown* target, const void* text, uint64_t attributes) noexcept {
    // Filled only in the operation case and declared outside the locked block, so the completion
    // can follow once the lock is free.
    CInterfacePtr<IVeskIoOperation> written;
    {
        std::lock_guard<std::mutex> out(m_outLock);
        if (m_output == nullptr) return S_FALSE;
        if (target == nullptr) {
            if (text == nullptr) return S_OK;
            if (attributes == 0) return E_INVALIDARG;
            WriteConsoleA(m_output, text, static_cast<DWORD>(attributes), nullptr, nullptr);
            return S_OK;
        }
        try {
            if (CInterfaceQIPtr<IStringSetter> setter(target); setter) {
                tagSTRING value{};
                if (setter->Get(&value) != S_OK) return E_INVALIDARG;
                if (attributes != 0) SetConsoleTextAttribute(m_output, static_cast<WORD>(attributes));
                WriteConsoleA(m_output, value.text, value.length, nullptr, nullptr);
                return S_OK;
            }
            CInterfaceQIPtr<IVeskIoOperation> op(target);
            if (!op) return E_INVALIDARG;
            if (attributes != 0) SetConsoleTextAttribute(m_output, static_cast<WORD>(attributes));
            uint32_t total = 0;
            const std::string bytes = OperationText(op.get(), &total);
            WriteConsoleA(m_output, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, nullptr);
            // The same count as the bytes gathered, so the operation completes as fully written.
            op->SetTransferred(total);
            written = op.get();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // Outside the output lock: the completion may log, and the log may come back here.
    return vesksdk::CompleteVeskIoOperation(written.get(), 0, nullptr);
}

// With a null object, length is a byte count; with an object, Print takes it as the colour.
HRESULT CConsole::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    return Print(object, data, length);
}

// Lets other code run a command line here. The result of Dispatch is dropped: a name that matches
// nothing still gives S_OK, and only RunLine passes such a line to the device.
HRESULT CConsole::Execute(IUnknown* output, tagSTRING name, const tagSTRING* argv, uint32_t argc,
                          IKeyvalSetter* env, IUnknown* object) noexcept {
    try {
        const std::string command(vesksdk::ViewOf(name));
        VESK_LOG(g_logger, 3,
                 "Execute: output=" << vesksdk::Ptr(output) << ", name=" << Printable(command) << ", argv["
                                    << argc << "]=" << vesksdk::Ptr(argv) << ", env=" << vesksdk::Ptr(env)
                                    << ", object=" << vesksdk::Ptr(object));
        // Brings the pair into step: a null argv gives argc 0, and argc 0 gives a null argv, so
        // the command code can rely on argc alone.
        Dispatch(command, argc == 0 ? nullptr : argv, argv == nullptr ? 0 : argc);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Returns -1 when the window was closed, 1 when the line was dealt with, and 0 when no command
// matched and a device may take it. Built-in names come before registered ones. "setp" without an
// argument is looked up like any other command, because RunSetp reads argv[0] unchecked.
int CConsole::Dispatch(const std::string& name, const tagSTRING* argv, uint32_t argc) {
    if (name == "exit" || name == "quit") return RunExit();
    if (name == "help") return RunHelp(argv, argc);
    if (name == "setp" && argc > 0) return RunSetp(argv, argc);
    if (name == "cd") return RunCd(argv, argc);
    return RunCommand(name, argv, argc);
}

// Moves all state out under the lock and takes it apart outside it, so a second call finds nothing
// left and does no harm. The result is -1 in every case, which stops ReadInput.
int CConsole::RunExit() noexcept {
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<IVeskIoDevice> device;
    CInterfacePtr<IVeskIoOperation> running;
    CInterfacePtr<IOsCommand> current;
    bool logsShown;
    {
        common::CMutexGuard guard(m_lock);
        frame = std::move(m_frame);
        thread = std::move(m_thread);
        device = std::move(m_device);
        running = std::move(m_running);
        current = std::move(m_current);
        logsShown = std::exchange(m_logsShown, false);
        m_input = nullptr;
        m_line.clear();
        // The assignment can throw and this method may not; the old prompt then stays.
        try {
            m_prompt = kFirstPrompt;
        } catch (...) {
        }
    }
    // Logs are cut off first, while the output they go to still exists.
    if (logsShown) vesksdk::SetLogsTransmit(nullptr);
    // Before the device is closed, so that completions caused by the closing no longer arrive at a
    // window that is going away.
    vesk_message_events_impl::Detach(frame.get());
    if (device) device->Close(0);
    HANDLE output;
    {
        // The exchange lets just one caller free the console. Write and Print hold this lock for
        // the whole write, so none of their writes is under way when FreeConsole runs.
        std::lock_guard<std::mutex> out(m_outLock);
        output = std::exchange(m_output, nullptr);
    }
    if (output != nullptr) {
        SetConsoleCtrlHandler(ControlHandler, 0);
        FreeConsole();
    }
    return -1;
}

// A command entered with "cd" gets every help request. Otherwise plain "help" lists the built-in
// text and the registered names in sorted order, and "help name" asks that command. An unknown
// name shows only the prompt.
int CConsole::RunHelp(const tagSTRING* argv, uint32_t argc) {
    {
        // Commands asked for their help run under the lock; it is re-entrant, so one may register from there.
        common::CMutexGuard guard(m_lock);
        const tagSTRING help = vesksdk::MakeStringPair("help");
        if (m_current) {
            m_current->Execute(TransmitFace(), help, argv, argc, nullptr, nullptr);
        } else if (argc == 0) {
            std::string text = kHelp;
            for (const auto& entry : m_commands) text += "\r\n" + entry.first;
            Write(text);
        } else {
            const auto it = m_commands.find(std::string(vesksdk::ViewOf(argv[0])));
            // "help" and "exit" lead to this object. Its Execute would come back here with the
            // same argument, so "help exit" would call itself without end.
            if (it != m_commands.end() && it->second.get() != static_cast<IOsCommand*>(this)) {
                // Its own reference keeps the command alive if it unregisters itself during the
                // call.
                CInterfacePtr<IOsCommand> command = it->second;
                command->Execute(TransmitFace(), help, argv, argc, nullptr, nullptr);
            }
        }
    }
    Write("\r\n" + Prompt());
    return 1;
}

// Reads one setting of the form key=value from argv[0]; further words are ignored. "logs.output=1"
// has its '=' at index 11, which gives the key "logs.output" and the value "1". An unknown key or
// a missing '=' only shows the prompt.
int CConsole::RunSetp(const tagSTRING* argv, uint32_t argc) {
    (void)argc;
    const std::string setting(vesksdk::ViewOf(argv[0]));
    const size_t equals = setting.find('=');
    if (equals != std::string::npos) {
        const std::string key = setting.substr(0, equals);
        const std::string value = setting.substr(equals + 1);
        if (key == "window") {
            ShowWindow(GetConsoleWindow(), IsNonzeroNumber(value) ? SW_SHOW : SW_HIDE);
        } else if (key == "logs.output") {
            const bool on = IsNonzeroNumber(value);
            {
                common::CMutexGuard guard(m_lock);
                // Remembered so that RunExit knows whether it has to take the log output back.
                m_logsShown = on;
            }
            vesksdk::SetLogsTransmit(on ? TransmitFace() : nullptr);
        }
    }
    WritePrompt();
    return 1;
}

// "cd name" loads a command and makes it current, "cd .." leaves it. There is one level only:
// while a command is current, "cd other" changes nothing but still shows the prompt.
int CConsole::RunCd(const tagSTRING* argv, uint32_t argc) {
    if (argc > 0) {
        const std::string target(vesksdk::ViewOf(argv[0]));
        if (target != "..") {
            CInterfacePtr<InstancesManager> manager;
            CInterfacePtr<ITavrinThread> thread;
            bool current;
            {
                common::CMutexGuard guard(m_lock);
                manager = m_manager;
                thread = m_thread;
                current = static_cast<bool>(m_current);
            }
            if (!current && manager) {
                // The core refuses names that are no plain library names, so "../x" loads nothing.
                CInterfacePtr<IOsCommand> command(
                    vesksdk::NewOsCommand(manager.get(), target.c_str(), thread.get(), 0), false);
                if (command) {
                    common::CMutexGuard guard(m_lock);
                    m_current = std::move(command);
                    // With target "net", "frame:\>" is cut at index 6 to "frame:" and becomes
                    // "frame:\net>". "cd .." cuts at the same place and restores "frame:\>".
                    m_prompt = m_prompt.substr(0, m_prompt.rfind('\\')) + "\\" + target + ">";
                }
            }
        } else {
            CInterfacePtr<IVeskIoOperation> running;
            CInterfacePtr<ITavrin> frame;
            // Released at the end of this block, outside the lock and after the operation has been
            // cancelled, so the command outlives its operation.
            CInterfacePtr<IOsCommand> dropped;
            {
                common::CMutexGuard guard(m_lock);
                if (m_current) {
                    running = std::move(m_running);
                    frame = m_frame;
                    dropped = std::move(m_current);
                    m_prompt = m_prompt.substr(0, m_prompt.rfind('\\')) + "\\>";
                }
            }
            if (running && frame) frame->CancelVeskIoOperation(running.get());
        }
    }
    WritePrompt();
    return 1;
}

// Runs a registered command, or hands the word to the current one if the name is not registered.
// One command works at a time. If it keeps its operation, the prompt waits for the completion in
// OnMessage; otherwise it is shown here.
int CConsole::RunCommand(const std::string& name, const tagSTRING* argv, uint32_t argc) {
    CInterfacePtr<IOsCommand> command;
    CInterfacePtr<ITavrin> frame;
    bool device;
    {
        common::CMutexGuard guard(m_lock);
        // The prompt is written with m_lock held, which works because the lock is re-entrant.
        if (m_running) {
            WritePrompt();
            return 1;
        }
        const auto it = m_commands.find(name);
        command = it != m_commands.end() ? it->second : m_current;
        frame = m_frame;
        device = static_cast<bool>(m_device);
    }
    if (!command) {
        // 0 makes RunLine send the whole line to the device.
        if (device) return 0;
        WritePrompt();
        return 1;
    }
    CInterfacePtr<IVeskIoOperation> op;
    if (frame) frame->Pop(0, op.put());
    if (op) {
        op->SetOpParams(MSG_STATE, nullptr, 0);
        // Taken before the command runs: a line from another thread meanwhile only shows the prompt, and a
        // completion that comes at once finds its command.
        common::CMutexGuard guard(m_lock);
        // Checked again because the lock was free during Pop, and another thread may have started
        // a command by then.
        if (m_running) {
            WritePrompt();
            return 1;
        }
        m_running = op;  // its completion comes as MSG_STATE with lparam2 0
    }
    const HRESULT hr =
        command->Execute(TransmitFace(), vesksdk::MakeStringPair(name), argv, argc, nullptr, op.get());
    // The command has kept the operation: m_running stays set and the prompt comes with the
    // completion. An empty m_frame means that the window was closed while the command ran, so the
    // clean-up below is still needed.
    if (op && (hr == S_OK || hr == S_FALSE) && op->IsPending() == S_FALSE) {
        common::CMutexGuard guard(m_lock);
        if (m_frame) return 1;
    }
    if (op) {
        common::CMutexGuard guard(m_lock);
        // Compared first, because a completion or an exit may have emptied m_running, and another
        // command may have filled it since.
        if (m_running.get() == op.get()) m_running = nullptr;
    }
    Write("\r\n" + Prompt());
    if (op && frame) frame->CancelVeskIoOperation(op.get());
    return 1;
}

// For "cd net", words is {"cd", "net"} and argv holds just "net". words must stay alive and
// unchanged until Dispatch returns, since argv is made from its strings.
int CConsole::RunLine(const std::string& line) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty()) return 0;
    std::vector<tagSTRING> argv;
    argv.reserve(words.size() - 1);
    for (size_t i = 1; i < words.size(); ++i) argv.push_back(vesksdk::MakeStringPair(words[i]));
    const int result =
        Dispatch(words[0], argv.empty() ? nullptr : argv.data(), static_cast<uint32_t>(argv.size()));
    if (result == 0) {
        bool device;
        {
            common::CMutexGuard guard(m_lock);
            device = static_cast<bool>(m_device);
        }
        // The device gets the line as typed, not the split words.
        if (device) SendToDevice(line);
    }
    return result;
}

// Sends the line without a line ending. Failures are silent and the prompt appears either way. The
// finished write comes back through OnDeviceDone, which returns the operation to the frame.
void CConsole::SendToDevice(const std::string& line) noexcept {
    CInterfacePtr<IVeskIoDevice> device;
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        device = m_device;
        frame = m_frame;
    }
    CInterfacePtr<IVeskIoOperation> op;
    if (device && frame && frame->Pop(0, op.put()) == S_OK && op) {
        const auto length = static_cast<uint32_t>(line.size());
        if (op->AllocIoBuffer(0, line.data(), 0, length, length, nullptr) == S_OK &&
            op->SetIoBuffer(0, length, 0) == S_OK) {
            device->Write(op.get(), 0);
        }
    }
    WritePrompt();
}

// Edits the line for one key and runs it on Return. Returns -1 once the window has been closed and
// 0 otherwise.
int CConsole::OnKey(const KEY_EVENT_RECORD& key) {
    CInterfacePtr<IVeskIoOperation> running;
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        running = m_running;
        frame = m_frame;
    }
    if (running) {
        // A command is working: only Escape counts, and it cancels the command's operation.
        if (key.wVirtualKeyCode != VK_ESCAPE) return 0;
        {
            common::CMutexGuard guard(m_lock);
            // The command may have completed since the copy was taken, and a newer operation must
            // not be forgotten here.
            if (m_running.get() == running.get()) m_running = nullptr;
            m_line.clear();
        }
        if (frame) frame->CancelVeskIoOperation(running.get());
        // A cancelled operation is closed and never completes: its end is shown here.
        Write("\r\n" + Prompt());
        return 0;
    }
    switch (key.wVirtualKeyCode) {
        case VK_BACK: {
            bool shortened = false;
            {
                common::CMutexGuard guard(m_lock);
                if (!m_line.empty()) {
                    m_line.pop_back();
                    shortened = true;
                }
            }
            // Steps back, blanks the character and steps back again. Skipped on an empty line,
            // where it would eat into the prompt.
            if (shortened) Write("\b \b");
            return 0;
        }
        case VK_RETURN: {
            Write("\r\n");
            std::string line;
            {
                common::CMutexGuard guard(m_lock);
                // The swap empties m_line and lets the command run without the lock.
                line.swap(m_line);
            }
            if (line.empty()) {
                WritePrompt();
                return 0;
            }
            return RunLine(line) < 0 ? -1 : 0;
        }
        case VK_TAB:
        default:
            break;
    }
    char c = key.uChar.AsciiChar;
    if (key.wVirtualKeyCode == VK_TAB) c = ' ';
    const auto b = static_cast<unsigned char>(c);
    // Keeps printable ASCII only. Keys without a character, such as the arrows, carry 0 and drop
    // out here, as do bytes from 0x7F up.
    if (b < 0x20 || b > 0x7E) return 0;
    {
        common::CMutexGuard guard(m_lock);
        // Makes room in steps: a full line of 200 characters reserves at least 296, so the next
        // keys need no allocation.
        if (m_line.size() == m_line.capacity()) m_line.reserve(m_line.size() + kLineGrowth);
        m_line.push_back(c);
    }
    Write(std::string_view(&c, 1));
    return 0;
}

// Handles what is waiting in the input queue and returns. S_FALSE says that the input is over,
// S_OK that more may follow.
HRESULT CConsole::ReadInput() noexcept {
    HANDLE input;
    {
        common::CMutexGuard guard(m_lock);
        input = m_input;
    }
    // A wait can still report after RunExit has cleared the handle.
    if (input == nullptr) return S_FALSE;
    DWORD count = 0;
    INPUT_RECORD records[kRecordsPerRead];
    DWORD read = 0;
    // With no events waiting the read is skipped, because ReadConsoleInputA would block until one
    // came; read then stays 0 and the loop below does nothing.
    if (!GetNumberOfConsoleInputEvents(input, &count) ||
        (count > 0 && !ReadConsoleInputA(input, records, std::min<DWORD>(count, kRecordsPerRead), &read))) {
        // The terminal hung up: the window closes, the process goes on.
        VESK_LOG(g_logger, 4,
                 "[" << vesksdk::Ptr(this) << "]console input ended, lErrorCode: " << GetLastError());
        RunExit();
        return S_FALSE;
    }
    try {
        for (DWORD i = 0; i < read; ++i) {
            // A key counts on its release, so one held down with repeats types a single character.
            if (records[i].EventType != KEY_EVENT || records[i].Event.KeyEvent.bKeyDown) continue;
            // The window is gone, so the records left over are dropped.
            if (OnKey(records[i].Event.KeyEvent) < 0) return S_FALSE;
        }
    } catch (const std::bad_alloc&) {
    }
    return S_OK;
}

// Handles a finished device operation; action tells a read from other work. S_OK follows when a
// write is dealt with or the next read has started, E_NOTIMPL when reading stops.
HRESULT CConsole::OnDeviceDone(uint64_t action, IUnknown* object) noexcept {
    CInterfaceQIPtr<IVeskIoOperation> op(object);
    if (!op) return E_NOTIMPL;
    uint32_t error = 0;
    uint32_t transferred = 0;
    op->GetCompletedResult(&error, &transferred, nullptr);
    CInterfacePtr<IVeskIoDevice> device;
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        device = m_device;
        frame = m_frame;
    }
    // A read of 0 bytes is the end of the device's stream: it goes as on an error.
    if (error != 0 || (action == IO_READ && transferred == 0)) {
        {
            common::CMutexGuard guard(m_lock);
            // Compared so that a device attached in the meantime is not dropped.
            if (m_device.get() == device.get()) m_device = nullptr;
        }
        if (device) device->Close(0);
        WritePrompt();
        return E_NOTIMPL;
    }
    if (action != IO_READ) {
        // A finished write has nothing to show; its operation returns to the frame for later use.
        if (frame) frame->Add(op.get(), 0);
        return S_OK;
    }
    void* data = nullptr;
    op->GetIoBufferObject(0, nullptr, &data);
    // Only the transferred bytes are shown: after a read of 10, the rest of the 1024-byte buffer
    // is not output.
    if (data != nullptr) Write(std::string_view(static_cast<const char*>(data), transferred));
    if (!device) return E_NOTIMPL;
    // The same operation carries the next read, so one read is out at a time.
    if (const HRESULT hr = StartDeviceRead(device.get(), op.get()); hr != S_OK && hr != S_FALSE)
        return E_NOTIMPL;
    return S_OK;
}

// The entry point for the frame's events: input and command completions as MSG_STATE, requests for
// new operations as MSG_REQUEST, device completions as MSG_IOCOMPLETE.
HRESULT CConsole::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                            IUnknown** object) noexcept {
    switch (message) {
        case MSG_STATE: {
            if (lparam2 != 0) return ReadInput();
            // The running command completed its operation.
            CInterfacePtr<IVeskIoOperation> done;
            CInterfacePtr<ITavrin> frame;
            {
                common::CMutexGuard guard(m_lock);
                // Emptying m_running lets the next command start; done releases the reference
                // after the lock is free.
                done = std::move(m_running);
                frame = m_frame;
            }
            try {
                Write("\r\n" + Prompt());
            } catch (const std::bad_alloc&) {
            }
            CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
            if (frame && op) frame->Add(op.get(), 0);
            return S_OK;
        }
        case MSG_REQUEST: {
            CInterfacePtr<ITavrin> frame;
            {
                common::CMutexGuard guard(m_lock);
                frame = m_frame;
            }
            // Only the frame stored by AllocWindow is served, recognized by its address in
            // lparam1.
            if (!frame || lparam1 != reinterpret_cast<uintptr_t>(frame.get()) || object == nullptr)
                return E_NOTIMPL;
            IVeskIoOperation* made = nullptr;
            const HRESULT hr = frame->CreateVeskIoOperation(0, 0, &made);
            // Written on success only; the new operation then belongs to the caller.
            if (hr == S_OK) *object = made;
            return hr;
        }
        case MSG_IOCOMPLETE:
            return OnDeviceDone(lparam2, object != nullptr ? *object : nullptr);
        default:
            return E_NOTIMPL;
    }
}

}  // namespace console
