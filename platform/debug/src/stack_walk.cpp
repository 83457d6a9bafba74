// The stack walk: libunwind steps from a thread's registers (the first frame may be a signal frame). Names,
// source lines and separate debug files come from libdw's module reports of this process (libdw.so.1, loaded
// when first needed and kept, with its reports, between walks); without it, names come from libunwind's
// reading of the symbol tables and there are no lines. Names are demangled.

#include <cxxabi.h>
#include <dlfcn.h>
#include <ucontext.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "pal/dbghelp.h"
#include "pal/errors.h"

namespace {

constexpr int kMaxFrames = 256;

// The part of libdw's C interface the walk uses, bound at run time.
struct Dwfl;
struct DwflModule;
struct DwflLine;
using GenericFunction = void (*)();
struct DwflCallbacks {
    GenericFunction findElf;
    GenericFunction findDebuginfo;
    GenericFunction sectionAddress;
    char** debuginfoPath;
};

struct Libdw {
    Dwfl* (*begin)(const DwflCallbacks*) = nullptr;
    void (*reportBegin)(Dwfl*) = nullptr;
    int (*procReport)(Dwfl*, pid_t) = nullptr;
    int (*reportEnd)(Dwfl*, void*, void*) = nullptr;
    DwflModule* (*addrModule)(Dwfl*, uint64_t) = nullptr;
    const char* (*addrInfo)(DwflModule*, uint64_t, uint64_t* offset, void* sym, void* shndx, void* elf,
                            uint64_t* bias) = nullptr;
    DwflLine* (*getSrc)(DwflModule*, uint64_t) = nullptr;
    const char* (*lineInfo)(DwflLine*, uint64_t* address, int* line, int* column, uint64_t* mtime,
                            uint64_t* length) = nullptr;
    const char* (*moduleInfo)(DwflModule*, void***, uint64_t* start, uint64_t* end, uint64_t* dwbias,
                              uint64_t* symbias, const char** mainfile, const char** debugfile) = nullptr;
    DwflCallbacks callbacks{};
    Dwfl* session = nullptr;
    std::string path;
    char* pathText = nullptr;
};

std::mutex g_symbolsLock;
Libdw* g_libdw = nullptr;  // made once, kept for the process
bool g_libdwTried = false;

template <class F>
bool Bind(void* library, const char* name, F* out) noexcept {
    *out = reinterpret_cast<F>(dlsym(library, name));
    return *out != nullptr;
}

// libdw with a session over this process, its debug-file path set to path; null without libdw.
Libdw* SymbolsLocked(const char* path) noexcept {
    if (!g_libdwTried) {
        g_libdwTried = true;
        void* library = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
        auto* libdw = library != nullptr ? new (std::nothrow) Libdw : nullptr;
        if (libdw != nullptr) {
            const bool bound =
                Bind(library, "dwfl_begin", &libdw->begin) &&
                Bind(library, "dwfl_report_begin", &libdw->reportBegin) &&
                Bind(library, "dwfl_linux_proc_report", &libdw->procReport) &&
                Bind(library, "dwfl_report_end", &libdw->reportEnd) &&
                Bind(library, "dwfl_addrmodule", &libdw->addrModule) &&
                Bind(library, "dwfl_module_addrinfo", &libdw->addrInfo) &&
                Bind(library, "dwfl_module_getsrc", &libdw->getSrc) &&
                Bind(library, "dwfl_lineinfo", &libdw->lineInfo) &&
                Bind(library, "dwfl_module_info", &libdw->moduleInfo) &&
                Bind(library, "dwfl_linux_proc_find_elf", &libdw->callbacks.findElf) &&
                Bind(library, "dwfl_standard_find_debuginfo", &libdw->callbacks.findDebuginfo) &&
                Bind(library, "dwfl_offline_section_address", &libdw->callbacks.sectionAddress);
            libdw->callbacks.debuginfoPath = &libdw->pathText;
            if (bound) libdw->session = libdw->begin(&libdw->callbacks);
            if (libdw->session == nullptr) {
                delete libdw;
                libdw = nullptr;
            }
        }
        g_libdw = libdw;
    }
    Libdw* libdw = g_libdw;
    if (libdw == nullptr) return nullptr;
    // Modules already reported keep what was read of them; a changed path applies to modules new to it.
    libdw->path = path != nullptr ? path : "";
    libdw->pathText = libdw->path.data();
    libdw->reportBegin(libdw->session);
    libdw->procReport(libdw->session, getpid());
    libdw->reportEnd(libdw->session, nullptr, nullptr);
    return libdw;
}

void Copy(char* out, size_t size, const char* text) noexcept {
    const size_t length = std::min(std::strlen(text), size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

void ToUcontext(const CONTEXT& c, ucontext_t* uc) noexcept {
    std::memset(uc, 0, sizeof *uc);
    greg_t* r = uc->uc_mcontext.gregs;
    r[REG_RAX] = static_cast<greg_t>(c.Rax);
    r[REG_RCX] = static_cast<greg_t>(c.Rcx);
    r[REG_RDX] = static_cast<greg_t>(c.Rdx);
    r[REG_RBX] = static_cast<greg_t>(c.Rbx);
    r[REG_RSP] = static_cast<greg_t>(c.Rsp);
    r[REG_RBP] = static_cast<greg_t>(c.Rbp);
    r[REG_RSI] = static_cast<greg_t>(c.Rsi);
    r[REG_RDI] = static_cast<greg_t>(c.Rdi);
    r[REG_R8] = static_cast<greg_t>(c.R8);
    r[REG_R9] = static_cast<greg_t>(c.R9);
    r[REG_R10] = static_cast<greg_t>(c.R10);
    r[REG_R11] = static_cast<greg_t>(c.R11);
    r[REG_R12] = static_cast<greg_t>(c.R12);
    r[REG_R13] = static_cast<greg_t>(c.R13);
    r[REG_R14] = static_cast<greg_t>(c.R14);
    r[REG_R15] = static_cast<greg_t>(c.R15);
    r[REG_RIP] = static_cast<greg_t>(c.Rip);
}

// Frames after the first return to address: their call is the instruction before it.
void Describe(Libdw* libdw, unw_cursor_t* cursor, uint64_t address, bool returned,
              pal::FrameDescription* out) noexcept {
    std::memset(out, 0, sizeof *out);
    out->address = address;
    out->displacement = -1;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) != 0) {
        out->moduleBase = reinterpret_cast<uint64_t>(info.dli_fbase);
        if (info.dli_fname != nullptr) {
            const char* slash = std::strrchr(info.dli_fname, '/');
            Copy(out->moduleName, sizeof out->moduleName, slash != nullptr ? slash + 1 : info.dli_fname);
        }
    }
    const char* name = nullptr;
    char mangled[512];
    DwflModule* module = libdw != nullptr ? libdw->addrModule(libdw->session, address) : nullptr;
    if (module != nullptr) {
        uint64_t offset = 0;
        uint64_t bias = 0;
        alignas(8) unsigned char symbol[64];  // a GElf_Sym, unread
        uint32_t section = 0;
        void* elf = nullptr;
        name = libdw->addrInfo(module, address, &offset, symbol, &section, &elf, &bias);
        if (name != nullptr) out->displacement = static_cast<int32_t>(offset);
        uint64_t start = 0;
        libdw->moduleInfo(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (out->moduleBase == 0) out->moduleBase = start;
        const uint64_t lookup = returned ? address - 1 : address;
        if (DwflLine* line = libdw->getSrc(module, lookup); line != nullptr) {
            uint64_t lineAddress = 0;
            int number = 0;
            const char* file = libdw->lineInfo(line, &lineAddress, &number, nullptr, nullptr, nullptr);
            if (file != nullptr && number > 0) {
                const char* slash = std::strrchr(file, '/');
                Copy(out->sourceName, sizeof out->sourceName, slash != nullptr ? slash + 1 : file);
                out->line = static_cast<uint32_t>(number);
                out->displacement = static_cast<int32_t>(address - lineAddress);
            }
        }
    } else {
        unw_word_t offset = 0;
        if (unw_get_proc_name(cursor, mangled, sizeof mangled, &offset) == 0 && mangled[0] != '\0') {
            name = mangled;
            out->displacement = static_cast<int32_t>(offset);
        }
    }
    if (name != nullptr) {
        int status = -1;
        char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        Copy(out->symbol, sizeof out->symbol, status == 0 && demangled != nullptr ? demangled : name);
        std::free(demangled);
    }
}

}  // namespace

namespace pal {

PAL_API int WalkStack(const CONTEXT* context, const char* symbolPath, FrameCallback callback,
                      void* user) noexcept {
    if (context == nullptr || callback == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ucontext_t uc;
    ToUcontext(*context, &uc);
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, reinterpret_cast<unw_context_t*>(&uc), UNW_INIT_SIGNAL_FRAME) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_symbolsLock);
    Libdw* libdw = SymbolsLocked(symbolPath);
    int count = 0;
    FrameDescription frame;
    while (count < kMaxFrames) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        Describe(libdw, &cursor, ip, count != 0, &frame);
        if (!callback(user, static_cast<uint32_t>(count), frame)) break;
        ++count;
        if (unw_step(&cursor) <= 0) break;
    }
    return count;
}

}  // namespace pal
