// Sections passed over byte pipes: the descriptor rides on the write of a registered buffer (SCM_RIGHTS) and
// waits in the receiving handle's queue until it is taken as a section.

#include <unistd.h>

#include "io_pipes.h"
#include "pal/section_passing.h"
#include "pal/sections.h"

namespace pal {

PAL_API BOOL PassSectionWithWrite(HANDLE pipe, const void* firstByte, HANDLE section) noexcept {
    if (firstByte == nullptr) {
        detail::SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int fd = ExportSectionFd(section);
    if (fd < 0) {
        detail::SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!detail::PipeRegisterPass(pipe, firstByte, fd)) {
        close(fd);
        detail::SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

PAL_API BOOL TakePassedSection(HANDLE pipe, HANDLE* section) noexcept {
    if (section == nullptr) {
        detail::SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *section = nullptr;
    bool isPipe = false;
    const int fd = detail::PipeTakePassed(pipe, &isPipe);
    if (fd < 0) {
        detail::SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HANDLE taken = AdoptSectionFd(fd);
    if (taken == nullptr) return FALSE;  // AdoptSectionFd closed it and set the error
    *section = taken;
    return TRUE;
}

}  // namespace pal
