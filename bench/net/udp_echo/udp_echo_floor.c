/* The plain floor of the UDP echo: one thread, one socket on 127.0.0.1, level-triggered epoll, recvfrom and
 * sendto until the socket runs dry. No loop library.
 *
 * Measured calls: epoll_wait, recvfrom, sendto.
 * Builds alone from bench/net:
 *   gcc -std=gnu11 -O2 udp_echo/udp_echo_floor.c common/net_server.c -o udp_echo_floor -pthread */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../common/net_server.h"

/* Echoes each datagram from a serving thread while main handles setup, the wait and shutdown. Main
   fills both descriptors before it creates the thread, so serve reads them without a lock. A write
   to g_stop wakes the same epoll_wait that watches the socket, and main joins the thread before it
   reports and closes the descriptors. */
static int g_socket, g_stop;

static void* serve(void* unused) {
    (void)unused;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = g_socket};
    epoll_ctl(epoll, EPOLL_CTL_ADD, g_socket, &ev);
    ev.data.fd = g_stop;
    epoll_ctl(epoll, EPOLL_CTL_ADD, g_stop, &ev);
    char buffer[65536];
    for (;;) {
        /* Two slots match the two registered descriptors, so one wait can report both. */
        struct epoll_event events[2];
        const int n = epoll_wait(epoll, events, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) nb_die("epoll_wait");
        for (int k = 0; k < n; ++k) {
            if (events[k].data.fd == g_stop) {
                close(epoll);
                return NULL;
            }
            for (;;) {
                struct sockaddr_storage from;
                /* recvfrom overwrites length with the source address's size, so it is reset for
                   each datagram. */
                socklen_t length = sizeof from;
                const ssize_t got =
                    recvfrom(g_socket, buffer, sizeof buffer, MSG_DONTWAIT, (struct sockaddr*)&from, &length);
                /* Zero is a valid empty datagram and is echoed; only a negative result, such as
                   EAGAIN on an empty queue, ends the drain. */
                if (got < 0) break;
                nb_count((uint64_t)got);
                sendto(g_socket, buffer, (size_t)got, 0, (struct sockaddr*)&from, length);
            }
        }
    }
}

int main(int argc, char** argv) {
    nb_start(argc, argv);
    g_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in addr = {.sin_family = AF_INET};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (g_socket < 0 || bind(g_socket, (struct sockaddr*)&addr, length) != 0 ||
        getsockname(g_socket, (struct sockaddr*)&addr, &length) != 0)
        nb_die("bind");
    g_stop = eventfd(0, EFD_CLOEXEC);
    pthread_t thread;
    pthread_create(&thread, NULL, serve, NULL);
    nb_ready(ntohs(addr.sin_port));
    nb_wait();
    const uint64_t one = 1;
    /* An eventfd takes an 8-byte integer; adding 1 makes it readable. */
    if (write(g_stop, &one, sizeof one) != sizeof one) nb_die("eventfd");
    pthread_join(thread, NULL);
    nb_report();
    close(g_socket);
    close(g_stop);
    return 0;
}
