#pragma once

// The locked settings set: the start-up settings of the core ("sysargv"), read from and written to the
// settings file. A key of section S is S + "_" + name; the section "global" keeps bare names.

#include <string>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/model_object.h"
#include "tavrin/sdk/mutex.h"

namespace vesksdk {

class vesk_message_events_base;

// The largest settings file Load reads (64 MiB).
inline constexpr uint64_t kMaxSettingsFileSize = uint64_t{64} << 20;

// Exports setter's entries to handler through a stack adapter; E_INVALIDARG when either is null.
HRESULT ExportKeyvals(IKeyvalSetter* setter, vesk_message_events_base* handler) noexcept;

class CSetting : public CComObject<CSetting, CMultiThreadModelObject, IKeyvalSetter> {
public:
    // folder: where Export saves a named file (not owned; may be null). Made with count 1: the owner's
    // reference, so a member object is never deleted by Release.
    explicit CSetting(const std::string* folder = nullptr, int32_t count = 1) noexcept;
    ~CSetting() override;

    // Carries settings (a reference is added), or a new empty set when settings is null.
    HRESULT SetInner(IKeyvalSetter* settings) noexcept;
    // The carried set with a reference added, or null.
    IKeyvalSetter* GetInner() noexcept;

    // Each enters the lock and forwards to the carried set (E_UNEXPECTED when there is none).
    HRESULT Get(tagSTRING key, uint32_t index, uint32_t bRemove, IStringSetter* value) noexcept override;
    HRESULT Set(tagSTRING key, uint32_t bAppend, tagSTRING value) noexcept override;
    HRESULT Remove(tagSTRING key, uint32_t index) noexcept override;
    HRESULT Count(tagSTRING key, uint32_t* count) noexcept override;
    HRESULT Serialize(tagSTRING separator, tagSTRING lineEnd, SerializeBuffer* out) noexcept override;
    // To an events sink: forwarded. To a string setter holding a plain file name: saved as that file in the
    // settings folder (0, or E_FAIL when it could not be written). Anything else: E_INVALIDARG.
    HRESULT Export(IUnknown* sink) noexcept override;

    // Appends every entry of the file at path (a new empty set is carried first when there is none). 0, 1
    // when the file is missing, 223 (too large) when it holds more than kMaxSettingsFileSize bytes, E_FAIL
    // when it cannot be read or is not a regular file (a FIFO or device is refused without waiting on it).
    HRESULT Load(const std::string& path) noexcept;
    // Writes every exported byte value into the file at path in one atomic rewrite that keeps all other
    // lines. Entries that would break the file's structure are skipped and logged.
    HRESULT Save(const std::string& path) noexcept;

    std::string GetString(const std::string& key, const std::string& def);
    int32_t GetInt(const std::string& key, int32_t def);
    // An empty value erases the key.
    HRESULT SetString(const std::string& key, const std::string& value) noexcept;
    HRESULT SetInt(const std::string& key, int32_t value) noexcept;

private:
    HRESULT SaveLocked(const std::string& path) noexcept;

    CInterfacePtr<IKeyvalSetter> m_inner;
    common::CMutex m_lock;
    const std::string* m_folder;
};

// True for a plain file name: not empty, not "." or "..", no "/", "\" or zero byte.
bool IsPlainFileName(const std::string& name) noexcept;

}  // namespace vesksdk
