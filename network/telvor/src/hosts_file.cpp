#include "hosts_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "tavrin/sdk/codepage.h"
#include "tavrin/sdk/string_pair.h"

namespace telvor {
namespace {

// A longer line keeps its first 64 KiB; the rest is skipped, never read as a line of its own.
constexpr size_t kMaxLine = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Read-only, never inherited by a child process, and only a regular file: the open does not wait, so a FIFO
// or a device given as the hosts file is passed over instead of holding the resolver.
std::unique_ptr<std::FILE, FileCloser> OpenRegularFile(const std::string& path) {
    if (path.empty()) return nullptr;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::FILE* file = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file = fdopen(fd, "r");
    if (file == nullptr) close(fd);
    return std::unique_ptr<std::FILE, FileCloser>(file);
}

bool NextLine(std::FILE* f, std::string& line) {
    line.clear();
    bool any = false;
    for (int c = getc_unlocked(f); c != EOF; c = getc_unlocked(f)) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
    }
    return any;
}

// An address is kept only when it parses for its family (the text before a zone "%"): anything else would
// later be cleared into 0.0.0.0 or ::, which reach the local host.
bool ValidAddress(const std::string& address, bool v6) {
    const std::string bare = address.substr(0, address.find('%'));
    unsigned char out[16];
    return inet_pton(v6 ? AF_INET6 : AF_INET, bare.c_str(), out) == 1;
}

void ParseLine(std::string_view line, HostTables& tables) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : line) {
        if (c == '\0' || c == '\r' || c == '#') break;
        if (c == ' ' || c == '\t') {
            if (!token.empty()) tokens.push_back(std::move(token));
            token.clear();
            continue;
        }
        token.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (!token.empty()) tokens.push_back(std::move(token));
    if (tokens.size() < 2) return;
    const std::string& address = tokens[0];
    const bool v6 = address.find_first_of(":%") != std::string::npos;
    if (!ValidAddress(address, v6)) return;
    HostTable& table = tables.byIndex[v6 ? 1 : 0];
    for (size_t i = 1; i < tokens.size(); ++i) table.try_emplace(tokens[i], HostEntry{tokens[1], address});
}

}  // namespace

std::string HostsPathOf(const tagSTRING* file, IMultiLanguage2* mlang) {
    if (file == nullptr) return kSystemHostsPath;
    const tagSTRING text = *file;
    const std::string_view path = vesksdk::ViewOf(text);
    if (path.empty()) return {};
    const auto length = static_cast<int32_t>(path.size());
    const uint32_t codepage = vesksdk::DetectCodePage(mlang, path.data(), length);
    std::string converted;
    if (codepage != vesksdk::kCodePageUtf8 && codepage != 0 &&
        vesksdk::ConvertCodePage(codepage, path.data(), length, 0, &converted) > 0) {
        return converted;
    }
    return std::string(path);
}

bool HostsFileStamp(const std::string& path, uint64_t* stamp) noexcept {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    *stamp =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    return true;
}

HostTables ReadHostsFile(const std::string& path) {
    HostTables tables;
    std::unique_ptr<std::FILE, FileCloser> file = OpenRegularFile(path);
    if (file) {
        std::string line;
        while (NextLine(file.get(), line)) ParseLine(line, tables);
    }
    for (const char* name : {"localhost", "localhost.localdomain"}) {
        tables.byIndex[0].try_emplace(name, HostEntry{name, "127.0.0.1"});
        tables.byIndex[1].try_emplace(name, HostEntry{name, "::1"});
    }
    return tables;
}

}  // namespace telvor
