#pragma once

// The module's link to the instances manager and the per-source-file logger client.

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "tavrin/interfaces.h"
#include "tavrin/results.h"

namespace vesksdk {

// Each module (and each host that links the SDK) defines its own: one text, so one address per module.
extern const char kModuleTag[];

// Keeps manager (borrowed: it outlives the module) and borrows the objects leaker from it; returns the
// answer of that look-up. A null manager clears both and asks nothing.
HRESULT SetInstancesManager(InstancesManager* manager) noexcept;
InstancesManager* GetModuleInstancesManager() noexcept;
// Borrowed: the manager hands it out without a reference.
IVeskMessageObject* GetObjectsLeaker() noexcept;

// Routes the output of every logger to transmit (null: the logging library; the value 1: the factory's
// default). Does nothing before the manager is known.
void SetLogsTransmit(IUnknown* transmit) noexcept;

struct LoggerSlot;

// One static record per source file. The logger is made on first use under the current manager.
class CModuleLogger {
public:
    constexpr explicit CModuleLogger(const char* name, const char* module = kModuleTag) noexcept
        : m_module(module), m_name(name) {}
    CModuleLogger(const CModuleLogger&) = delete;
    CModuleLogger& operator=(const CModuleLogger&) = delete;

    bool IsEnabled(uint32_t level) noexcept;
    void Write(uint32_t level, const std::string& text, const char* file, uint32_t line) noexcept;
    void WriteEx(uint32_t level, const std::string& name, tagSTRING data) noexcept;

    const char* module() const noexcept { return m_module; }
    const char* name() const noexcept { return m_name; }

private:
    IVeskLogger* Current() noexcept;
    LoggerSlot* Renew(LoggerSlot* seen, InstancesManager* manager, uint64_t generation) noexcept;

    const char* m_module;
    const char* m_name;
    std::atomic<LoggerSlot*> m_slot{nullptr};
};

// Registers a live object with the objects leaker for the scope of this entry.
class ObjectsLeakerEntry {
public:
    ObjectsLeakerEntry(void* object, const char* className) noexcept;
    ~ObjectsLeakerEntry();
    ObjectsLeakerEntry(const ObjectsLeakerEntry&) = delete;
    ObjectsLeakerEntry& operator=(const ObjectsLeakerEntry&) = delete;

private:
    void* m_object;
};

// Objects of a plug-in module are registered with the objects leaker for their whole life, so the core keeps
// the module loaded while one lives. Each plug-in module turns this on when it is loaded; the core, hosts and
// test programs leave it off.
void TrackModuleObjects() noexcept;
// Registers object under className when this module tracks its objects and knows a leaker; that leaker, with
// a reference, for UntrackObject; else null.
IVeskMessageObject* TrackObject(IUnknown* object, std::string_view className) noexcept;
// Unregisters object from leaker and lets go of the reference.
void UntrackObject(IVeskMessageObject* leaker, IUnknown* object) noexcept;

// Tracks one object (TrackObject) from its construction to its destruction.
class LiveObjectEntry {
public:
    LiveObjectEntry(IUnknown* object, std::string_view className) noexcept
        : m_object(object), m_leaker(TrackObject(object, className)) {}
    ~LiveObjectEntry();
    LiveObjectEntry(const LiveObjectEntry&) = delete;
    LiveObjectEntry& operator=(const LiveObjectEntry&) = delete;

private:
    IUnknown* m_object;
    IVeskMessageObject* m_leaker;
};

// The part of a source path after its last separator.
const char* SourceBaseName(const char* path) noexcept;
// "[" + the address as 16 upper-case hex digits + "] ".
std::string ObjectTag(const void* object);

}  // namespace vesksdk

// Level-3 call trace: `VESK_TRACE(g_logger, "CreateTimer: lparam1=" << lparam1)`. The line is built only
// when the level is on.
#define VESK_TRACE(logger, parts)                                                                   \
    do {                                                                                            \
        if ((logger).IsEnabled(3)) {                                                                \
            try {                                                                                   \
                std::ostringstream vesk_line_;                                                      \
                vesk_line_ << parts;                                                                \
                (logger).Write(3, vesk_line_.str(), ::vesksdk::SourceBaseName(__FILE__), __LINE__); \
            } catch (...) {                                                                         \
            }                                                                                       \
        }                                                                                           \
    } while (0)

// Level-5 failure line: "[object] what, lErrorCode: code".
#define VESK_FAILURE(logger, object, what, code)                                                    \
    do {                                                                                            \
        if ((logger).IsEnabled(5)) {                                                                \
            try {                                                                                   \
                std::ostringstream vesk_line_;                                                      \
                vesk_line_ << ::vesksdk::ObjectTag(object) << what << ", lErrorCode: " << (code);   \
                (logger).Write(5, vesk_line_.str(), ::vesksdk::SourceBaseName(__FILE__), __LINE__); \
            } catch (...) {                                                                         \
            }                                                                                       \
        }                                                                                           \
    } while (0)
