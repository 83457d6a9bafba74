/*
 * Times two SDK services against simpler equivalents: the program's operator new and delete
 * against malloc and free, and ConvertCodePage against an iconv conversion that opens its
 * descriptors on every call. The allocation pair runs over the same block sizes, and the
 * conversion pair over the same 200-byte UTF-8 path, converted to code page 1252. main maps the
 * benchmark names to report rows.
 */
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <new>
#include <string>

#include "../common/gbench_rows.h"
#include "tavrin/sdk/codepage.h"

namespace vesksdk {
// A const at namespace scope has internal linkage by default; this declaration makes the
// definition below visible to the other objects linked in.
extern const char kModuleTag[];
const char kModuleTag[] = "bench";
}  // namespace vesksdk

namespace {

// This program's operator new is the deliverables' hook.
void BM_HookedNewDelete(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* const block = ::operator new(size);  // const: the input-only form
        benchmark::DoNotOptimize(block);
        ::operator delete(block);
    }
}
// Runs 16, 64, 256 and 1024 bytes. The multiplier must be set before Range, which expands the list
// at once.
BENCHMARK(BM_HookedNewDelete)->RangeMultiplier(4)->Range(16, 1024);

void BM_MallocFree(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* const block = std::malloc(size);
        // Letting the pointer escape stops the compiler from removing the malloc and free pair.
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}
BENCHMARK(BM_MallocFree)->RangeMultiplier(4)->Range(16, 1024);

// The start is 33 bytes and 24 folders bring it to 201, so the cut drops one ASCII letter and
// never splits a two-byte character. The result is 200 bytes but 198 characters.
std::string Path200() {
    std::string path = "/home/user/Documents/caf\xC3\xA9/na\xC3\xAFve";
    while (path.size() < 200) path += "/folder";
    return path.substr(0, 200);
}

void BM_ConvertCodePageCached(benchmark::State& state) {
    const std::string path = Path200();
    std::string out;
    for (auto _ : state) {
        vesksdk::ConvertCodePage(65001, path.data(), static_cast<int32_t>(path.size()), 1252, &out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ConvertCodePageCached);

// The same two steps with descriptors opened and closed for every call.
void BM_ConvertCodePageFresh(benchmark::State& state) {
    const std::string path = Path200();
    // A UTF-8 byte yields at most one wide character, so this can't run out of room.
    std::wstring wide(path.size() + 1, L'\0');
    std::string out(path.size() * 4, '\0');
    for (auto _ : state) {
        iconv_t toWide = iconv_open("WCHAR_T", "UTF-8");
        char* in = const_cast<char*>(path.data());
        std::size_t inLeft = path.size();
        char* to = reinterpret_cast<char*>(wide.data());
        std::size_t toLeft = wide.size() * sizeof(wchar_t);
        // Advances both pointers and lowers both counts, leaving the unused room in toLeft.
        iconv(toWide, &in, &inLeft, &to, &toLeft);
        iconv_close(toWide);
        // With a 4-byte wchar_t, 804 bytes of room less 12 left gives 792, or 198 characters.
        // Passing the whole buffer on would convert the trailing zeros too.
        const std::size_t wideBytes = wide.size() * sizeof(wchar_t) - toLeft;
        iconv_t fromWide = iconv_open("CP1252", "WCHAR_T");
        in = reinterpret_cast<char*>(wide.data());
        inLeft = wideBytes;
        to = out.data();
        toLeft = out.size();
        iconv(fromWide, &in, &inLeft, &to, &toLeft);
        iconv_close(fromWide);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ConvertCodePageFresh);

}  // namespace

// Google Benchmark's console output with the rows of bench/README.md beside it.
int main(int argc, char** argv) {
    bench::RowReporter rows("sdk_alloc_codepage",
                            {{"BM_HookedNewDelete", "new+delete", "tavrin", "-"},
                             {"BM_MallocFree", "new+delete", "plain", "-"},
                             {"BM_ConvertCodePageCached", "code page conversion, cached", "tavrin", "-"},
                             {"BM_ConvertCodePageFresh", "code page conversion, fresh", "tavrin", "-"}},
                            "plain");
    return bench::RunWithRows(argc, argv, rows);
}
