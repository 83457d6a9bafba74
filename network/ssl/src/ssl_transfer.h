#pragma once

// The data phase of one completed handshake: the plaintext waiting for readers, the ciphertext held at the
// start of the read operation's buffer, and how the connection ended.

#include <atomic>
#include <cstdint>
#include <string>

#include "ssl_handler.h"

namespace ssl {

// The lower connection ended without the peer's close notification.
inline constexpr uint32_t kDisconnected = 10101;
// A read that finds the peer's close notification after the plaintext.
inline constexpr uint32_t kPeerClosed = 1;
// A write the provider could not encrypt.
inline constexpr uint32_t kEncodeFailed = 0x10001;

struct CVNetSslHandler::CTransfer {
    // Only the holder of the read operation (the frame thread while a lower read runs, or the thread that
    // took the held operation) touches these.
    std::string plain;  // decrypted bytes; the unread part starts at used
    size_t used = 0;
    uint32_t cipher = 0;             // ciphertext bytes at the start of the read operation's buffer
    bool undecoded = false;          // the held ciphertext may hold whole records
    bool closed = false;             // the peer's close notification came
    bool ended = false;              // the lower stream ended
    std::atomic<uint32_t> error{0};  // a lower or provider failure; every later read and write gets it

    uint32_t Available() const noexcept { return static_cast<uint32_t>(plain.size() - used); }

    // Under the handler's lock.
    CInterfacePtr<IVeskIoOperation> held;     // the read operation while no lower read runs
    CInterfacePtr<IVeskIoOperation> writing;  // the internal operation of the write under way
    bool pumping = false;                     // a thread encodes or sends the oldest write
};

}  // namespace ssl
