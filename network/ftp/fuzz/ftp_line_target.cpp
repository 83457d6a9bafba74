// Reads the input as replies and as commands, one after another: every message must lie inside the input and
// within the caps, and a reply must carry a three-digit code.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp_line.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "ftp_line: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    for (int pass = 0; pass < 2; ++pass) {
        std::string_view in = all;
        for (;;) {
            std::string first;
            std::string second;
            size_t used = 0;
            const ftp::Parse p = pass == 0 ? ftp::ParseReply(in, &first, &second, &used)
                                           : ftp::ParseCommand(in, &first, &second, &used);
            if (p != ftp::Parse::Done) break;
            if (used == 0 || used > in.size()) Fail("a message outside the input");
            if (pass == 0 && (used > ftp::kMaxReply || first.size() != 3 || first[0] < '1' || first[0] > '5'))
                Fail("a reply beyond its rules");
            if (pass == 1 && (used > ftp::kMaxLine + 2 || first.empty())) Fail("a command beyond its rules");
            if (!ftp::IsSafeText(first) || (pass == 1 && !ftp::IsSafeText(second)))
                Fail("a line end inside a field");
            in.remove_prefix(used);
        }
    }
    return 0;
}
