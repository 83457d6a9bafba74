#pragma once

// The console plug-in's one object ("com.app.console"): a text console on the process's terminal with a
// prompt, line editing, built-in commands ("help", "exit", "quit", "setp", "cd"), a registry of named command
// objects run on operations of their own, and an optional device that shows its input and takes the lines
// nobody handles. Keys, command completions and device completions all arrive on the console's frame thread.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pal/console.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace console {

class CConsole final : public vesksdk::CComObjectChain<CConsole, vesksdk::CMultiThreadModelObject, IConsole,
                                                       IOsCommand, IDataTransmit, ITavrinPlugin>,
                       public vesksdk::vesk_message_events_impl {
public:
    // The export's factory: *out receives the ITavrinPlugin face with one reference.
    static HRESULT New(void** out) noexcept;

    CConsole();
    ~CConsole() override;

    // IVeskMessageObject
    HRESULT Register(IUnknown* object, tagSTRING name) noexcept override;
    HRESULT Unregister(IUnknown* object) noexcept override;
    HRESULT Notify(tagSTRING name, uint32_t message, uint64_t lparam1, uint64_t lparam2,
                   IUnknown* object) noexcept override;
    // IConsole
    HRESULT AllocWindow(ITavrinThread* thread, tagSTRING title, uint32_t flags,
                        IUnknown* device) noexcept override;
    HRESULT Print(IUnknown* target, const void* text, uint64_t attributes) noexcept override;
    // IOsCommand
    HRESULT Execute(IUnknown* output, tagSTRING name, const tagSTRING* argv, uint32_t argc,
                    IKeyvalSetter* env, IUnknown* object) noexcept override;
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;
    // ITavrinPlugin
    HRESULT Startup(InstancesManager* manager, IUnknown* host, IKeyvalSetter* settings) noexcept override;
    HRESULT Shutdown() noexcept override;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    // Returns -1 after "exit", 0 when nobody took the line, 1 otherwise.
    int Dispatch(const std::string& name, const tagSTRING* argv, uint32_t argc);
    int RunLine(const std::string& line);
    int RunExit() noexcept;
    int RunHelp(const tagSTRING* argv, uint32_t argc);
    int RunSetp(const tagSTRING* argv, uint32_t argc);
    int RunCd(const tagSTRING* argv, uint32_t argc);
    int RunCommand(const std::string& name, const tagSTRING* argv, uint32_t argc);
    HRESULT ReadInput() noexcept;
    // Returns -1 after "exit".
    int OnKey(const KEY_EVENT_RECORD& key);
    HRESULT OnDeviceDone(uint64_t action, IUnknown* object) noexcept;
    HRESULT StartDeviceRead(IVeskIoDevice* device, IVeskIoOperation* op) noexcept;
    void SendToDevice(const std::string& line) noexcept;
    void CloseWindowParts(bool alloc) noexcept;

    // One write of the terminal; false when there is no window.
    bool Write(std::string_view text) noexcept;
    void WritePrompt() noexcept;
    std::string Prompt();
    IDataTransmit* TransmitFace() noexcept { return static_cast<IDataTransmit*>(this); }

    common::CMutex m_lock;  // the command map, the current command and the window's state below
    std::map<std::string, CInterfacePtr<IOsCommand>> m_commands;
    CInterfacePtr<IOsCommand> m_current;
    CInterfacePtr<InstancesManager> m_manager;
    CInterfacePtr<IVeskIoOperation> m_running;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    CInterfacePtr<IVeskIoDevice> m_device;
    std::string m_prompt;
    std::string m_line;
    HANDLE m_input = nullptr;
    bool m_logsShown = false;

    std::mutex m_outLock;  // one Print, Transmit or echo at a time
    HANDLE m_output = nullptr;
};

}  // namespace console
