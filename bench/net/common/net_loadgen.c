/* The one load generator of bench/net, shared by every echo server: N connections (TCP) or connected sockets
 * (UDP) to 127.0.0.1:<port>, one message in flight on each. Every echo is checked byte for byte and every
 * round trip is timed. Threads are not pinned here; the driver gives this process CPUs apart from the
 * server's when there are enough.
 *
 *   net_loadgen --port P [--tcp] [--conns N] [--size BYTES] [--warmup S] [--seconds S] [--server-pid PID]
 *               [--threads T]
 *
 * The server gets SIGUSR1 at the start and at the end of the measured window. Prints one line:
 *   result trips=<in the window> seconds=<window> p50_us=.. p99_us=.. msgs=<all echoes> bytes=<all bytes>
 * A wrong byte, a lost connection or 10 s without an echo ends it with exit 1.
 *
 * Builds alone:  gcc -std=gnu11 -O2 net_loadgen.c -o net_loadgen -pthread */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Drives an echo server with a closed loop: a connection sends its next message only once the
   previous echo has been verified. main opens the sockets, splits them among worker threads and
   sets the window before the barrier lets anyone send. Each worker then runs its own epoll loop
   over its own connections and counters, so no locks are needed. After the window the workers
   retire their connections as the last echoes arrive, and main joins them before it merges and
   sorts the samples. */
#define STALL_MS 10000

/* Belongs to a single worker while the load runs; main touches it only before the thread starts
   and after the join. */
struct conn {
    int fd;
    uint32_t id;
    uint64_t seq; /* the message in flight */
    size_t got;   /* bytes of its echo so far */
    int64_t sent; /* when it left */
    unsigned char* in;
};

struct worker {
    pthread_t thread;
    struct conn* conns;
    size_t count;
    uint64_t trips, msgs;
    /* Grown by keep_sample and freed by main once merged. */
    uint32_t* ns; /* round trips of the window */
    size_t samples, room;
};

static size_t g_size = 64;
static int g_tcp;
static unsigned char* g_pattern; /* byte j is j & 255; a message starts at an offset of it */
/* Set by main before it enters g_go and read by workers after they leave it; the barrier orders
   the accesses, so no atomics are needed. */
static int64_t g_window_start, g_window_end;
static pthread_barrier_t g_go;

/* Prints errno, so it must directly follow the call that failed. */
static void die(const char* what) {
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    exit(1);
}

