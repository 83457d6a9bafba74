/*
 * Starts a child process and completes the caller's operation with the child's exit code once it
 * ends. Execute checks the request, and Start builds the argument list, environment and streams,
 * creates the child and posts a wait on its handle to the thread. From a successful post on, the
 * process handle belongs to that wait, and OnProcessEvent closes it, either when the child ends or
 * when the wait is closed early. NewCommandInstance makes the runner for the name "cmd".
 */
#include "process/os_process.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pal/kernel.h"
#include "pal/process.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace mabrin {
namespace {

constinit vesksdk::CModuleLogger g_logger("COsProcess");

// The mode bits a caller may set. With the Windows values 0x8 and 0x200 the mask is 0x208, so a
// ";mode" of 521 (0x209) sets both, and bit 0 is logged and dropped.
constexpr uint32_t kModeFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;

// Collects the byte values of a set as Export hands them out (keys beginning with ";" are skipped there).
class CEnvironmentSink final
    : public vesksdk::CComObject<CEnvironmentSink, vesksdk::CSingleThreadModelObject, IVeskMessageEvents> {
public:
    // The reference is never given back: without it, a balanced AddRef and Release during Export
    // would drop the count to zero and delete an object that is not on the heap.
    CEnvironmentSink() noexcept { AddRef(); }  // lives on the stack

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        if (message != MSG_STATE || lparam1 == 0 || lparam2 == 0) return S_OK;  // objects are no variables
        const auto* key = reinterpret_cast<const tagSTRING*>(static_cast<uintptr_t>(lparam1));
        const auto* value = reinterpret_cast<const tagSTRING*>(static_cast<uintptr_t>(lparam2));
        try {
            pairs.emplace_back(std::string(vesksdk::ViewOf(*key)), std::string(vesksdk::ViewOf(*value)));
        } catch (const std::bad_alloc&) {
            // The exception may not leave a noexcept method, so the loss is only noted here. Start
            // reads the flag after Export and gives up rather than run a child with part of its
            // environment.
            failed = true;
        }
        return S_OK;  // a nonzero answer would erase the entry from the caller's set
    }

    // Copies of the strings, so they stay valid after OnMessage returns.
    std::vector<std::pair<std::string, std::string>> pairs;
    bool failed = false;
};

// A pair that would add or hide variables once joined into the child's block.
bool ValidVariable(std::string_view key, std::string_view value) noexcept {
    // Key "A=B" with value "c" would join to "A=B=c", which reads as variable A with value "B=c".
    // A NUL would end the entry early and let the rest pass as another one. An empty value is
    // allowed.
    return !key.empty() && key.find('=') == std::string_view::npos &&
           key.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

// A null env, a missing key and an empty value all give an empty string, so callers cannot tell
// them apart.
std::string Setting(IKeyvalSetter* env, std::string_view key) {
    std::string value;
    if (env != nullptr && vesksdk::GetKeyvalString(env, key, &value) != S_OK) value.clear();
    return value;
}

uint32_t DecimalSetting(IKeyvalSetter* env, std::string_view key) {
    const std::string text = Setting(env, key);
    // Empty text gives 0, which makes 0 the default of each numeric setting. Parsing stops at the
    // first character that is no digit: "3x" gives 3.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

void Tell(IDataTransmit* output, const char* text) noexcept {
    if (output == nullptr) return;
    vesksdk::CStringSetter message(1, text);
    output->Transmit(static_cast<IStringSetter*>(&message), nullptr, 0);
}

// For MSG_STATE, lparam2 is the process handle, and lparam1 is 0 when the child ended and nonzero
// when the wait is being closed. Both cases close the handle, so it must not be used afterwards.
HRESULT OnProcessEvent(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown** object) noexcept {
    if (message == MSG_EXECUTE) {
        if (object == nullptr) return E_INVALIDARG;
        CInterfaceQIPtr<IVeskIoOperation> operation(*object);
        return vesksdk::PostVeskIoOperationToOwner(operation.get());
    }
    if (message != MSG_STATE) return E_NOTIMPL;
    HANDLE process = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(lparam2));
    if (lparam1 != 0) {
        // The wait is being closed: the child goes with it.
        VESK_LOG(g_logger, 4, "kill process[" << vesksdk::Ptr(process) << "]");
        TerminateProcess(process, 1);
        CloseHandle(process);
        return S_OK;
    }
    DWORD code = 0;
    // The error is read before CloseHandle can overwrite it. A child that exits with 3 completes
    // the operation with 3; if the code cannot be read, the error of that call takes its place.
    const uint32_t error = GetExitCodeProcess(process, &code) ? code : GetLastError();
    CloseHandle(process);
    if (object != nullptr && object[0] != nullptr) {
        CInterfaceQIPtr<IVeskIoOperation> operation(object[0]);
        if (operation) {
            operation->SetCompletedResult(error);
            // Detach gives the reference away with the pointer; otherwise it would be released at
            // the end of this block.
            object[1] = operation.Detach();  // handed to the owner after the record's lock is left
        }
    }
    // A nonzero answer ends the wait. It must not be armed again, as its handle is closed.
    return S_FALSE;
}

// The events sink of one child's wait. It holds no thread: a wait never keeps its own frame thread alive,
// and a thread that stops closes the wait, which kills the child.
class CProcessWatch final
    : public vesksdk::CComObject<CProcessWatch, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        return OnProcessEvent(message, lparam1, lparam2, object);
    }
};

}  // namespace

