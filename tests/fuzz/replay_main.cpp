// Replays a fuzz target's seed corpus: every file of the folder, in name order, copied into a heap block of
// its exact size. A folder without files fails: a corpus that went missing must not pass quietly.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    std::error_code error;
    std::set<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1], error)) {
        if (entry.is_regular_file()) files.insert(entry.path());
    }
    if (error || files.empty()) {
        std::fprintf(stderr, "no seed files in %s\n", argv[1]);
        return 1;
    }
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto* block = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (block == nullptr) return 1;
        if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
        LLVMFuzzerTestOneInput(block, bytes.size());
        std::free(block);
    }
    std::printf("replayed %zu seed files of %s\n", files.size(), argv[1]);
    return 0;
}
