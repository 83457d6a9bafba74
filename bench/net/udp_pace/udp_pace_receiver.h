/*
 * Collects arrival times on a thread of its own and turns them into rates, gaps and losses once
 * the run is over. up_receiver_start binds a loopback socket and publishes its port, the loop
 * appends one stamp per datagram, and up_receiver_stop joins the thread. Only after that join may
 * the owner read count, wrong and stamps, since stop is the only field accessed atomically.
 * up_window then reduces the stamps to figures for up_rows, and the owner frees stamps.
 */
#ifndef TAVRIN_BENCH_UDP_PACE_RECEIVER_H
#define TAVRIN_BENCH_UDP_PACE_RECEIVER_H
/* The one receiver of the pacing benchmark: a plain C thread on 127.0.0.1 that stamps every arrival with the
 * kernel's SO_TIMESTAMPNS, and the figures of a window of those stamps. Header-only plain C. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "../common/single_bench.h"

#define UP_DATAGRAM 1500
/* 8,388,608 stamps take 64 MiB. At 1000 Mbit/s, about 83,333 datagrams a second, that holds
   roughly 100 seconds including the warmup. */
#define UP_MOST_STAMPS (8u << 20)

struct up_receiver {
    int fd;
    uint16_t port;
    int stop;         /* set by the owner, read by the thread: atomic builtins */
    uint64_t* stamps; /* ns of CLOCK_REALTIME, as the kernel stamps */
    /* Keeps rising after the stamp array is full, so losses still count every arrival while
       up_window clamps to the stored part. */
    uint64_t count;
    uint64_t wrong; /* datagrams of another size */
    pthread_t thread;
};

/* Window edges must come from this clock, because the kernel's stamps are compared with them
   directly. */
static inline uint64_t up_realtime(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void* up_receive_loop(void* arg) {
    struct up_receiver* r = (struct up_receiver*)arg;
    char data[65536];
    char control[256];
    while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
        struct pollfd p = {r->fd, POLLIN, 0};
        /* The 50 ms timeout lets an idle thread notice stop; without it the join could wait for a
           datagram that never comes. */
        if (poll(&p, 1, 50) <= 0) continue;
        for (;;) {
            struct iovec v = {data, sizeof data};
            struct msghdr m;
            /* recvmsg writes back into the header, including msg_controllen, so it is rebuilt for
               each datagram. */
            memset(&m, 0, sizeof m);
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(r->fd, &m, MSG_DONTWAIT);
            if (n < 0) break;
            /* A datagram of the wrong size is still stamped and counted below; the caller decides
               whether to reject the run. */
            if (n != UP_DATAGRAM) ++r->wrong;
            uint64_t stamp = 0;
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != NULL; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    struct timespec t;
                    /* Copied out because CMSG_DATA does not promise the alignment a timespec
                       needs. */
                    memcpy(&t, CMSG_DATA(c), sizeof t);
                    stamp = (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
                }
            }
            /* With no kernel stamp the time of reading stands in, on the same clock but later by
               the time spent queued. */
            if (stamp == 0) stamp = up_realtime();
            if (r->count < UP_MOST_STAMPS) r->stamps[r->count] = stamp;
            ++r->count;
        }
    }
    return NULL;
}

