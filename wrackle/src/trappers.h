#pragma once

// The traps: process-wide ones (the exception filter, the new handler, abort, interrupt and termination) and
// each covered thread's own (terminate, unexpected, and the thread's SIGFPE, SIGILL and SIGSEGV).

#include <exception>
#include <new>

#include "pal/exceptions.h"
#include "tavrin/types.h"

namespace wrackle {

class CThreadsExceptTrapper {
public:
    CThreadsExceptTrapper() noexcept = default;
    ~CThreadsExceptTrapper();
    CThreadsExceptTrapper(const CThreadsExceptTrapper&) = delete;
    CThreadsExceptTrapper& operator=(const CThreadsExceptTrapper&) = delete;

    void Install() noexcept;
    void Restore() noexcept;

    // The thread-slot callback at thread exit: restores and deletes the thread's trapper.
    static void OnThreadExit(void* trapper) noexcept;

private:
    void (*m_unexpected)() = nullptr;
    std::terminate_handler m_terminate = nullptr;
    DWORD m_threadId = 0;
    pal::SignalHandler m_sigfpe = nullptr;
    pal::SignalHandler m_sigill = nullptr;
    pal::SignalHandler m_sigsegv = nullptr;
    bool m_installed = false;
};

class CProcessExceptTrapper {
public:
    CProcessExceptTrapper() noexcept = default;
    ~CProcessExceptTrapper() = default;
    CProcessExceptTrapper(const CProcessExceptTrapper&) = delete;
    CProcessExceptTrapper& operator=(const CProcessExceptTrapper&) = delete;

    void Install() noexcept;
    void Uninstall() noexcept;

private:
    LPTOP_LEVEL_EXCEPTION_FILTER m_filter = nullptr;
    std::new_handler m_newHandler = nullptr;
    pal::SignalHandler m_sigabrt = nullptr;
    pal::SignalHandler m_sigint = nullptr;
    pal::SignalHandler m_sigterm = nullptr;
};

}  // namespace wrackle
