#pragma once

// Helpers shared by the tests of start-up, the instances manager and the logger.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace startup_test {

inline tagSTRING Str(const char* text) { return {static_cast<uint32_t>(std::strlen(text)), text}; }
inline tagSTRING Str(const std::string& text) { return {static_cast<uint32_t>(text.size()), text.data()}; }

// A private folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-core-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string TextOf(IUnknown* object) {
    CInterfaceQIPtr<IStringSetter> setter(object);
    if (!setter) return "<no setter>";
    tagSTRING text{};
    if (setter->Get(&text) != 0) return "";
    return std::string(text.text, text.length);
}

// A transmit that keeps every text it is given, in order.
class CCaptureTransmit
    : public vesksdk::CComObject<CCaptureTransmit, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    HRESULT Transmit(IUnknown* object, const void*, uint64_t) noexcept override {
        std::string text = TextOf(object);
        std::scoped_lock lock(m_mutex);
        m_texts.push_back(std::move(text));
        return 0;
    }
    std::vector<std::string> Texts() {
        std::scoped_lock lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

template <class T, class I = IUnknown>
CInterfacePtr<T> Make() {
    I* face = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<T>(&face), 0);
    return CInterfacePtr<T>(static_cast<T*>(face), false);
}

}  // namespace startup_test
