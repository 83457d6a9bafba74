/* The plain floor of the TCP echo: non-blocking sockets, edge-triggered epoll, TCP_NODELAY, no loop library.
 * Each I/O thread has its own epoll and its own listener on one port (SO_REUSEPORT), so the kernel spreads
 * the connections; the headline shape has one thread.
 *
 * Measured calls: epoll_wait, accept4, recv, send.
 * Builds alone from bench/net:
 *   gcc -std=gnu11 -O2 tcp_echo/tcp_echo_floor.c common/net_server.c -o tcp_echo_floor -pthread */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../common/net_server.h"

#define ROOM 65536

struct conn {
    struct conn *prev, *next; /* the thread's open connections, freed at the end */
    int fd;
    size_t pending, offset; /* bytes read but not yet sent back */
    char data[ROOM];
};

static int g_stop;
static _Thread_local struct conn t_open; /* the list's head */

static void drop(struct conn* c) {
    c->prev->next = c->next;
    c->next->prev = c->prev;
    close(c->fd);
    free(c);
}
static uint16_t g_port;

static int listen_on(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, (struct sockaddr*)&addr, length) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, (struct sockaddr*)&addr, &length) != 0)
        nb_die("listen");
    g_port = ntohs(addr.sin_port);
    return fd;
}

/* Sends what is pending; 0 while some is left for the next EPOLLOUT. */
static int flush(struct conn* c) {
    while (c->pending > 0) {
        const ssize_t n = send(c->fd, c->data + c->offset, c->pending, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN ? 0 : -1;
        c->offset += (size_t)n;
        c->pending -= (size_t)n;
    }
    return 1;
}

/* Echoes until the socket runs dry; -1 when the connection is over. */
static int serve_conn(struct conn* c) {
    for (;;) {
        const int flushed = flush(c);
        if (flushed <= 0) return flushed;
        const ssize_t n = recv(c->fd, c->data, ROOM, 0);
        if (n == 0) return -1;
        if (n < 0) return errno == EAGAIN ? 0 : -1;
        nb_count((uint64_t)n);
        c->offset = 0;
        c->pending = (size_t)n;
    }
}

static void* serve(void* arg) {
    int listener = (int)(intptr_t)arg;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    t_open.prev = t_open.next = &t_open;
    struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.ptr = &listener};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
    ev.data.ptr = &g_stop;
    epoll_ctl(epoll, EPOLL_CTL_ADD, g_stop, &ev);
    for (;;) {
        struct epoll_event events[64];
        const int n = epoll_wait(epoll, events, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) nb_die("epoll_wait");
        for (int k = 0; k < n; ++k) {
            void* who = events[k].data.ptr;
            if (who == &g_stop) {
                while (t_open.next != &t_open) drop(t_open.next);
                close(epoll);
                close(listener);
                return NULL;
            }
            if (who == &listener) {
                int fd;
                while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    const int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    struct conn* c = calloc(1, sizeof *c);
                    c->fd = fd;
                    c->next = t_open.next;
                    c->prev = &t_open;
                    t_open.next->prev = c;
                    t_open.next = c;
                    struct epoll_event cev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = c};
                    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &cev);
                }
                continue;
            }
            struct conn* c = who;
            if (serve_conn(c) < 0) drop(c);
        }
    }
}

int main(int argc, char** argv) {
    const struct nb_options options = nb_start(argc, argv);
    g_stop = eventfd(0, EFD_CLOEXEC);
    pthread_t* threads = calloc((size_t)options.threads, sizeof *threads);
    for (int t = 0; t < options.threads; ++t) {
        const int listener = listen_on(g_port);
        pthread_create(&threads[t], NULL, serve, (void*)(intptr_t)listener);
    }
    nb_ready(g_port);
    nb_wait();
    const uint64_t many = 1u << 20; /* every thread sees it: the eventfd stays readable */
    if (write(g_stop, &many, sizeof many) != sizeof many) nb_die("eventfd");
    for (int t = 0; t < options.threads; ++t) pthread_join(threads[t], NULL);
    nb_report();
    free(threads);
    close(g_stop);
    return 0;
}
