/*
 * Runs an interactive console on top of the console plug-in and gives it three commands.
 * RunConsole verifies the plug-in, gets its instance, registers the commands under their names,
 * opens the window and polls until it is closed. Each command answers through Execute, where the
 * name "help" asks for its usage line, and writes its text with Tell. The wait command alone
 * outlives its Execute: it leaves a timer wait with the frame thread and finishes the console's
 * operation later, in OnMessage.
 */
#include "console_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "pal/handles.h"
#include "pal/timers.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace host {
namespace {

constexpr uint32_t kWindowAndCursor = 3;  // prompt with the banner, cursor shown
constexpr uint32_t kMaxWaitSeconds = 3600;
constexpr int64_t kHundredNsPerSecond = 10'000'000;

// Output that does not offer IDataTransmit is skipped silently, so a command still succeeds when
// its text has nowhere to go.
void Tell(IUnknown* output, const std::string& text) {
    CInterfaceQIPtr<IDataTransmit> transmit(output);
    if (transmit) transmit->Transmit(nullptr, text.data(), text.size());
}

// "list": the start-up instances and whether each answers.
class CListCommand final
    : public vesksdk::CComObject<CListCommand, vesksdk::CMultiThreadModelObject, IOsCommand> {
public:
    explicit CListCommand(InstancesManager* manager) noexcept : m_manager(manager) {}
    HRESULT Execute(IUnknown* output, tagSTRING name, const tagSTRING*, uint32_t, IKeyvalSetter*,
                    IUnknown*) noexcept override {
        if (vesksdk::ViewOf(name) == "help") {
            Tell(output, "list: the start-up instances");
            return S_OK;
        }
        static constexpr const char* kNames[] = {
            "loggerfactory", "objectsleaker", "threadfactory", "sysargv",       "sysroot",
            "appdata",       "sysroot_ansi",  "appdata_ansi",  "uniquemempool", "multilanguage"};
        try {
            std::string text;
            // Each object is asked for only to learn the result code and is let go at the end of
            // its round. The line break goes before every entry but the first, so the text does
            // not end with one.
            for (const char* instance : kNames) {
                CInterfacePtr<IUnknown> object;
                const HRESULT hr = m_manager->GetInstance(vesksdk::MakeStringPair(instance), IID_IUnknown,
                                                          reinterpret_cast<void**>(object.put()));
                text += std::string(text.empty() ? "" : "\r\n") + instance + "\t" + std::to_string(hr);
            }
            Tell(output, text);
        } catch (...) {
            // Execute is noexcept, so an exception from building the string would end the process
            // if it got past this point.
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    // Not counted: the manager must outlive the command.
    InstancesManager* m_manager;
};

// "echo": each argument on a line of its own, so the quoting shows.
class CEchoCommand final
    : public vesksdk::CComObject<CEchoCommand, vesksdk::CMultiThreadModelObject, IOsCommand> {
public:
    HRESULT Execute(IUnknown* output, tagSTRING name, const tagSTRING* argv, uint32_t argc, IKeyvalSetter*,
                    IUnknown*) noexcept override {
        try {
            if (vesksdk::ViewOf(name) == "help") {
                Tell(output, "echo WORD...: each word on a line");
                return S_OK;
            }
            std::string text;
            for (uint32_t i = 0; i < argc; ++i) {
                text += std::string(i == 0 ? "" : "\r\n") + "[" + std::string(vesksdk::ViewOf(argv[i])) + "]";
            }
            Tell(output, text);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
};

// "wait N": keeps the console's operation pending on a timer wait of its frame thread for N seconds; the
// console's Escape closes the wait, and the timer with it.
class CWaitCommand final : public vesksdk::CComObject<CWaitCommand, vesksdk::CMultiThreadModelObject,
                                                      IOsCommand, IVeskMessageEvents> {
public:
    // Bad arguments get the usage line and S_OK. Otherwise the result is that of posting the wait,
    // and the operation is completed later by OnMessage.
    HRESULT Execute(IUnknown* output, tagSTRING name, const tagSTRING* argv, uint32_t argc, IKeyvalSetter*,
                    IUnknown* object) noexcept override {
        if (vesksdk::ViewOf(name) == "help") {
            Tell(output, "wait N: N seconds pending, Escape cancels");
            return S_OK;
        }
        // The copy guarantees the terminating zero that strtoul needs. Checking *end turns down
        // "5x", and "-1" wraps to a huge value that the upper limit turns down.
        std::string count = argc > 0 ? std::string(vesksdk::ViewOf(argv[0])) : std::string();
        char* end = nullptr;
        const unsigned long seconds = std::strtoul(count.c_str(), &end, 10);
        CInterfaceQIPtr<IVeskIoOperation> op(object);
        if (count.empty() || *end != '\0' || seconds == 0 || seconds > kMaxWaitSeconds || !op) {
            Tell(output, "usage: wait N (1 to 3600 seconds)");
            return S_OK;
        }
        CInterfacePtr<IThread> thread;
        op->GetOwnerThread(reinterpret_cast<void**>(thread.put()));
        HANDLE timer = CreateWaitableTimerA(nullptr, 1, nullptr);
        if (!thread || timer == nullptr) return E_FAIL;
        LARGE_INTEGER due{};
        // A negative due time is relative, in units of 100 ns: 5 seconds become -50,000,000. The
        // cast comes first because 3600 seconds make 36,000,000,000, which does not fit in 32
        // bits.
        due.QuadPart = -static_cast<int64_t>(seconds) * kHundredNsPerSecond;
        SetWaitableTimer(timer, &due, 0, nullptr, nullptr, 0);
        const HRESULT hr = thread->Post(op.get(), static_cast<IVeskMessageEvents*>(this), 0, STEP_WAIT,
                                        reinterpret_cast<uintptr_t>(timer), op.get());
        // Once the wait is posted, OnMessage owns the timer handle and closes it; only a refused
        // post leaves it to be closed here.
        if (hr != S_OK) CloseHandle(timer);
        return hr;
    }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        if (message == MSG_EXECUTE) {
            if (object == nullptr) return E_INVALIDARG;
            CInterfaceQIPtr<IVeskIoOperation> op(*object);
            // The operation comes back as a message of its own and is passed on to its owner, not
            // completed here.
            return vesksdk::PostVeskIoOperationToOwner(op.get());
        }
        if (message != MSG_STATE) return E_NOTIMPL;
        // Closed before lparam1 is looked at, so that an expired wait and a cancelled one both
        // give up the timer.
        CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(lparam2)));
        if (lparam1 != 0) return S_OK;  // cancelled: the wait closes
        if (object != nullptr && object[0] != nullptr) {
            CInterfaceQIPtr<IVeskIoOperation> op(object[0]);
            if (op) {
                op->SetCompletedResult(0);
                // Detach moves the reference into the second slot; without it op's destructor
                // would release what the caller is about to use.
                object[1] = op.Detach();  // handed to its owner once the wait's lock is left
            }
        }
        return S_FALSE;
    }
};

// Returns an empty pointer when memory runs out, which RunConsole checks before it registers the
// command.
template <class T, class... Args>
CInterfacePtr<IOsCommand> NewCommand(Args... args) {
    auto* made = new (std::nothrow) T(args...);
    if (made == nullptr) return {};
    CInterfacePtr<IOsCommand> command(static_cast<IOsCommand*>(made));  // the count starts at 0
    return command;
}

}  // namespace

int RunConsole(InstancesManager* manager) {
    if (const HRESULT hr = manager->Verify(vesksdk::MakeStringPair("com.app.console")); hr != S_OK) {
        fprintf(stderr, "tavrin-host: the console plug-in com.app.console did not verify (%d)\n",
                static_cast<int>(hr));
        return 2;
    }
    CInterfacePtr<IConsole> console;
    if (manager->GetInstance(vesksdk::MakeStringPair("console"), IID_IConsole,
                             reinterpret_cast<void**>(console.put())) != S_OK ||
        !console) {
        fprintf(stderr, "tavrin-host: no console instance\n");
        return 2;
    }
    // Declared after the console pointer, so the commands are released before it. The order must
    // match names, and the loop's 3 must follow the length of both.
    const CInterfacePtr<IOsCommand> commands[] = {NewCommand<CListCommand>(manager),
                                                  NewCommand<CEchoCommand>(), NewCommand<CWaitCommand>()};
    const char* names[] = {"list", "echo", "wait"};
    for (size_t i = 0; i < 3; ++i) {
        if (commands[i]) console->Register(commands[i].get(), vesksdk::MakeStringPair(names[i]));
    }
    // The commands are registered first, so they are already known when the window appears.
    const HRESULT opened =
        console->AllocWindow(nullptr, vesksdk::MakeStringPair(""), kWindowAndCursor, nullptr);
    if (opened != S_OK) {
        fprintf(stderr, "tavrin-host: no console: this process has no terminal (%d)\n",
                static_cast<int>(opened));
        // The commands are taken back on this path too, as the console has held them since before
        // the window was tried.
        for (const auto& command : commands) console->Unregister(command.get());
        return 2;
    }
    // The window is open until "exit" or a hang-up; the console's own frame thread serves it meanwhile.
    while (console->Print(nullptr, nullptr, 0) != S_FALSE)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& command : commands) console->Unregister(command.get());
    return 0;
}

}  // namespace host
