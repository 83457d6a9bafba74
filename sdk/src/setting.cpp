/*
 * Keeps settings in an inner key-value store and moves them to and from an ini file. Load parses
 * the file into the store under folded keys; Save exports the store, splits each key into section
 * and name, and merges the values into the text already on disk before replacing the file. The
 * accessors and the save path run under m_lock and answer E_UNEXPECTED until SetInner or Load has
 * provided a store; GetString and GetInt turn that into the default.
 */
#include "tavrin/sdk/setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "ini_text.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/sdk/text.h"

namespace vesksdk {

namespace {

CModuleLogger g_logger("CSetting");

// This value is positive, so a sign test would take it for success; Load and SaveLocked compare
// with S_OK instead.
constexpr HRESULT kErrorFileTooLarge = 223;  // ERROR_FILE_TOO_LARGE

// Collects the byte values an export hands over; answers 0 so nothing is erased.
class CSaveKeyvalEvent final : public vesk_message_events_base {
public:
    // Both parameters carry tagSTRING pointers, key first and value second. The text is copied
    // into entries, so it stays valid after the export ends. An exception must not leave this
    // noexcept callback, so it only sets failed, and SaveLocked then gives up before it touches
    // the file.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        if (message != MSG_STATE || lparam1 == 0 || lparam2 == 0) return S_OK;
        try {
            entries.emplace_back(ViewOf(*reinterpret_cast<const tagSTRING*>(lparam1)),
                                 ViewOf(*reinterpret_cast<const tagSTRING*>(lparam2)));
        } catch (...) {
            failed = true;
        }
        return S_OK;
    }
    std::vector<std::pair<std::string, std::string>> entries;
    bool failed = false;
};

bool HoldsLineBreak(const std::string& s) {
    // The explicit length 3 makes the zero byte part of the searched set; a plain literal would
    // end before it.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Why an entry cannot be written without changing the file's structure, or null.
const char* Refusal(const std::string& key, const std::string& section, const std::string& name,
                    const std::string& value) {
    if (HoldsLineBreak(key) || HoldsLineBreak(value)) return "a line break or zero byte";
    // This test comes before the next one because front() needs a name that is not empty.
    if (name.empty()) return "an empty name";
    if (name.find('=') != std::string::npos || name.front() == '[') return "a name with \"=\" or \"[\"";
    if (section.find_first_of("[]") != std::string::npos) return "a section with \"[\" or \"]\"";
    return nullptr;
}

// Opens without blocking (a FIFO or a device would hold the caller) and reads only a regular file of at most
// kMaxSettingsFileSize bytes.
HRESULT ReadFile(const std::string& path, std::string* text, mode_t* mode, const void* object) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? S_FALSE : E_FAIL;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        VESK_FAILURE(g_logger, object, "ReadFile: " << path << " is not a regular file", E_FAIL);
        return E_FAIL;
    }
    if (mode != nullptr) *mode = st.st_mode & 07777;
    // The size is checked again while reading: the file may grow after fstat.
    const auto TooLarge = [&]() {
        close(fd);
        VESK_FAILURE(g_logger, object,
                     "ReadFile: " << path << " is larger than " << kMaxSettingsFileSize << " bytes",
                     kErrorFileTooLarge);
        return kErrorFileTooLarge;
    };
    if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFileSize) return TooLarge();
    text->reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return E_FAIL;
        }
        // The sum is tested before the append, so text never grows past the limit.
        if (text->size() + static_cast<std::size_t>(n) > kMaxSettingsFileSize) return TooLarge();
        text->append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return S_OK;
}

// Writes text beside path, flushes it, and renames it over path.
HRESULT ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return E_FAIL;
    // mkostemp creates the file for its owner alone, so the wanted mode has to be set explicitly.
    bool ok = fchmod(fd, mode) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as failure; otherwise the loop could spin without
        // progress.
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave path naming an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after an earlier
    // failure.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace

