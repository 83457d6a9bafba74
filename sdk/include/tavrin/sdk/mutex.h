#pragma once

#include <mutex>

namespace common {

// Guards one object's own state; re-entrant on its owner thread.
class CMutex {
public:
    void Enter() { m_mutex.lock(); }
    void Leave() noexcept { m_mutex.unlock(); }
    bool TryEnter() noexcept { return m_mutex.try_lock(); }

    // Lockable, so std::scoped_lock and std::unique_lock work too.
    void lock() { Enter(); }
    void unlock() noexcept { Leave(); }
    bool try_lock() noexcept { return TryEnter(); }

private:
    std::recursive_mutex m_mutex;
};

// Enters at construction and leaves at scope exit.
class CMutexGuard {
public:
    explicit CMutexGuard(CMutex& mutex) : m_mutex(mutex) { m_mutex.Enter(); }
    ~CMutexGuard() { m_mutex.Leave(); }
    CMutexGuard(const CMutexGuard&) = delete;
    CMutexGuard& operator=(const CMutexGuard&) = delete;

private:
    CMutex& m_mutex;
};

// Leaves a mutex the caller holds (once) for the scope and enters it again at scope exit, also on an early
// return: for a call that must not run under the lock in the middle of a guarded section.
class CMutexUnguard {
public:
    explicit CMutexUnguard(CMutex& mutex) noexcept : m_mutex(mutex) { m_mutex.Leave(); }
    ~CMutexUnguard() { m_mutex.Enter(); }
    CMutexUnguard(const CMutexUnguard&) = delete;
    CMutexUnguard& operator=(const CMutexUnguard&) = delete;

private:
    CMutex& m_mutex;
};

}  // namespace common
