/*
 * Stands in for the core's instances manager, so that SDK code can be tested without the core.
 * NewInstance makes loggers and commands and notes what was asked for; GetInstance looks names up
 * among the leaker, the logger factory and the entries a test put in. Calls are counted in one
 * shared set of counters, which stays readable after the objects are gone. Several pointers kept
 * here are not counted, so a test has to keep their objects alive while it uses them.
 */
#pragma once

// A stand-in instances manager that counts what the SDK asks of it.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace fake {

// Copies by length, so the text needs no terminator and the result outlives the caller's buffer.
inline std::string Str(tagSTRING s) { return std::string(s.text, s.length); }

// Counters outlive every object: loggers may be released by a module's static destructors.
struct Counters {
    std::atomic<int> loggersLive{0};
    std::atomic<int> newInstanceCalls{0};
    std::atomic<int> writes{0};
    std::atomic<int> leakerRefChanges{0};
    std::atomic<int> leakerRegistered{0};
};
// Created on the first call. Only the pointer is static, so no destructor runs at exit and late
// releases can still count.
inline Counters& counters() {
    static Counters* c = new Counters;  // never destroyed on purpose
    return *c;
}

class Logger final : public vesksdk::CComObject<Logger, vesksdk::CMultiThreadModelObject, IVeskLogger> {
public:
    Logger() { counters().loggersLive.fetch_add(1); }
    ~Logger() override { counters().loggersLive.fetch_sub(1); }
    // With the default limit of 3, level 2 is answered S_FALSE and level 3 S_OK.
    HRESULT IsEnabled(uint32_t level) noexcept override { return level >= minLevel ? S_OK : S_FALSE; }
    // Does not look at minLevel, so a line written without asking IsEnabled is counted too. The
    // last values change together under the mutex; a reader must hold it while another thread may
    // write.
    HRESULT Write(uint32_t level, tagSTRING file, uint32_t line, tagSTRING text) noexcept override {
        counters().writes.fetch_add(1);
        std::lock_guard lock(mutex);
        lastLevel = level;
        lastLine = line;
        lastFile = Str(file);
        lastText = Str(text);
        return S_OK;
    }
    HRESULT WriteEx(uint32_t, tagSTRING, tagSTRING) noexcept override { return S_OK; }

    std::atomic<uint32_t> minLevel{3};
    std::mutex mutex;
    std::string lastFile, lastText;
    uint32_t lastLevel = 0, lastLine = 0;
};