static void fail(const char* what, const struct conn* c) {
    fprintf(stderr, "count check failed: %s (connection %u, message %llu)\n", what, c->id,
            (unsigned long long)c->seq);
    exit(1);
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* With an absolute deadline, an interrupted sleep can simply be repeated without drifting. A time
   already past returns at once. */
static void sleep_until(int64_t when) {
    struct timespec ts = {(time_t)(when / 1000000000), (long)(when % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) != 0) {
    }
}

/* Each message of each connection differs from its neighbours. */
static const unsigned char* message_of(const struct conn* c) {
    /* The offset is 0 to 255, so a message ends within the g_size + 256 bytes of the pattern.
       Connection 1, message 2 starts at 131 + 62 = 193. */
    return g_pattern + ((c->id * 131u + c->seq * 31u) & 255u);
}

static void send_message(struct conn* c) {
    const unsigned char* out = message_of(c);
    size_t sent = 0;
    /* Stamped before the first byte leaves, so time spent waiting for socket buffer space counts
       as part of the round trip. */
    c->sent = now_ns();
    while (sent < g_size) {
        /* MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
           kill the process. */
        const ssize_t n = send(c->fd, out + sent, g_size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            fail("send failed", c);
        }
    }
    c->got = 0;
}

static void keep_sample(struct worker* w, int64_t ns) {
    if (w->samples == w->room) {
        w->room = w->room ? w->room * 2 : 65536;
        w->ns = realloc(w->ns, w->room * sizeof *w->ns);
        if (w->ns == NULL) die("realloc");
    }
    /* Round trips above about 4.29 s do not fit 32 bits and are stored as the largest value. */
    w->ns[w->samples++] = ns > UINT32_MAX ? UINT32_MAX : (uint32_t)ns;
}

/* Reads what is there; true once the whole echo is in and checked. */
static int receive(struct conn* c) {
    for (;;) {
        /* For TCP only the missing bytes are asked for. For UDP one byte more is asked for, since
           recv cuts a long datagram silently: with a size of 64, a longer one returns 65 and fails
           the size check. */
        const ssize_t n = recv(c->fd, c->in + c->got, g_tcp ? g_size - c->got : g_size + 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        if (n <= 0) fail(n == 0 ? "the server closed the connection" : "receive failed", c);
        if (!g_tcp && (size_t)n != g_size) fail("echoed datagram of another size", c);
        c->got += (size_t)n;
        /* A partial TCP echo stays in c->in and c->got; if nothing more is there, a later call
           carries on from it. */
        if (c->got < g_size) continue;
        /* Depends on c->seq still naming the message in flight; the caller raises it only
           afterwards. */
        if (memcmp(c->in, message_of(c), g_size) != 0) fail("echo differs", c);
        return 1;
    }
}

static void* run_worker(void* arg) {
    struct worker* w = arg;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) die("epoll_create1");
    for (size_t i = 0; i < w->count; ++i) {
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &w->conns[i]};
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, w->conns[i].fd, &ev) != 0) die("epoll_ctl");
    }
    /* Nobody sends until every worker has registered its sockets and main has set the window. */
    pthread_barrier_wait(&g_go);
    for (size_t i = 0; i < w->count; ++i) send_message(&w->conns[i]);
    size_t open = w->count;
    struct epoll_event events[64];
    while (open > 0) {
        /* The timeout covers all of this worker's connections together and starts anew with each
           call. */
        const int n = epoll_wait(epoll, events, 64, STALL_MS);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("epoll_wait");
        if (n == 0) {
            fprintf(stderr, "count check failed: no echo for %d ms\n", STALL_MS);
            exit(1);
        }
        for (int k = 0; k < n; ++k) {
            struct conn* c = events[k].data.ptr;
            if (!receive(c)) continue;
            const int64_t now = now_ns();
            ++w->msgs;
            /* Both ends must lie inside the window. A round trip that crosses either edge still
               counts in msgs, but not in trips or the samples. */
            if (c->sent >= g_window_start && now <= g_window_end) {
                ++w->trips;
                keep_sample(w, now - c->sent);
            }
            ++c->seq;
            if (now < g_window_end) {
                send_message(c);
            } else {
                /* The connection is retired with no message in flight. Its socket stays open until
                   main closes it. */
                epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, NULL);
                --open;
            }
        }
    }
    close(epoll);
    return NULL;
}

static int cmp_u32(const void* a, const void* b) {
    const uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    /* Compares instead of subtracting, because a difference of two 32-bit unsigned values may not
       fit an int. */
    return x < y ? -1 : x > y;
}