HRESULT ExportKeyvals(IKeyvalSetter* setter, vesk_message_events_base* handler) noexcept {
    if (setter == nullptr || handler == nullptr) return E_INVALIDARG;
    CVeskMessageEvent3 events(1, handler);
    return setter->Export(static_cast<IVeskMessageEvents*>(&events));
}

// "net.ini" passes, while "", "..", "a/b" and "a\b" do not, so the result can be appended to a
// folder without leaving it.
bool IsPlainFileName(const std::string& name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The object starts with count references added here. Only the pointer to folder is kept, so that
// string must remain alive for as long as Export may use it.
CSetting::CSetting(const std::string* folder, int32_t count) noexcept : m_folder(folder) {
    for (int32_t i = 0; i < count; ++i) AddRef();
}

CSetting::~CSetting() = default;

// Null asks for a new empty store. The store is made before the lock is taken, so a failed
// allocation leaves the current one in place.
HRESULT CSetting::SetInner(IKeyvalSetter* settings) noexcept {
    CInterfacePtr<IKeyvalSetter> inner(settings);
    if (!inner) {
        inner.Attach(CKeyvalSetter::New());
        if (!inner) return E_OUTOFMEMORY;
    }
    common::CMutexGuard guard(m_lock);
    m_inner = std::move(inner);
    return S_OK;
}

// The local pointer takes its own reference under the lock and Detach hands it to the caller, who
// must release it.
IKeyvalSetter* CSetting::GetInner() noexcept {
    common::CMutexGuard guard(m_lock);
    CInterfacePtr<IKeyvalSetter> inner(m_inner);
    return inner.Detach();
}

// The guard lives until the enclosing method returns, so the inner call itself runs under m_lock
// and SetInner cannot swap the store during it.
#define VESK_FORWARD(call)             \
    common::CMutexGuard guard(m_lock); \
    if (!m_inner) return E_UNEXPECTED; \
    return m_inner->call

HRESULT CSetting::Get(tagSTRING key, uint32_t index, uint32_t bRemove, IStringSetter* value) noexcept {
    VESK_FORWARD(Get(key, index, bRemove, value));
}
HRESULT CSetting::Set(tagSTRING key, uint32_t bAppend, tagSTRING value) noexcept {
    VESK_FORWARD(Set(key, bAppend, value));
}
HRESULT CSetting::Remove(tagSTRING key, uint32_t index) noexcept { VESK_FORWARD(Remove(key, index)); }
HRESULT CSetting::Count(tagSTRING key, uint32_t* count) noexcept { VESK_FORWARD(Count(key, count)); }
HRESULT CSetting::Serialize(tagSTRING separator, tagSTRING lineEnd, SerializeBuffer* out) noexcept {
    VESK_FORWARD(Serialize(separator, lineEnd, out));
}

#undef VESK_FORWARD

// The sink has two roles. The inner store gets it first; if that answers E_NOTIMPL, the sink is
// read as a string setter holding a file name, and the settings are saved under that name in
// m_folder.
HRESULT CSetting::Export(IUnknown* sink) noexcept {
    common::CMutexGuard guard(m_lock);
    if (!m_inner) return E_UNEXPECTED;
    const HRESULT hr = m_inner->Export(sink);
    if (hr != E_NOTIMPL) return hr;
    CInterfaceQIPtr<IStringSetter> setter(sink);
    if (!setter || m_folder == nullptr) return E_INVALIDARG;
    tagSTRING value{};
    if (setter->Get(&value) != S_OK) return E_INVALIDARG;
    try {
        const std::string name(ViewOf(value));
        // Only a file in the settings folder: a caller's text never picks another place.
        if (!IsPlainFileName(name)) return E_INVALIDARG;
        // m_lock is already held here, hence SaveLocked and not Save. Its various failures are
        // reduced to E_FAIL.
        return SaveLocked(*m_folder + "/" + name) == S_OK ? S_OK : E_FAIL;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CSetting::Load(const std::string& path) noexcept {
    try {
        std::string text;
        // The file is read before the lock is taken, so slow disk access does not hold up other
        // callers.
        const HRESULT hr = ReadFile(path, &text, nullptr, this);
        common::CMutexGuard guard(m_lock);
        if (!m_inner) {
            m_inner.Attach(CKeyvalSetter::New());
            if (!m_inner) return E_OUTOFMEMORY;
        }
        // This check follows the creation of the store on purpose: after a missing or unreadable
        // file the object still has a store and later Get and Set calls work. A missing file
        // returns S_FALSE.
        if (hr != S_OK) return hr;
        // Entries are added to what the store already holds; nothing is cleared first.
        for (const ini::Entry& entry : ini::Parse(text)) {
            const std::string key = ini::FoldKey(entry.section, entry.name);
            m_inner->Set(MakeStringPair(key), 1, MakeValuePair(entry.value));
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CSetting::Save(const std::string& path) noexcept {
    common::CMutexGuard guard(m_lock);
    return SaveLocked(path);
}

// The caller must hold m_lock; this method does not take it.
HRESULT CSetting::SaveLocked(const std::string& path) noexcept {
    if (!m_inner) return E_UNEXPECTED;
    try {
        CSaveKeyvalEvent collected;
        HRESULT hr = ExportKeyvals(m_inner.get(), &collected);
        if (hr != S_OK) return hr;
        if (collected.failed) return E_OUTOFMEMORY;

        std::string text;
        // A new file is readable and writable by its owner only; ReadFile overwrites this with the
        // mode of an existing file.
        mode_t mode = 0600;
        hr = ReadFile(path, &text, &mode, this);
        if (hr != S_OK && hr != S_FALSE) return hr;

        // Writing into the parsed old text leaves entries that the store does not hold in the
        // file.
        ini::CDocument document(text);
        for (const auto& [key, value] : collected.entries) {
            // The first underscore splits the key: "video_max_rate" becomes section "video" and
            // name "max_rate", while "lang" goes to section "global". A key such as "net_" gives
            // an empty name and is skipped.
            const std::size_t split = key.find('_');
            const std::string section = split == std::string::npos ? "global" : key.substr(0, split);
            const std::string name = split == std::string::npos ? key : key.substr(split + 1);
            if (const char* why = Refusal(key, section, name, value)) {
                VESK_FAILURE(
                    g_logger, this,
                    "Save: skipped key=" << key.substr(0, key.find_first_of("\r\n")) << " (" << why << ")",
                    E_INVALIDARG);
                continue;
            }
            document.Write(section, name, value);  // a later value of the same key replaces the earlier
        }
        return ReplaceFile(path, document.Text(), mode);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

std::string CSetting::GetString(const std::string& key, const std::string& def) {
    // def is returned only when Get does not answer S_OK; a stored empty value comes back as empty
    // text.
    CStringSetter value(1);
    if (Get(MakeStringPair(key), 0, 0, &value) != S_OK) return def;
    return value.Text();
}

int32_t CSetting::GetInt(const std::string& key, int32_t def) {
    CStringSetter value(1);
    if (Get(MakeStringPair(key), 0, 0, &value) != S_OK) return def;
    // Stored text that is not a number goes through StringToInt as well and does not select def.
    return StringToInt(value.Text());
}

HRESULT CSetting::SetString(const std::string& key, const std::string& value) noexcept {
    common::CMutexGuard guard(m_lock);
    if (!m_inner) return E_UNEXPECTED;
    return SetKeyvalString(m_inner.get(), key, value);
}

HRESULT CSetting::SetInt(const std::string& key, int32_t value) noexcept {
    try {
        // SetString takes the lock, so none is taken here.
        return SetString(key, std::to_string(value));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace vesksdk