COsProcess::COsProcess(IThread* thread) noexcept : m_thread(thread) {}

HRESULT COsProcess::Execute(IUnknown* output, tagSTRING name, const tagSTRING* argv, uint32_t argc,
                            IKeyvalSetter* env, IUnknown* object) noexcept {
    const std::string_view program = vesksdk::ViewOf(name);
    // The environment is traced by its address only: values may hold secrets.
    VESK_LOG(g_logger, 3,
             "Execute: output=" << vesksdk::Ptr(output) << ", name=" << program << ", argv[" << argc
                                << "]=" << vesksdk::Ptr(argv) << ", env=" << vesksdk::Ptr(env)
                                << ", object=" << vesksdk::Ptr(object));
    CInterfaceQIPtr<IDataTransmit> transmit(output);
    // Answered before the checks below, so asking for help needs neither an operation nor a
    // thread. A program named just "help" can therefore not be started.
    if (program == "help") {
        Tell(transmit.get(), "program argv");
        return S_OK;
    }
    CInterfaceQIPtr<IVeskIoOperation> operation(object);
    if (!operation || program.empty() || (argv == nullptr && argc != 0) || !m_thread) return E_INVALIDARG;
    try {
        return Start(transmit.get(), name, argv, argc, env, operation.get());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Returns S_FALSE when the child runs and is being watched; with any other result no child is left
// running. May throw std::bad_alloc, which Execute turns into E_OUTOFMEMORY.
HRESULT COsProcess::Start(IDataTransmit* output, tagSTRING name, const tagSTRING* argv, uint32_t argc,
                          IKeyvalSetter* env, IVeskIoOperation* operation) {
    std::vector<std::string> words;
    words.reserve(argc + 1);
    words.emplace_back(vesksdk::ViewOf(name));
    for (uint32_t i = 0; i < argc; ++i) words.emplace_back(vesksdk::ViewOf(argv[i]));
    std::vector<const char*> args;
    args.reserve(words.size() + 1);
    // The pointers lead into the strings of words, so words must be complete by now and stay
    // unchanged until the child is created. Name "ls" with two arguments gives three words and
    // four pointers, the last one null.
    for (const std::string& word : words) args.push_back(word.c_str());
    args.push_back(nullptr);

    std::vector<pal::EnvironmentPair> variables;
    CEnvironmentSink exported;
    if (env != nullptr) {
        env->Export(static_cast<IVeskMessageEvents*>(&exported));
        if (exported.failed) return E_OUTOFMEMORY;
        for (const auto& [key, value] : exported.pairs) {
            if (!ValidVariable(key, value)) return E_INVALIDARG;  // nothing starts
            variables.push_back({key, value});
        }
    }

    // Bit 0 lets the child inherit the input, bit 1 both outputs: 2 gives a null input and
    // inherited outputs, 3 inherits all three streams.
    const uint32_t pipe = DecimalSetting(env, ";pipe");
    const pal::StdStream input = (pipe & 1) != 0 ? pal::StdStream::Inherit : pal::StdStream::DevNull;
    // Without a pipe a child shares the console while one is open; otherwise its output goes nowhere.
    const pal::StdStream outputs = (pipe & 2) != 0 ? pal::StdStream::Inherit : pal::StdStream::Console;
    const pal::StdStream streams[3] = {input, outputs, outputs};
    const std::string folder = Setting(env, ";root");
    const uint32_t mode = DecimalSetting(env, ";mode");
    if ((mode & ~kModeFlags) != 0) {
        VESK_LOG(g_logger, 4, "[" << vesksdk::Ptr(this) << "]mode bits ignored: " << (mode & ~kModeFlags));
    }

    HANDLE process = nullptr;
    if (!pal::CreateProcessArgv(args.data(), variables.empty() ? nullptr : variables.data(), variables.size(),
                                folder.empty() ? nullptr : folder.c_str(), streams, mode & kModeFlags,
                                &process, nullptr)) {
        // Read first, since logging and Tell may change the last error. It is returned as a plain
        // error number, so callers should compare with S_OK instead of testing the sign.
        const DWORD error = GetLastError();
        VESK_LOG(g_logger, 5,
                 "[" << vesksdk::Ptr(this) << "]call CreateProcess: " << words[0]
                     << " return 0, lErrorCode: " << error);
        Tell(output, "execute failed");
        return static_cast<HRESULT>(error);
    }
    const uint64_t handle = reinterpret_cast<uintptr_t>(process);
    CInterfacePtr<IVeskMessageEvents> watch;
    HRESULT posted = vesksdk::CreateObject<CProcessWatch>(watch.put());
    // The operation goes in twice: as the one the wait belongs to and as the object that
    // OnProcessEvent finds in object[0] and completes.
    if (posted == S_OK) posted = m_thread->Post(operation, watch.get(), 0, STEP_WAIT, handle, operation);
    // Until Post succeeds the handle is still owned here, so this path has to close it; after a
    // success only the sink may.
    if (posted != S_OK) {
        VESK_LOG(
            g_logger, 5,
            "[" << vesksdk::Ptr(this) << "]" << vesksdk::Ptr(m_thread.get()) << ".Post return " << posted);
        TerminateProcess(process, 1);  // never leave a child nobody watches
        CloseHandle(process);
        Tell(output, "execute failed");
        return posted;
    }
    return S_FALSE;  // the operation completes when the child ends
}

HRESULT COsProcess::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                              IUnknown** object) noexcept {
    return OnProcessEvent(message, lparam1, lparam2, object);
}

HRESULT NewCommandInstance(IUnknown** objects, REFIID riid, void** ppv) noexcept {
    if (objects == nullptr || objects[0] == nullptr) return E_INVALIDARG;
    CInterfaceQIPtr<IStringSetter> nameSetter(objects[0]);
    tagSTRING name{0, nullptr};
    if (!nameSetter || nameSetter->Get(&name) != S_OK || vesksdk::ViewOf(name) != "cmd") return S_FALSE;
    // Without a thread the runner is still made, but its Execute then answers nothing except
    // "help".
    CInterfaceQIPtr<IThread> thread(objects[1]);
    CInterfacePtr<IOsCommand> runner;
    const HRESULT hr = vesksdk::CreateObject<COsProcess>(runner.put(), thread.get());
    if (hr != S_OK) return hr;
    // The runner's own reference goes at the return, so the caller holds the only one, and a
    // refused riid destroys the object.
    return runner->QueryInterface(riid, ppv);
}

}  // namespace mabrin