static int connect_one(uint16_t port) {
    const int fd = socket(AF_INET, (g_tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Connecting a UDP socket fixes its peer, so that send and recv work as for TCP. It is done
       before O_NONBLOCK is set, so a TCP connect waits for its result. */
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) die("connect");
    if (g_tcp) {
        const int one = 1;
        /* Turns off Nagle's algorithm, which could hold back small writes and distort the latency. */
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

int main(int argc, char** argv) {
    long port = 0, conns = 1, threads = 0;
    double warmup = 1.0, seconds = 5.0;
    pid_t server = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--tcp") == 0) {
            g_tcp = 1;
        } else if (v != NULL && strcmp(a, "--port") == 0) {
            port = atol(argv[++i]);
        } else if (v != NULL && strcmp(a, "--conns") == 0) {
            conns = atol(argv[++i]);
        } else if (v != NULL && strcmp(a, "--size") == 0) {
            g_size = (size_t)atol(argv[++i]);
        } else if (v != NULL && strcmp(a, "--warmup") == 0) {
            warmup = atof(argv[++i]);
        } else if (v != NULL && strcmp(a, "--seconds") == 0) {
            seconds = atof(argv[++i]);
        } else if (v != NULL && strcmp(a, "--server-pid") == 0) {
            server = (pid_t)atol(argv[++i]);
        } else if (v != NULL && strcmp(a, "--threads") == 0) {
            threads = atol(argv[++i]);
        } else {
            fprintf(stderr, "usage: see the head of net_loadgen.c\n");
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || conns < 1 || g_size < 1 || g_size > 65000 || seconds <= 0) {
        fprintf(stderr, "net_loadgen: bad arguments\n");
        return 2;
    }
    struct rlimit limit;
    /* Each connection takes a descriptor and each worker one more for epoll, so the soft limit is
       raised to the hard one. */
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (threads <= 0) {
        cpu_set_t cpus;
        threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    }
    /* No worker is left without a connection. */
    if (threads > conns) threads = conns;

    g_pattern = malloc(g_size + 256);
    for (size_t j = 0; j < g_size + 256; ++j) g_pattern[j] = (unsigned char)j;
    struct conn* all = calloc((size_t)conns, sizeof *all);
    for (long i = 0; i < conns; ++i) {
        all[i].fd = connect_one((uint16_t)port);
        all[i].id = (uint32_t)i;
        /* The extra byte is where an oversized datagram shows itself in receive. */
        all[i].in = malloc(g_size + 1);
    }
    struct worker* workers = calloc((size_t)threads, sizeof *workers);
    /* The count includes main, which enters the barrier as the last step before the window. */
    pthread_barrier_init(&g_go, NULL, (unsigned)threads + 1);
    for (long t = 0, first = 0; t < threads; ++t) {
        /* The remainder goes to the first threads, one each: 10 connections on 4 threads give 3,
           3, 2 and 2. */
        const long count = conns / threads + (t < conns % threads);
        workers[t].conns = all + first;
        workers[t].count = (size_t)count;
        first += count;
        if (pthread_create(&workers[t].thread, NULL, run_worker, &workers[t]) != 0) die("pthread_create");
    }
    const int64_t begin = now_ns();
    g_window_start = begin + (int64_t)(warmup * 1e9);
    g_window_end = g_window_start + (int64_t)(seconds * 1e9);
    pthread_barrier_wait(&g_go);
    sleep_until(g_window_start);
    if (server > 0) kill(server, SIGUSR1);
    sleep_until(g_window_end);
    if (server > 0) kill(server, SIGUSR1);

    uint64_t trips = 0, msgs = 0;
    size_t samples = 0;
    for (long t = 0; t < threads; ++t) {
        /* The counters are plain fields, so they may be read only after the join. */
        pthread_join(workers[t].thread, NULL);
        trips += workers[t].trips;
        msgs += workers[t].msgs;
        samples += workers[t].samples;
    }
    /* Asks for at least one element, since malloc(0) may return NULL. */
    uint32_t* ns = malloc((samples ? samples : 1) * sizeof *ns);
    for (long t = 0, at = 0; t < threads; ++t) {
        if (workers[t].samples) memcpy(ns + at, workers[t].ns, workers[t].samples * sizeof *ns);
        at += (long)workers[t].samples;
        free(workers[t].ns);
    }
    qsort(ns, samples, sizeof *ns, cmp_u32);
    const double p50 = samples ? ns[samples / 2] / 1000.0 : 0.0;
    /* The index stays below samples: 200 samples give 198, and a single one gives 0. */
    const double p99 = samples ? ns[samples * 99 / 100] / 1000.0 : 0.0;
    for (long i = 0; i < conns; ++i) {
        close(all[i].fd);
        free(all[i].in);
    }
    printf("result trips=%llu seconds=%.6f p50_us=%.3f p99_us=%.3f msgs=%llu bytes=%llu\n",
           (unsigned long long)trips, seconds, p50, p99, (unsigned long long)msgs,
           (unsigned long long)(msgs * g_size));
    free(ns);
    free(workers);
    free(all);
    free(g_pattern);
    return 0;
}
