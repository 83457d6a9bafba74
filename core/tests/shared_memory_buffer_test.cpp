#include "memory/shared_memory_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pal/handles.h"
#include "pal/sections.h"
#include "pal/synch.h"
#include "tavrin/sdk/interface_ptr.h"

namespace {

CInterfacePtr<IBuffer> NewShared() {
    CInterfacePtr<IBuffer> buffer;
    EXPECT_EQ(mabrin::NewSharedMemoryBuffer(buffer.put()), S_OK);
    return buffer;
}

TEST(SharedMemoryBuffer, WritesOffsetsAndHandles) {
    CInterfacePtr<IBuffer> buffer = NewShared();
    void* handle = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(buffer->GetHandle(&handle, &size), E_POINTER);
    void* data = nullptr;
    EXPECT_EQ(buffer->GetData(&data, nullptr), E_HANDLE);
    ASSERT_EQ(buffer->Write("shared", 0, 6, 100), S_OK);
    uint32_t length = 0;
    ASSERT_EQ(buffer->GetData(&data, &length), S_OK);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(std::string(static_cast<char*>(data), 6), "shared");
    ASSERT_EQ(buffer->GetHandle(&handle, &size), S_OK);
    EXPECT_EQ(size, 100u);
    // Our own section can neither shrink nor grow.
    const int fd = pal::ExportSectionFd(handle);
    ASSERT_GE(fd, 0);
    EXPECT_NE(ftruncate(fd, 10), 0);
    EXPECT_NE(ftruncate(fd, 1000), 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);

    ASSERT_EQ(buffer->SetOffset(90), S_OK);
    ASSERT_EQ(buffer->GetData(&data, &length), S_OK);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(buffer->Write(nullptr, 0, 0, 0xFFFFFFF0u), E_INVALIDARG);  // size + base wraps
    ASSERT_EQ(buffer->Write("x", 20, 1, 0), S_OK);                       // grows to base + offset + 1
    ASSERT_EQ(buffer->GetHandle(nullptr, &size), S_OK);
    EXPECT_EQ(size, 111u);
    EXPECT_EQ(buffer->AddOffset(-91), E_INVALIDARG);
}

// The child writes into a section and passes its fd; the parent adopts and attaches it.
struct Peer {
    pid_t pid = -1;
    int socket = -1;
};

void SendFd(int socket, int fd) {
    char byte = 'f';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    if (sendmsg(socket, &msg, 0) != 1) _exit(3);
}

int ReceiveFd(int socket) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(socket, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    return fd;
}

// The child makes a 4096-byte memfd (sealable or not), writes text at its start and sends it; after the
// parent's go it tries to shrink the file and reports 'y' when that worked.
Peer StartPeer(bool sealable, const char* text) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        const int fd = memfd_create("peer", MFD_CLOEXEC | (sealable ? MFD_ALLOW_SEALING : 0));
        if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(2);
        if (pwrite(fd, text, std::strlen(text), 0) != static_cast<ssize_t>(std::strlen(text))) _exit(2);
        SendFd(pair[1], fd);
        char go = 0;
        if (read(pair[1], &go, 1) != 1) _exit(4);
        const char shrunk = ftruncate(fd, 0) == 0 ? 'y' : 'n';
        if (write(pair[1], &shrunk, 1) != 1) _exit(5);
        _exit(0);
    }
    close(pair[1]);
    return {pid, pair[0]};
}

// Tells the child to try shrinking; true when it could.
bool PeerShrinks(const Peer& peer) {
    const char go = 'g';
    EXPECT_EQ(write(peer.socket, &go, 1), 1);
    char shrunk = 0;
    EXPECT_EQ(read(peer.socket, &shrunk, 1), 1);
    int status = 0;
    waitpid(peer.pid, &status, 0);
    close(peer.socket);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return shrunk == 'y';
}

TEST(SharedMemoryBuffer, AttachesAPeerSectionAndKeepsItFromShrinking) {
    const Peer peer = StartPeer(true, "from the child");
    ASSERT_GT(peer.pid, 0);
    HANDLE section = pal::AdoptSectionFd(ReceiveFd(peer.socket));
    ASSERT_NE(section, nullptr);
    CInterfacePtr<IBuffer> buffer = NewShared();
    EXPECT_EQ(buffer->Attach(section, 8192), E_UNEXPECTED);  // more than the file holds
    ASSERT_EQ(buffer->Attach(section, 4096), S_OK);
    void* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(buffer->GetData(&data, &length), S_OK);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(std::string(static_cast<char*>(data), 14), "from the child");
    EXPECT_FALSE(PeerShrinks(peer));
    // Every page is still there: a shrunk file would raise SIGBUS here.
    EXPECT_EQ(static_cast<char*>(data)[4095], '\0');
    void* handle = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(buffer->GetHandle(&handle, &size), S_OK);
    EXPECT_EQ(handle, section);
    EXPECT_EQ(size, 4096u);
}

TEST(SharedMemoryBuffer, RefusesWhatCannotBeSealedOrIsNoSection) {
    const Peer peer = StartPeer(false, "unsealable");
    ASSERT_GT(peer.pid, 0);
    const int fd = ReceiveFd(peer.socket);
    ASSERT_GE(fd, 0);
    HANDLE section = pal::AdoptSectionFd(fd);  // the layer refuses it, so Attach sees no section
    CInterfacePtr<IBuffer> buffer = NewShared();
    EXPECT_EQ(buffer->Attach(section, 16), E_UNEXPECTED);
    if (section != nullptr) CloseHandle(section);
    EXPECT_TRUE(PeerShrinks(peer));  // nothing of ours maps it
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(buffer->Attach(event, 16), E_UNEXPECTED);  // a handle, but no section
    CloseHandle(event);
    EXPECT_EQ(buffer->Attach(nullptr, 16), E_UNEXPECTED);
    void* data = nullptr;
    EXPECT_EQ(buffer->GetData(&data, nullptr), E_HANDLE);
}

}  // namespace
