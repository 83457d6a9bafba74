/* The floor of the HTTP GET benchmark: plain epoll, C keep-alive connections to 127.0.0.1:PORT, each sending
 * the next GET once the whole previous reply (head and Content-Length body) is in. Prints
 * "gets=N seconds=S" for the measured window; a reply other than 200 or a closed connection fails.
 *
 *   http_get_floor --port P [--connections C] [--seconds S] [--warmup S]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* One thread drives all the connections through a single epoll set. main connects each socket with
   a blocking call and sends its first request. After that, each event appends bytes to the
   connection's buffer, whole_reply measures the first complete reply, and the loop drops it and
   sends again. A connection so has one request outstanding at a time, and the server's pace sets
   the rate. */
#define MAX_CONNECTIONS 1024
/* A whole reply, head and body, must fit in BUFFER - 1 bytes, because whole_reply needs the last
   byte for its terminator. */
#define BUFFER 4096

static const char kRequest[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";

struct conn {
    int fd;
    char in[BUFFER];
    size_t have;
};

static void fail(const char* what) {
    fprintf(stderr, "http_get_floor: %s (%s)\n", what, strerror(errno));
    exit(1);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void send_request(struct conn* c) {
    /* The - 1 keeps the string's closing NUL off the wire. MSG_NOSIGNAL turns a closed peer into
       an error return, so fail can report it instead of SIGPIPE ending the process. */
    if (send(c->fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof kRequest - 1))
        fail("send");
}

/* The length of the first whole reply in c->in, 0 while it is incomplete. */
static size_t whole_reply(struct conn* c) {
    /* strstr needs a C string; main's recv leaves room for this byte. */
    c->in[c->have] = 0;
    const char* end = strstr(c->in, "\r\n\r\n");
    if (end == NULL) return 0;
    if (strncmp(c->in, "HTTP/1.1 200", 12) != 0) fail("a reply other than 200");
    const char* length = strcasestr(c->in, "\r\nContent-Length:");
    /* A match beyond the blank line lies in the body and is no header. */
    if (length == NULL || length > end) fail("a reply without Content-Length");
    const size_t head = (size_t)(end - c->in) + 4;
    /* 17 is the length of "\r\nContent-Length:", and strtoul skips the space after it. With a head
       of 100 bytes and a length of 13, total is 113, so 110 bytes received still give 0. */
    const size_t total = head + strtoul(length + 17, NULL, 10);
    return c->have >= total ? total : 0;
}

int main(int argc, char** argv) {
    int port = 0, connections = 1;
    double seconds = 3, warmup = 0.5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--port"))
            port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--connections"))
            connections = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--seconds"))
            seconds = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--warmup"))
            warmup = atof(argv[i + 1]);
    }
    if (port <= 0 || connections < 1 || connections > MAX_CONNECTIONS) fail("usage");
    static struct conn conns[MAX_CONNECTIONS];
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < connections; ++i) {
        struct conn* c = &conns[i];
        c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(c->fd, (struct sockaddr*)&at, sizeof at) != 0) fail("connect");
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        if (epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) fail("epoll_ctl");
        send_request(c);
    }
    const double start = now();
    double from = 0;
    unsigned long long gets = 0, counted = 0;
    struct epoll_event events[64];
    for (;;) {
        const double t = now();
        /* from stays 0 during the warmup; the replies counted until then are subtracted at the
           end. */
        if (from == 0 && t - start >= warmup) {
            from = t;
            counted = gets;
        }
        if (from != 0 && t - from >= seconds) break;
        /* The timeout of one second lets the loop look at the clock even when no reply comes. */
        const int n = epoll_wait(ep, events, 64, 1000);
        if (n < 0 && errno != EINTR) fail("epoll_wait");
        for (int i = 0; i < n; ++i) {
            struct conn* c = events[i].data.ptr;
            const ssize_t got = recv(c->fd, c->in + c->have, BUFFER - 1 - c->have, 0);
            if (got <= 0) fail("the connection ended");
            c->have += (size_t)got;
            size_t used;
            while ((used = whole_reply(c)) != 0) {
                memmove(c->in, c->in + used, c->have - used);
                c->have -= used;
                ++gets;
                send_request(c);
            }
        }
    }
    printf("gets=%llu seconds=%.3f\n", gets - counted, now() - from);
    return 0;
}
