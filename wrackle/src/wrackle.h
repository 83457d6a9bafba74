#pragma once

// The crash handler's root object ("com.app.wrackle"): installs the traps at Startup, reports every trapped
// event to the host as "wrackle/exception" and, by the host's answer, lets the process go on, ends it, or
// writes a minidump beside the user's data and ends it.

#include <span>
#include <string>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"
#include "tavrin/wrackle.h"

namespace wrackle {

class CProcessExceptTrapper;

class CWrackle final
    : public vesksdk::CComObject<CWrackle, vesksdk::CMultiThreadModelObject, IWrackle, ITavrinPlugin> {
public:
    static HRESULT New(void** out) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    CWrackle() noexcept;
    ~CWrackle() override;

    // IWrackle
    HRESULT SetupThreadExceptTrapper() noexcept override;
    HRESULT DumpStack(WrackleExceptionInfo* exception, IVeskMessageEvents* events) noexcept override;
    HRESULT Write(HANDLE hFile, WrackleExceptionInfo* exception, uint32_t type) noexcept override;
    // ITavrinPlugin
    HRESULT Startup(InstancesManager* manager, IUnknown* host, IKeyvalSetter* settings) noexcept override;
    HRESULT Shutdown() noexcept override;

    // Offers one event to the host and acts on the answer; returns only when the process goes on.
    void Report(WrackleExceptionInfo* record) noexcept;
    // The thread slot that holds each thread's trapper.
    DWORD TlsIndex() const noexcept { return m_tlsIndex; }

private:
    void WriteDumpAndEnd(WrackleExceptionInfo* record) noexcept;
    // Write without its entry line: the report's path takes no memory.
    HRESULT WriteDump(HANDLE hFile, WrackleExceptionInfo* exception, uint32_t type) noexcept;

    common::CMutex m_lock;  // the fields below, set by Startup and Shutdown
    CInterfacePtr<InstancesManager> m_manager;
    CInterfacePtr<IVeskMessageEvents> m_host;
    CProcessExceptTrapper* m_processTrapper = nullptr;
    std::string m_dumpPathAnsi;                // empty: no data folder, no dump
    HANDLE m_dumpFile = INVALID_HANDLE_VALUE;  // made at Startup, opened on the dump path by the report
    DWORD m_tlsIndex;
};

// The running crash handler, or null outside Startup..Shutdown. Traps report through it.
CWrackle* Running() noexcept;

// The dump's file name for an executable name: the text from its last "." becomes ".dmp"; a name without
// one gains ".dmp".
std::string DumpFileName(const std::string& executableName);

}  // namespace wrackle
