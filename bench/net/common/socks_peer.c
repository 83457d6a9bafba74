/* The two ends of the SOCKS relay benchmark, plain C: an origin and a SOCKS 5 client (no authentication,
 * CONNECT with an IPv4 address), or the same client straight to the origin as the floor.
 *
 *   agent_relay_peer origin
 *       listens on 127.0.0.1 at a port of the system's, prints "ready PORT" and serves until killed. Each
 *       connection starts with one command: 'T' and 8 bytes of length (big-endian): that many bytes of the
 *       pattern follow, then the end; 'E': every byte after it comes back.
 *   agent_relay_peer throughput --origin PORT [--proxy PORT] [--proxy-pid PID] --bytes N
 *       one session fetching N bytes; checks every byte; prints
 *       "result bytes=N seconds=S mbps=M cpu_s=C" (C: the proxy's user + system seconds over the transfer).
 *   agent_relay_peer setup --origin PORT [--proxy PORT] [--proxy-pid PID] --sessions N --inflight K
 *       N sessions, K at a time: greeting, CONNECT, one byte echoed, close. Prints "result sessions=N
 *       seconds=S rate=R p50_us=A p99_us=B cpu_s=C"; the set-up latency runs from the connect to the CONNECT
 *       reply (to the connect alone without a proxy).
 * A wrong byte, a refused request or a short count exits 1.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 256 * 1024, kMaxSessions = 1000000 };

enum { kPeriod = 251 };
/* Byte i of every transfer is i % 251: the block at offset at is kReference + at % 251, for memcmp. */
static uint8_t kReference[kBlock + kPeriod];

