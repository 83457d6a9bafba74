/*
 * Converts text between code pages through iconv, with wchar_t as the middle form. A conversion
 * normalises its page numbers, borrows a descriptor from a shared, mutex-guarded cache through
 * CDescriptor, and lets Run drive iconv while a callback for that direction replaces input that
 * cannot be converted. The conversions report failure as 0 with an emptied output, and a length of
 * -1 means NUL-terminated input whose terminator is converted and counted too. Page 0 means wide
 * inside the cache, so page numbers from callers have to pass through Normalise first.
 */
#include "tavrin/sdk/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace vesksdk {

namespace {

constexpr const char* kWide = "WCHAR_T";

// Maps the default-page numbers 0, 1 and 3 to UTF-8. CDescriptor depends on this, since a 0 that
// reached the cache would select wchar_t rather than a code page.
uint32_t Normalise(uint32_t codepage) noexcept {
    return codepage == 0 || codepage == 1 || codepage == 3 ? kCodePageUtf8 : codepage;
}

struct NamedPage {
    uint32_t codepage;
    const char* name;
};

constexpr NamedPage kNames[] = {
    {65001, "UTF-8"},       {1200, "UTF-16LE"},     {1201, "UTF-16BE"},     {12000, "UTF-32LE"},
    {20127, "ASCII"},       {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},  {28600, "ISO-8859-10"}, {28601, "ISO-8859-11"},
    {28602, "ISO-8859-12"}, {28603, "ISO-8859-13"}, {28604, "ISO-8859-14"}, {28605, "ISO-8859-15"},
    {28606, "ISO-8859-16"}, {874, "CP874"},         {932, "CP932"},         {936, "CP936"},
    {949, "CP949"},         {950, "CP950"},         {1250, "CP1250"},       {1251, "CP1251"},
    {1252, "CP1252"},       {1253, "CP1253"},       {1254, "CP1254"},       {1255, "CP1255"},
    {1256, "CP1256"},       {1257, "CP1257"},       {1258, "CP1258"},       {437, "CP437"},
    {850, "CP850"},         {852, "CP852"},         {866, "CP866"},         {54936, "GB18030"},
    {20936, "GB2312"},      {51949, "EUC-KR"},      {20932, "EUC-JP"},      {50220, "ISO-2022-JP"},
    {20866, "KOI8-R"},      {21866, "KOI8-U"},      {10000, "MACINTOSH"},
};

// Open descriptors waiting for reuse. A descriptor is never used by two threads at once: it is taken out
// while in use. No thread_local: a TLS destructor would keep the module from unloading.
class CDescriptorCache {
public:
    ~CDescriptorCache() {
        for (const Entry& entry : m_free) iconv_close(entry.cd);
    }

    // Returns a waiting descriptor for the same direction or opens a new one, outside the lock so
    // that a slow iconv_open does not hold up other threads. Gives the iconv_t value -1 when a
    // page has no name or iconv cannot open the pair.
    iconv_t Take(uint32_t from, uint32_t to) noexcept {
        {
            std::lock_guard lock(m_lock);
            for (auto it = m_free.begin(); it != m_free.end(); ++it) {
                if (it->from == from && it->to == to) {
                    const iconv_t cd = it->cd;
                    m_free.erase(it);
                    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
                    return cd;
                }
            }
        }
        const char* toName = to == 0 ? kWide : CodePageName(to);
        const char* fromName = from == 0 ? kWide : CodePageName(from);
        if (toName == nullptr || fromName == nullptr) return reinterpret_cast<iconv_t>(-1);
        return iconv_open(toName, fromName);
    }

