// The stack walk: libunwind steps from a thread's registers (the first frame may be a signal frame), names
// come from the modules' symbol tables and are demangled.

#include <cxxabi.h>
#include <dlfcn.h>
#include <ucontext.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pal/dbghelp.h"
#include "pal/errors.h"

namespace {

constexpr int kMaxFrames = 256;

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

void Describe(unw_cursor_t* cursor, uint64_t address, pal::FrameDescription* out) noexcept {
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
    char mangled[512];
    unw_word_t offset = 0;
    if (unw_get_proc_name(cursor, mangled, sizeof mangled, &offset) == 0 && mangled[0] != '\0') {
        int status = -1;
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        Copy(out->symbol, sizeof out->symbol, status == 0 && demangled != nullptr ? demangled : mangled);
        std::free(demangled);
        out->displacement = static_cast<int32_t>(offset);
    }
}

}  // namespace

namespace pal {

PAL_API int WalkStack(const CONTEXT* context, const char*, FrameCallback callback, void* user) noexcept {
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
    int count = 0;
    FrameDescription frame;
    while (count < kMaxFrames) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        Describe(&cursor, ip, &frame);
        if (!callback(user, static_cast<uint32_t>(count), frame)) break;
        ++count;
        if (unw_step(&cursor) <= 0) break;
    }
    return count;
}

}  // namespace pal
