// Every fd the layer owns is close-on-exec and never 0-2: a host that starts with the standard fds closed
// must not have a layer object end up as its stdout.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pal_internal.h"

namespace pal::detail {

int MoveAboveStdio(int fd) noexcept {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

void CloseFd(int fd) noexcept {
    if (fd < 0) return;
    const int saved = errno;
    close(fd);
    errno = saved;
}

int NewEventFd() noexcept { return MoveAboveStdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void SignalEventFd(int fd) noexcept {
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

bool DrainEventFd(int fd) noexcept {
    uint64_t value = 0;
    ssize_t n;
    do {
        n = read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof value) && value != 0;
}

}  // namespace pal::detail