static void MakeReference(void) {
    for (size_t i = 0; i < sizeof kReference; ++i) kReference[i] = (uint8_t)(i % kPeriod);
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Die(const char* what) {
    fprintf(stderr, "agent_relay_peer: %s: %s\n", what, errno ? strerror(errno) : "bad data");
    exit(1);
}

static int SendAll(int fd, const void* data, size_t n) {
    const uint8_t* p = data;
    while (n > 0) {
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

static int RecvAll(int fd, void* data, size_t n) {
    uint8_t* p = data;
    while (n > 0) {
        const ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* User plus system seconds of a process so far, from /proc/PID/stat; 0 without one. */
static double CpuSeconds(int pid) {
    if (pid <= 0) return 0;
    char path[64], text[2048];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    const char* p = strrchr(text, ')');
    if (!p) return 0;
    unsigned long long utime = 0, stime = 0;
    /* After ")": state (field 3) ... utime is field 14, stime 15. */
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* --- origin --- */

static void* Serve(void* arg) {
    const int fd = (int)(intptr_t)arg;
    uint8_t command = 0;
    static __thread uint8_t block[kBlock];
    if (RecvAll(fd, &command, 1) == 0 && command == 'T') {
        uint8_t raw[8];
        if (RecvAll(fd, raw, 8) == 0) {
            uint64_t length = 0;
            for (int i = 0; i < 8; ++i) length = length << 8 | raw[i];
            for (uint64_t at = 0; at < length;) {
                const size_t n = length - at < kBlock ? (size_t)(length - at) : kBlock;
                if (SendAll(fd, kReference + at % kPeriod, n) != 0) break;
                at += n;
            }
        }
    } else if (command == 'E') {
        for (ssize_t n; (n = recv(fd, block, sizeof block, 0)) > 0;) {
            if (SendAll(fd, block, (size_t)n) != 0) break;
        }
    }
    close(fd);
    return NULL;
}

static _Noreturn void Origin(void) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof at;
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, (struct sockaddr*)&at, sizeof at) != 0 || listen(listener, 1024) != 0 ||
        getsockname(listener, (struct sockaddr*)&at, &len) != 0)
        Die("origin listener");
    printf("ready %u\n", ntohs(at.sin_port));
    fflush(stdout);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            Die("accept");
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pthread_t thread;
        if (pthread_create(&thread, &attr, Serve, (void*)(intptr_t)fd) != 0) close(fd);
    }
}

/* --- client --- */

static uint16_t g_origin, g_proxy;
static int g_proxyPid;

/* A connection to the origin, through the proxy when there is one; *setup gets the seconds to the reply. */
static int Open(double* setup) {
    const double start = Now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in to = {.sin_family = AF_INET,
                             .sin_port = htons(g_proxy ? g_proxy : g_origin),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) Die("connect");
    if (g_proxy) {
        static const uint8_t greeting[3] = {5, 1, 0};
        uint8_t request[10] = {5, 1, 0, 1, 127, 0, 0, 1, (uint8_t)(g_origin >> 8), (uint8_t)g_origin};
        uint8_t answer[22];
        if (SendAll(fd, greeting, 3) != 0 || RecvAll(fd, answer, 2) != 0 || answer[0] != 5 || answer[1] != 0)
            Die("SOCKS greeting");
        if (SendAll(fd, request, sizeof request) != 0 || RecvAll(fd, answer, 4) != 0 || answer[1] != 0)
            Die("SOCKS CONNECT");
        const size_t rest = answer[3] == 4 ? 18 : 6;
        if (answer[3] != 1 && answer[3] != 4) Die("SOCKS reply address");
        if (RecvAll(fd, answer + 4, rest) != 0) Die("SOCKS reply");
    }
    if (setup) *setup = Now() - start;
    return fd;
}

static int Throughput(uint64_t length) {
    uint8_t* block = malloc(kBlock);
    const int fd = Open(NULL);
    uint8_t command[9] = {'T'};
    for (int i = 0; i < 8; ++i) command[1 + i] = (uint8_t)(length >> (56 - 8 * i));
    const double cpu0 = CpuSeconds(g_proxyPid), t0 = Now();
    if (SendAll(fd, command, sizeof command) != 0) Die("command");
    uint64_t got = 0;
    for (ssize_t n; (n = recv(fd, block, kBlock, 0)) > 0; got += (uint64_t)n) {
        if (memcmp(block, kReference + got % kPeriod, (size_t)n) != 0) {
            errno = 0;
            Die("byte check");
        }
    }
    const double seconds = Now() - t0, cpu = CpuSeconds(g_proxyPid) - cpu0;
    close(fd);
    free(block);
    if (got != length) {
        fprintf(stderr, "agent_relay_peer: count check failed: %llu of %llu bytes\n", (unsigned long long)got,
                (unsigned long long)length);
        return 1;
    }
    printf("result bytes=%llu seconds=%.6f mbps=%.3f cpu_s=%.3f\n", (unsigned long long)got, seconds,
           (double)got / 1e6 / seconds, cpu);
    return 0;
}

static atomic_int g_next;
static int g_sessions;
static double* g_setups;

static void* Sessions(void* unused) {
    (void)unused;
    for (int i; (i = atomic_fetch_add(&g_next, 1)) < g_sessions;) {
        const int fd = Open(&g_setups[i]);
        uint8_t out[2] = {'E', 'x'}, back = 0;
        if (SendAll(fd, out, 2) != 0 || RecvAll(fd, &back, 1) != 0 || back != 'x') Die("echo");
        close(fd);
    }
    return NULL;
}

static int Compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static int Setup(int sessions, int inflight) {
    g_sessions = sessions;
    g_setups = calloc((size_t)sessions, sizeof *g_setups);
    pthread_t* threads = calloc((size_t)inflight, sizeof *threads);
    const double cpu0 = CpuSeconds(g_proxyPid), t0 = Now();
    for (int i = 0; i < inflight; ++i) pthread_create(&threads[i], NULL, Sessions, NULL);
    for (int i = 0; i < inflight; ++i) pthread_join(threads[i], NULL);
    const double seconds = Now() - t0, cpu = CpuSeconds(g_proxyPid) - cpu0;
    qsort(g_setups, (size_t)sessions, sizeof *g_setups, Compare);
    printf("result sessions=%d seconds=%.6f rate=%.3f p50_us=%.1f p99_us=%.1f cpu_s=%.3f\n", sessions,
           seconds, sessions / seconds, g_setups[sessions / 2] * 1e6, g_setups[(sessions * 99) / 100] * 1e6,
           cpu);
    free(threads);
    free(g_setups);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: agent_relay_peer origin|throughput|setup [options]\n");
        return 2;
    }
    MakeReference();
    if (strcmp(argv[1], "origin") == 0) Origin();
    unsigned long long bytes = 0;
    int sessions = 0, inflight = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        const char* key = argv[i];
        const char* value = argv[i + 1];
        if (strcmp(key, "--origin") == 0)
            g_origin = (uint16_t)atoi(value);
        else if (strcmp(key, "--proxy") == 0)
            g_proxy = (uint16_t)atoi(value);
        else if (strcmp(key, "--proxy-pid") == 0)
            g_proxyPid = atoi(value);
        else if (strcmp(key, "--bytes") == 0)
            bytes = strtoull(value, NULL, 10);
        else if (strcmp(key, "--sessions") == 0)
            sessions = atoi(value);
        else if (strcmp(key, "--inflight") == 0)
            inflight = atoi(value);
    }
    if (g_origin == 0) return 2;
    if (strcmp(argv[1], "throughput") == 0 && bytes > 0) return Throughput(bytes);
    if (strcmp(argv[1], "setup") == 0 && sessions > 0 && sessions <= kMaxSessions && inflight > 0)
        return Setup(sessions, inflight);
    return 2;
}