static inline void up_receiver_start(struct up_receiver* r) {
    memset(r, 0, sizeof *r);
    r->stamps = (uint64_t*)malloc(sizeof(uint64_t) * UP_MOST_STAMPS);
    r->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    const int on = 1;
    const int room = 8 << 20;
    /* Stamping is switched on before bind, so no datagram can arrive before the option is set. */
    if (r->stamps == NULL || r->fd < 0 ||
        setsockopt(r->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        bind(r->fd, (struct sockaddr*)&a, sizeof a) != 0 ||
        getsockname(r->fd, (struct sockaddr*)&a, &length) != 0)
        sb_fail("no receiver socket");
    /* The larger buffer is a request that the kernel may cap, so its result does not decide
       whether the run starts. */
    setsockopt(r->fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    r->port = ntohs(a.sin_port);
    if (pthread_create(&r->thread, NULL, up_receive_loop, r) != 0) sb_fail("no receiver thread");
}

/* Lets the last datagrams land, then stops the thread. */
static inline void up_receiver_stop(struct up_receiver* r) {
    struct timespec t = {0, 200000000};
    nanosleep(&t, NULL);
    __atomic_store_n(&r->stop, 1, __ATOMIC_RELEASE);
    /* After the join nothing writes to the stamps or the counters, and the descriptor can be
       closed. */
    pthread_join(r->thread, NULL);
    close(r->fd);
}

static int up_compare(const void* a, const void* b) {
    const uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
    /* Comparing avoids narrowing a 64-bit difference to int, which could flip its sign. */
    return x < y ? -1 : x > y;
}

/* Arrivals inside [from, to) (CLOCK_REALTIME ns), and the p50 and p99 of the gaps between them in us. */
static inline uint64_t up_window(const struct up_receiver* r, uint64_t from, uint64_t to, double* p50,
                                 double* p99) {
    const uint64_t n = r->count < UP_MOST_STAMPS ? r->count : UP_MOST_STAMPS;
    /* The extra element keeps the size above zero when there are no stamps. */
    uint64_t* gaps = (uint64_t*)malloc(sizeof(uint64_t) * (n + 1));
    uint64_t inside = 0, g = 0, last = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (r->stamps[i] < from || r->stamps[i] >= to) continue;
        /* The first arrival inside has no predecessor there: stamps 100, 220 and 340 give three
           arrivals but two gaps of 120. If the allocation failed, arrivals are still counted and
           both percentiles stay 0. */
        if (inside++ > 0 && gaps != NULL) gaps[g++] = r->stamps[i] - last;
        last = r->stamps[i];
    }
    *p50 = *p99 = 0;
    if (gaps != NULL && g > 0) {
        /* Percentiles are plain indexes into the sorted gaps: with 200 gaps, p50 is gaps[100] and
           p99 is gaps[198]. The p99 index stays below g for any g above zero. */
        qsort(gaps, g, sizeof(uint64_t), up_compare);
        *p50 = (double)gaps[g / 2] / 1e3;
        *p99 = (double)gaps[(g * 99) / 100] / 1e3;
    }
    free(gaps);
    return inside;
}

/* The point's bandwidth in Mbit/s: "10", "100" or "1000". */
static inline unsigned up_point(const char* point) {
    const unsigned obw = (unsigned)atoi(point);
    /* atoi gives 0 for text that is not a number, so that exits here too. */
    if (obw != 10 && obw != 100 && obw != 1000) exit(3);
    return obw;
}

/* The rows of one run: rate against the configured one, gaps against the interval, sender CPU, losses. */
static inline void up_rows(const char* point, const char* contender, const char* engine, unsigned obw,
                           uint64_t arrivals, double seconds, double p50, double p99, double cpu,
                           uint64_t lost) {
    /* At 10 Mbit/s this is 10e6 / 8 / 1500, about 833 datagrams a second, and the interval is 1200
       us. */
    const double configured = (double)obw * 1e6 / 8.0 / UP_DATAGRAM;
    const double interval = 1e6 / configured;
    const double rate = (double)arrivals / seconds;
    char name[64];
    snprintf(name, sizeof name, "%s Mbit/s", point);
    printf("row\tudp_pace\t%s\t%s\t%s\tdatagrams/s\thigher\t%.1f\t-\treported\tconfigured %.0f\n", name,
           contender, engine, rate, configured);
    printf("row\tudp_pace\t%s rate\t%s\t%s\tx configured\thigher\t%.4f\t-\treported\t-\n", name, contender,
           engine, rate / configured);
    printf("row\tudp_pace\t%s gap p50\t%s\t%s\tus\tlower\t%.2f\t-\treported\tinterval %.0f us\n", name,
           contender, engine, p50, interval);
    printf("row\tudp_pace\t%s gap p99\t%s\t%s\tus\tlower\t%.2f\t-\treported\tinterval %.0f us\n", name,
           contender, engine, p99, interval);
    printf("row\tudp_pace\t%s sender cpu\t%s\t%s\t%%\tlower\t%.1f\t-\treported\t-\n", name, contender, engine,
           cpu);
    printf("row\tudp_pace\t%s lost\t%s\t%s\tdatagrams\tlower\t%llu\t-\treported\t-\n", name, contender,
           engine, (unsigned long long)lost);
    fflush(stdout);
}

#endif
