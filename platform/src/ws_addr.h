#pragma once

// Windows-form socket addresses (families 2/23, raw bytes) <-> the system's. System-facing sources only.

#include <sys/socket.h>

namespace pal::detail {

inline constexpr int kWinInet = 2;
inline constexpr int kWinInet6 = 23;

// 0 or a Winsock error (WSAEFAULT for a short length, WSAEAFNOSUPPORT for another family).
int ToNative(const void* win, int len, sockaddr_storage& out, socklen_t& outLen) noexcept;
// Writes the Windows form and its length; WSAEFAULT when *winLen is too small.
int FromNative(const sockaddr* sa, socklen_t len, void* win, int* winLen) noexcept;

}  // namespace pal::detail
