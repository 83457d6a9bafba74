// The console's input path on arbitrary bytes: the decoder, fed in pieces as reads would deliver them, and
// the word splitter on the printable line the keys would have typed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "pal/console.h"
#include "words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks where the bytes are cut, as two reads would cut them.
    const size_t cut = data[0] % size;
    ++data;
    --size;
    pal::ConsoleDecoder state;
    std::string line;
    std::string pending;
    for (int part = 0; part < 2; ++part) {
        const size_t from = part == 0 ? 0 : (cut < size ? cut : size);
        const size_t to = part == 0 ? (cut < size ? cut : size) : size;
        pending.append(reinterpret_cast<const char*>(data) + from, to - from);
        size_t at = 0;
        for (;;) {
            KEY_EVENT_RECORD key{};
            bool produced = false;
            const size_t used =
                pal::DecodeConsoleKey(&state, reinterpret_cast<const unsigned char*>(pending.data()) + at,
                                      pending.size() - at, part == 1, &key, &produced);
            if (used == 0) break;
            if (used > pending.size() - at) __builtin_trap();  // never past the bytes given
            at += used;
            if (!produced) continue;
            const auto c = static_cast<unsigned char>(key.uChar.AsciiChar);
            if (key.wVirtualKeyCode == VK_TAB) line += ' ';
            if (c >= 0x20 && c <= 0x7E) line += static_cast<char>(c);
        }
        if (part == 1 && at != pending.size()) __builtin_trap();  // at the end every byte is taken
        pending.erase(0, at);
    }
    for (const std::string& word : console::SplitWords(line)) {
        if (word.size() > line.size()) __builtin_trap();
    }
    return 0;
}
