/* The floor of the pacing benchmark: a plain C pacer with the framework's deadline rule (the next send is due
 * one interval after the last one was due; more than 4 intervals behind, the schedule restarts from now),
 * clock_nanosleep(TIMER_ABSTIME) and sendto, with 1 ns timer slack.
 *
 *   udp_pace_floor --point 10|100|1000 [--seconds S] [--warmup S] */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <sys/prctl.h>

#include "udp_pace_receiver.h"

struct pacer {
    int fd;
    unsigned obw;
    int stop; /* stop and mark: atomic builtins, set by main, read by the pacer */
    uint64_t sent;
    double cpu_start, cpu_end; /* s of this thread's CPU at the window's edges */
    int mark;                  /* 1: note the start, 2: note the end */
};

static double thread_cpu(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void* pace(void* arg) {
    struct pacer* p = (struct pacer*)arg;
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    char data[UP_DATAGRAM];
    memset(data, 'p', sizeof data);
    const uint64_t interval = (uint64_t)UP_DATAGRAM * 8u * 1000u / p->obw; /* ns */
    uint64_t due = sb_now();
    int noted = 0;
    while (!__atomic_load_n(&p->stop, __ATOMIC_ACQUIRE)) {
        struct timespec t = {(time_t)(due / 1000000000u), (long)(due % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL);
        if (send(p->fd, data, sizeof data, 0) == (ssize_t)sizeof data) ++p->sent;
        const uint64_t now = sb_now();
        due += interval;
        if (due + 4 * interval < now) due = now + interval;
        const int mark = __atomic_load_n(&p->mark, __ATOMIC_ACQUIRE);
        if (mark == 1 && noted == 0) {
            p->cpu_start = thread_cpu();
            noted = 1;
        } else if (mark == 2 && noted == 1) {
            p->cpu_end = thread_cpu();
            noted = 2;
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    const struct sb_options o = sb_start(argc, argv);
    const unsigned obw = up_point(o.point);
    struct up_receiver r;
    up_receiver_start(&r);
    struct pacer p;
    memset(&p, 0, sizeof p);
    p.obw = obw;
    p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(r.port);
    if (p.fd < 0 || connect(p.fd, (struct sockaddr*)&to, sizeof to) != 0) sb_fail("no sender socket");
    pthread_t thread;
    if (pthread_create(&thread, NULL, pace, &p) != 0) sb_fail("no pacer thread");
    struct timespec w = {(time_t)o.warmup, (long)((o.warmup - (double)(time_t)o.warmup) * 1e9)};
    nanosleep(&w, NULL);
    const uint64_t from = up_realtime();
    __atomic_store_n(&p.mark, 1, __ATOMIC_RELEASE);
    struct timespec s = {(time_t)o.seconds, (long)((o.seconds - (double)(time_t)o.seconds) * 1e9)};
    nanosleep(&s, NULL);
    const uint64_t until = up_realtime();
    __atomic_store_n(&p.mark, 2, __ATOMIC_RELEASE);
    nanosleep(&(struct timespec){0, 20000000}, NULL);
    __atomic_store_n(&p.stop, 1, __ATOMIC_RELEASE);
    pthread_join(thread, NULL);
    up_receiver_stop(&r);
    if (r.wrong != 0) sb_fail("a datagram of another size arrived");
    if (r.count == 0) sb_fail("nothing arrived");
    double p50 = 0, p99 = 0;
    const uint64_t arrivals = up_window(&r, from, until, &p50, &p99);
    const double cpu = p.cpu_end > p.cpu_start ? (p.cpu_end - p.cpu_start) * 100.0 / o.seconds : 0;
    up_rows(o.point, "floor", "-", obw, arrivals, o.seconds, p50, p99, cpu, p.sent - r.count);
    close(p.fd);
    free(r.stamps);
    return 0;
}
