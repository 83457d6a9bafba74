#ifndef TAVRIN_BENCH_DNS_QUERY_H
#define TAVRIN_BENCH_DNS_QUERY_H

/* What the contenders of the DNS query benchmark share: the points, the fresh names, the window, the
 * latency samples and the rows. bench/net/run starts every contender inside a private network namespace
 * where dnsmasq answers every name under bench.test with 127.0.0.9 on 127.0.0.1:53.
 *
 *   dns_query_<who> --point udp1|udp64|tcp1 [--seconds S] [--warmup S] [--engine E]
 *
 * A query is timed from its start to its answer. Queries answered inside the window are counted; the client's
 * CPU is the process's own getrusage over the window. A wrong answer or a failed query ends the program
 * with 1. Header-only plain C. */

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/resource.h>

#include "../common/single_bench.h"

enum { DQ_UDP1, DQ_UDP64, DQ_TCP1 };

#define DQ_ANSWER "127.0.0.9"
#define DQ_SERVER "127.0.0.1"
#define DQ_PORT 53

struct dq_point {
    int id;
    int in_flight;
    int tcp;
    const char* name; /* the row's point */
};

/* The point of the command line; exits 2 on an unknown one. */
static inline struct dq_point dq_point_of(const struct sb_options* o) {
    struct dq_point p = {DQ_UDP1, 1, 0, "UDP, 1 in flight"};
    if (strcmp(o->point, "udp64") == 0) {
        p.id = DQ_UDP64;
        p.in_flight = 64;
        p.name = "UDP, 64 in flight";
    } else if (strcmp(o->point, "tcp1") == 0) {
        p.id = DQ_TCP1;
        p.tcp = 1;
        p.name = "TCP, 1 in flight";
    } else if (strcmp(o->point, "udp1") != 0) {
        fprintf(stderr, "unknown point %s (udp1, udp64, tcp1)\n", o->point);
        exit(2);
    }
    return p;
}

/* The answer every query must carry, in network order. */
static inline uint32_t dq_answer(void) {
    struct in_addr a;
    inet_pton(AF_INET, DQ_ANSWER, &a);
    return a.s_addr;
}

/* A name no query asked before: qN.bench.test, N from one counter of the process. */
static inline void dq_fresh_name(char* out, size_t size) {
    static uint64_t next;
    const uint64_t n = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED);
    snprintf(out, size, "q%llu.bench.test", (unsigned long long)n);
}

static inline uint64_t dq_cpu_us(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (uint64_t)u.ru_utime.tv_sec * 1000000u + (uint64_t)u.ru_utime.tv_usec +
           (uint64_t)u.ru_stime.tv_sec * 1000000u + (uint64_t)u.ru_stime.tv_usec;
}

/* Latency samples of one thread, in ns, those answered inside the window only. */
struct dq_samples {
    uint64_t* ns;
    size_t count, room;
};

static inline void dq_add(struct dq_samples* s, uint64_t ns) {
    if (s->count == s->room) {
        s->room = s->room ? 2 * s->room : 65536;
        s->ns = (uint64_t*)realloc(s->ns, s->room * sizeof *s->ns);
        if (s->ns == NULL) sb_fail("no memory for the samples");
    }
    s->ns[s->count++] = ns;
}

/* The window, fixed in time when the run begins: the main thread samples the CPU at its edges while the
 * queries run on other threads. */
struct dq_window {
    uint64_t start, end; /* ns, CLOCK_MONOTONIC */
    uint64_t cpu_start, cpu_end;
};

static inline void dq_window_begin(struct dq_window* w, const struct sb_options* o) {
    const uint64_t now = sb_now();
    w->start = now + (uint64_t)(o->warmup * 1e9);
    w->end = w->start + (uint64_t)(o->seconds * 1e9);
    w->cpu_start = w->cpu_end = 0;
}

static inline void dq_sleep_until(uint64_t ns) {
    struct timespec t = {(time_t)(ns / 1000000000u), (long)(ns % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0) {
    }
}

/* On the main thread: sleeps through the warm-up and the window, sampling the CPU at both edges. */
static inline void dq_window_watch(struct dq_window* w) {
    dq_sleep_until(w->start);
    w->cpu_start = dq_cpu_us();
    dq_sleep_until(w->end);
    w->cpu_end = dq_cpu_us();
}

/* A query started at begin and answered at done: kept when answered inside the window. */
static inline void dq_record(const struct dq_window* w, struct dq_samples* s, uint64_t begin, uint64_t done) {
    if (done >= w->start && done < w->end) dq_add(s, done - begin);
}

/* Whether a new query may start: not once the window has ended. */
static inline int dq_going(const struct dq_window* w) { return sb_now() < w->end; }

static int dq_compare(const void* a, const void* b) {
    const uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
    return x < y ? -1 : x > y;
}

/* The rows of a finished window. The framework's rows name c-ares as their reference; queries/s and p99 at
 * the UDP points carry the goal. */
static inline void dq_report(const struct sb_options* o, const struct dq_point* p, const struct dq_window* w,
                             struct dq_samples* s, const char* contender, const char* engine,
                             const char* note) {
    const int framework = strcmp(contender, "tavrin") == 0;
    const char* ref = framework ? "c-ares" : "-";
    const char* goal = framework && !p->tcp ? ">= 1.00" : "reported";
    if (s->count == 0) {
        /* Every query out took longer than the window (a stage of a second or more): a rate of 0, no latency.
         */
        sb_row("dns_query", p->name, contender, engine, "queries/s", "higher", 0.0, ref, goal,
               "no answer inside the window");
        return;
    }
    qsort(s->ns, s->count, sizeof *s->ns, dq_compare);
    const double rate = (double)s->count * 1e9 / (double)(w->end - w->start);
    const double p50 = (double)s->ns[s->count / 2] / 1e3;
    const double p99 = (double)s->ns[(size_t)((double)(s->count - 1) * 0.99)] / 1e3;
    const double cpu = (double)(w->cpu_end - w->cpu_start) / (double)s->count;
    char point[96];
    sb_row("dns_query", p->name, contender, engine, "queries/s", "higher", rate, ref, goal, note);
    snprintf(point, sizeof point, "%s p50", p->name);
    sb_row("dns_query", point, contender, engine, "us", "lower", p50, ref, "reported", note);
    snprintf(point, sizeof point, "%s p99", p->name);
    sb_row("dns_query", point, contender, engine, "us", "lower", p99, ref, goal, note);
    snprintf(point, sizeof point, "%s client cpu", p->name);
    sb_row("dns_query", point, contender, engine, "us/query", "lower", cpu, ref, "reported", note);
    (void)o;
}

#endif