    // Takes over cd. With 32 entries already waiting, or when push_back throws, control falls
    // through to iconv_close, so the descriptor is either stored or closed.
    void Give(uint32_t from, uint32_t to, iconv_t cd) noexcept {
        try {
            std::lock_guard lock(m_lock);
            if (m_free.size() < kMaxFree) {
                m_free.push_back({from, to, cd});
                return;
            }
        } catch (...) {
        }
        iconv_close(cd);
    }

private:
    struct Entry {
        uint32_t from;  // 0: wide
        uint32_t to;    // 0: wide
        iconv_t cd;
    };
    static constexpr std::size_t kMaxFree = 32;
    std::mutex m_lock;
    std::vector<Entry> m_free;
};

CDescriptorCache& Cache() {
    static CDescriptorCache cache;
    return cache;
}

// One descriptor for the length of a conversion.
class CDescriptor {
public:
    CDescriptor(uint32_t from, uint32_t to) noexcept : m_from(from), m_to(to), m_cd(Cache().Take(from, to)) {}
    ~CDescriptor() {
        // A failed open left -1 here, which must not enter the cache.
        if (ok()) Cache().Give(m_from, m_to, m_cd);
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;

    bool ok() const noexcept { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const noexcept { return m_cd; }

private:
    uint32_t m_from;
    uint32_t m_to;
    iconv_t m_cd;
};

// Runs cd over input into out. onInvalid handles the input at *in that cd refuses (EILSEQ or an incomplete
// sequence at the end): it appends its replacement and advances past what it skips.
template <class OnInvalid>
bool Run(iconv_t cd, const char* input, std::size_t size, std::string* out, OnInvalid onInvalid) {
    out->clear();
    // First guess at the output size: 10 input bytes give 56. The loop grows the buffer when this
    // is too small.
    out->resize(size * 4 + 16);
    char* in = const_cast<char*>(input);
    std::size_t inLeft = size;
    std::size_t used = 0;
    bool flushing = false;
    for (;;) {
        // Recomputed on each pass, because a resize may move the buffer; used marks how far the
        // output is valid.
        char* to = out->data() + used;
        std::size_t toLeft = out->size() - used;
        const std::size_t r =
            flushing ? iconv(cd, nullptr, nullptr, &to, &toLeft) : iconv(cd, &in, &inLeft, &to, &toLeft);
        used = out->size() - toLeft;
        if (r != static_cast<std::size_t>(-1)) {
            if (flushing) break;
            flushing = true;  // write the shift back to the initial state, if any
            continue;
        }
        if (errno == E2BIG) {
            // iconv has already moved in and inLeft past what it converted, so the next pass
            // carries on from there with twice the room.
            out->resize(out->size() * 2);
        } else if (errno == EILSEQ || errno == EINVAL) {
            // Cut to the bytes really written, so that the callback's append lands directly behind
            // them.
            out->resize(used);
            if (!onInvalid(cd, in, inLeft, out)) return false;
            used = out->size();
            out->resize(used + inLeft * 4 + 16);
        } else {
            return false;
        }
    }
    out->resize(used);
    return true;
}

int32_t Fail(std::wstring* out) noexcept {
    if (out != nullptr) out->clear();
    return 0;
}

int32_t Fail(std::string* out) noexcept {
    if (out != nullptr) out->clear();
    return 0;
}

}  // namespace

// Looks a page up in kNames first, then asks iconv about "CP" plus the number, so 737 is tried as
// "CP737". Returns null when iconv has no such page or an exception interrupts the lookup.
const char* CodePageName(uint32_t codepage) noexcept {
    codepage = Normalise(codepage);
    for (const NamedPage& page : kNames) {
        if (page.codepage == codepage) return page.name;
    }
    // Any other page iconv knows as CP<n>; the names live as long as the module.
    static std::mutex lock;
    static std::vector<std::pair<uint32_t, std::string>> known;
    try {
        std::lock_guard guard(lock);
        for (const auto& [number, name] : known) {
            if (number == codepage) return name.empty() ? nullptr : name.c_str();
        }
        std::string name = "CP" + std::to_string(codepage);
        const iconv_t probe = iconv_open(kWide, name.c_str());
        if (probe == reinterpret_cast<iconv_t>(-1)) {
            // A failed probe is remembered as an empty name, so the same unknown page is not
            // probed again.
            name.clear();
        } else {
            iconv_close(probe);
        }
        known.emplace_back(codepage, std::move(name));
        return known.back().second.empty() ? nullptr : known.back().second.c_str();
    } catch (...) {
        return nullptr;
    }
}

// Returns the number of wide characters written: "abc" with length -1 gives 4, the terminator
// included.
int32_t ConvertToWide(uint32_t codepage, const char* text, int32_t length, std::wstring* out) noexcept {
    if (out == nullptr) return 0;
    if (text == nullptr || length == 0 || length < -1) return Fail(out);
    const std::size_t size = length == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
    CDescriptor cd(Normalise(codepage), 0);
    if (!cd.ok()) return Fail(out);
    try {
        std::string bytes;
        const bool ok =
            Run(cd.get(), text, size, &bytes, [](iconv_t, char*& in, std::size_t& inLeft, std::string* o) {
                // The output is collected as raw bytes, so U+FFFD goes in as the bytes of one
                // wchar_t. Skipping a single input byte lets iconv try again from the very next
                // one.
                const wchar_t replacement = 0xFFFD;
                o->append(reinterpret_cast<const char*>(&replacement), sizeof(replacement));
                ++in;
                --inLeft;
                return true;
            });
        if (!ok) return Fail(out);
        out->assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    } catch (...) {
        return Fail(out);
    }
    return static_cast<int32_t>(out->size());
}

int32_t ConvertFromWide(const wchar_t* text, int32_t length, uint32_t codepage, std::string* out) noexcept {
    if (out == nullptr) return 0;
    if (text == nullptr || length == 0 || length < -1) return Fail(out);
    const std::size_t count = length == -1 ? std::wcslen(text) + 1 : static_cast<std::size_t>(length);
    CDescriptor cd(0, Normalise(codepage));
    if (!cd.ok()) return Fail(out);
    try {
        const bool ok = Run(cd.get(), reinterpret_cast<const char*>(text), count * sizeof(wchar_t), out,
                            [](iconv_t d, char*& in, std::size_t& inLeft, std::string* o) {
                                // The character cannot be written: a "?" in the target's encoding instead.
                                in += sizeof(wchar_t);
                                // Keeps the unsigned count from wrapping when fewer bytes than one
                                // wchar_t remain.
                                inLeft = inLeft >= sizeof(wchar_t) ? inLeft - sizeof(wchar_t) : 0;
                                wchar_t question = L'?';
                                char* q = reinterpret_cast<char*>(&question);
                                std::size_t qLeft = sizeof(question);
                                char buffer[16];
                                char* to = buffer;
                                std::size_t toLeft = sizeof(buffer);
                                // Uses the descriptor of the running conversion, so in a target
                                // with shift states such as ISO-2022-JP the "?" follows the state
                                // already written. If even this fails, the character is dropped.
                                if (iconv(d, &q, &qLeft, &to, &toLeft) != static_cast<std::size_t>(-1)) {
                                    o->append(buffer, to);
                                }
                                return true;
                            });
        if (!ok) return Fail(out);
    } catch (...) {
        return Fail(out);
    }
    return static_cast<int32_t>(out->size());
}

int32_t ConvertCodePage(uint32_t from, const char* text, int32_t length, uint32_t to,
                        std::string* out) noexcept {
    if (out == nullptr) return 0;
    if (text == nullptr || length == 0 || length < -1) return Fail(out);
    // Same page after normalising, for example 0 and 1: the bytes are copied as they are, and
    // invalid sequences are not replaced.
    if (Normalise(from) == Normalise(to)) {
        const std::size_t size = length == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
        try {
            out->assign(text, size);
        } catch (...) {
            return Fail(out);
        }
        return static_cast<int32_t>(size);
    }
    std::wstring wide;
    // With length -1 the terminator is already part of wide, so the explicit size carries it
    // through the second conversion.
    if (ConvertToWide(from, text, length, &wide) == 0) return Fail(out);
    return ConvertFromWide(wide.data(), static_cast<int32_t>(wide.size()), to, out);
}

// Considers the first candidate alone and needs a confidence above 50, so exactly 50 still gives
// UTF-8. A failed or empty detection, or a null argument, gives UTF-8 as well.
uint32_t DetectCodePage(IMultiLanguage2* mlang, const char* text, int32_t length) noexcept {
    if (mlang == nullptr || text == nullptr) return kCodePageUtf8;
    DetectEncodingInfo results[8]{};
    int32_t count = 8;
    int32_t size = length;
    const HRESULT hr = mlang->DetectInputCodepage(0, 0, const_cast<char*>(text), &size, results, &count);
    if (hr == 0 && count > 0 && results[0].nConfidence > 50) return results[0].nCodePage;
    return kCodePageUtf8;
}

}  // namespace vesksdk
