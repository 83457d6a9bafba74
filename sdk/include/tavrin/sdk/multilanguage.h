#pragma once

// The code-page detector: the core publishes one as the named instance "multilanguage". Only the first
// operation is declared; nothing in the system calls another.

#include <cstdint>

#include "tavrin/iid.h"
#include "tavrin/interfaces.h"

struct DetectEncodingInfo {
    uint32_t nLangID;
    uint32_t nCodePage;
    int32_t nDocPercent;
    int32_t nConfidence;
};

inline constexpr IID IID_IMultiLanguage2{
    0xDCCFC164, 0x2B38, 0x11D2, {0xB7, 0xEC, 0x00, 0xC0, 0x4F, 0x8F, 0x5D, 0x9A}};
struct IMultiLanguage2 : IUnknown {
    // Fills up to *pnScores guesses, best first, and sets *pnScores to their number.
    virtual HRESULT DetectInputCodepage(uint32_t dwFlag, uint32_t dwPrefWinCodePage, char* pSrcStr,
                                        int32_t* pcSrcSize, DetectEncodingInfo* lpEncoding,
                                        int32_t* pnScores) noexcept = 0;

protected:
    ~IMultiLanguage2() = default;
};
template <>
constexpr const IID& iid_of<IMultiLanguage2>() {
    return IID_IMultiLanguage2;
}