// Handed out without a reference, as the manager does: any AddRef or Release is a fault.
class Leaker final : public IVeskMessageObject {
public:
    HRESULT QueryInterface(REFIID, void**) noexcept override { return E_NOINTERFACE; }
    // Both calls raise the same counter, so a balanced pair shows up as 2 and not as 0. fetch_add
    // returns the old value, and the added constant keeps the result above zero.
    uint32_t AddRef() noexcept override { return counters().leakerRefChanges.fetch_add(1) + 2; }
    uint32_t Release() noexcept override { return counters().leakerRefChanges.fetch_add(1) + 1; }
    HRESULT Register(IUnknown*, tagSTRING) noexcept override {
        // Goes up here and down in Unregister, so it holds the number of objects registered at the
        // moment.
        counters().leakerRegistered.fetch_add(1);
        return S_OK;
    }
    HRESULT Unregister(IUnknown*) noexcept override {
        counters().leakerRegistered.fetch_sub(1);
        return S_OK;
    }
    HRESULT Notify(tagSTRING, uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
};

class Text final : public vesksdk::CComObject<Text, vesksdk::CMultiThreadModelObject, IStringSetter> {
public:
    explicit Text(std::string t) : text(std::move(t)) {}
    // The result points into text and holds only until the next Set or the end of this object. An
    // empty text is reported as S_FALSE.
    HRESULT Get(tagSTRING* value) noexcept override {
        *value = {static_cast<uint32_t>(text.size()), text.c_str()};
        return text.empty() ? S_FALSE : S_OK;
    }
    HRESULT Set(tagSTRING value) noexcept override {
        text = Str(value);
        return S_OK;
    }
    std::string text;
};

class Command final : public vesksdk::CComObject<Command, vesksdk::CMultiThreadModelObject, IOsCommand> {
public:
    HRESULT Execute(IUnknown*, tagSTRING, const tagSTRING*, uint32_t, IKeyvalSetter*,
                    IUnknown*) noexcept override {
        return S_OK;
    }
};

class LoggerFactory final
    : public vesksdk::CComObject<LoggerFactory, vesksdk::CMultiThreadModelObject, IVeskLoggerFactory> {
public:
    HRESULT SetLevel(tagSTRING, int32_t) noexcept override { return S_OK; }
    HRESULT SetTransmit(IUnknown* t) noexcept override {
        // Stored without a reference and replaced by each call, including one with null; transmits
        // counts them all.
        transmit = t;
        ++transmits;
        return S_OK;
    }
    HRESULT CreateLogger(tagSTRING, tagSTRING, IVeskLogger**) noexcept override { return E_NOTIMPL; }
    IUnknown* transmit = nullptr;
    int transmits = 0;
};

struct LoggerRequest {
    // Kept next to the copied text so that a test can tell whether two requests passed the same
    // string object or merely equal text.
    const char* moduleText;  // the address, which the logger factory keys on
    std::string module, name;
};

class Manager final
    : public vesksdk::CComObject<Manager, vesksdk::CMultiThreadModelObject, InstancesManager> {
public:
    // The factory is a member and must not be deleted through its count. This extra reference
    // keeps balanced calls by users from reaching zero.
    Manager() { factory.AddRef(); }

    HRESULT Register(IUnknown*, tagSTRING) noexcept override { return E_NOTIMPL; }
    HRESULT Unregister(IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Notify(tagSTRING, uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }

    HRESULT NewInstance(IUnknown** holders, uint64_t param, REFIID riid, void** ppv) noexcept override {
        counters().newInstanceCalls.fetch_add(1);
        *ppv = nullptr;
        if (riid == IID_IVeskLogger) {
            // For a logger, param is the address of two strings, first the module and then the
            // name, so the caller must supply both.
            const auto* names = reinterpret_cast<const tagSTRING*>(param);
            {
                std::lock_guard lock(mutex);
                loggerRequests.push_back({names[0].text, Str(names[0]), Str(names[1])});
            }
            const HRESULT hr = vesksdk::CreateObject<Logger>(reinterpret_cast<IVeskLogger**>(ppv));
            // ppv was filled as an IVeskLogger pointer, so the cast goes back through that type.
            // lastLogger holds no reference and is valid only while the caller keeps the logger.
            lastLogger = static_cast<Logger*>(static_cast<IVeskLogger*>(*ppv));
            return hr;
        }
        if (riid == IID_IOsCommand) {
            CInterfacePtr<IStringSetter> name;
            // The command's name comes from the first holder, which must answer for IStringSetter.
            // The second is only noted, so a caller has to pass two entries.
            if (holders[0]->QueryInterface(IID_IStringSetter, reinterpret_cast<void**>(name.put())) != S_OK) {
                return E_INVALIDARG;
            }
            tagSTRING text{};
            name->Get(&text);
            std::lock_guard lock(mutex);
            // text points into the setter's own string, so it is copied while name still holds the
            // setter.
            commandName = Str(text);
            commandObject = holders[1];
            return vesksdk::CreateObject<Command>(reinterpret_cast<IOsCommand**>(ppv));
        }
        return E_NOINTERFACE;
    }

    HRESULT GetInstance(tagSTRING name, REFIID riid, void** ppv) noexcept override {
        *ppv = nullptr;
        std::string key = Str(name);
        // Only the part after the last dot counts: a.b.loggerfactory is looked up as
        // loggerfactory, and a name without a dot stays whole. Keys in objects and texts must
        // therefore contain no dots.
        if (const auto dot = key.rfind('.'); dot != std::string::npos) key.erase(0, dot + 1);
        if (key == "objectsleaker") {
            // Lets a test run against a manager that has no leaker: the answer is S_FALSE with a
            // null pointer.
            if (!withLeaker) return S_FALSE;
            *ppv = static_cast<IVeskMessageObject*>(&leaker);
            return S_OK;
        }
        if (key == "loggerfactory") return factory.QueryInterface(riid, ppv);
        // Objects are searched before texts, so a name present in both yields the object. Neither
        // map is read under the mutex, so a test fills them before other threads ask.
        if (const auto object = objects.find(key); object != objects.end()) {
            return object->second->QueryInterface(riid, ppv);
        }
        const auto text = texts.find(key);
        if (text == texts.end()) return S_FALSE;
        CInterfacePtr<IStringSetter> setter;
        // Each request gets a new object with a copy of the text, so a Set on it does not change
        // the map. The reference from QueryInterface keeps it alive once setter is gone.
        vesksdk::CreateObject<Text>(setter.put(), text->second);
        return setter->QueryInterface(riid, ppv);
    }
    HRESULT SetInstance(tagSTRING, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Verify(tagSTRING) noexcept override { return E_NOTIMPL; }

    std::mutex mutex;
    std::vector<LoggerRequest> loggerRequests;
    std::atomic<Logger*> lastLogger{nullptr};
    std::string commandName;
    IUnknown* commandObject = nullptr;
    std::map<std::string, std::string> texts;
    std::map<std::string, IUnknown*> objects;  // not counted
    bool withLeaker = true;
    Leaker leaker;
    LoggerFactory factory;
};

}  // namespace fake
