/*
 * Answers code page detection with one candidate: well-formed UTF-8 is reported as code page
 * 65001, and other text fails. IsValidUtf8 decides by scanning the full length, so plain ASCII and
 * empty text pass too.
 */
#include "manager/multi_language.h"

namespace mabrin {

bool IsValidUtf8(const unsigned char* text, size_t length) noexcept {
    size_t i = 0;
    while (i < length) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra = 0;
        // These bounds apply to the second byte only; E0 80 80 fails because 80 is below A0.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) low = 0xA0;   // overlong
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90;   // overlong
            if (c == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            // Stray continuation bytes, C0, C1 and F5 upwards cannot start a character.
            return false;
        }
        // A sequence takes extra + 1 bytes: E2 82 at the end leaves 2 with extra 2, and is refused
        // before the reads below.
        if (length - i <= extra) return false;
        if (text[i + 1] < low || text[i + 1] > high) return false;
        for (size_t k = 2; k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

HRESULT CMultiLanguage::DetectInputCodepage(uint32_t, uint32_t, char* pSrcStr, int32_t* pcSrcSize,
                                            DetectEncodingInfo* lpEncoding, int32_t* pnScores) noexcept {
    if (pSrcStr == nullptr || pcSrcSize == nullptr || lpEncoding == nullptr || pnScores == nullptr ||
        *pcSrcSize < 0 || *pnScores < 1) {
        return E_INVALIDARG;
    }
    if (!IsValidUtf8(reinterpret_cast<const unsigned char*>(pSrcStr), static_cast<size_t>(*pcSrcSize))) {
        *pnScores = 0;
        return E_FAIL;
    }
    lpEncoding[0] = {0, 65001, 100, 100};
    *pnScores = 1;
    return S_OK;
}

}  // namespace mabrin
