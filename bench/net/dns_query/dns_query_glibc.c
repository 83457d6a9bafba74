/* glibc beside the framework's resolver: one blocking thread per query in flight, each asking its next name
 * as soon as the last one is answered, through the server of /etc/resolv.conf (bench/net/run bind-mounts
 * one naming 127.0.0.1).
 *   --engine res_nquery:  res_nquery IN A on the thread's own resolver state; at the TCP point with
 *                         RES_USEVC, a connection per query as glibc's "use-vc" does (with RES_STAYOPEN
 *                         glibc fails the first query after dnsmasq closes a connection, which it does
 *                         after 100 queries);
 *   --engine getaddrinfo: getaddrinfo(AF_INET); it has no TCP point.
 *
 *   dns_query_glibc --engine res_nquery|getaddrinfo --point udp1|udp64|tcp1 [--seconds S] [--warmup S] */
#define _GNU_SOURCE
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include "dns_query_bench.h"

struct worker {
    pthread_t thread;
    int gai; /* getaddrinfo, else res_nquery */
    int tcp;
    uint32_t answer;
    const struct dq_window* window;
    struct dq_samples samples;
};

/* The one A record of a res_nquery answer must be the benchmark's address. */
static void check_reply(const unsigned char* reply, int length, uint32_t answer) {
    ns_msg msg;
    ns_rr rr;
    int found = 0;
    if (length < 0 || ns_initparse(reply, length, &msg) != 0) sb_fail("res_nquery gave no answer");
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) sb_fail("an answer record does not parse");
        if (ns_rr_type(rr) != ns_t_a) continue;
        uint32_t a;
        if (ns_rr_rdlen(rr) != 4) sb_fail("an A record of another size");
        memcpy(&a, ns_rr_rdata(rr), 4);
        if (a != answer) sb_fail("a query was answered with another address");
        ++found;
    }
    if (found != 1) sb_fail("an answer without its one A record");
}

static void check_addrinfo(int status, const struct addrinfo* got, uint32_t answer) {
    if (status != 0) {
        fprintf(stderr, "FAILED: getaddrinfo: %s\n", gai_strerror(status));
        _Exit(1);
    }
    if (got == NULL || got->ai_next != NULL || got->ai_family != AF_INET ||
        ((const struct sockaddr_in*)got->ai_addr)->sin_addr.s_addr != answer)
        sb_fail("getaddrinfo answered another address");
}

static void* run(void* arg) {
    struct worker* w = (struct worker*)arg;
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    struct __res_state state;
    memset(&state, 0, sizeof state);
    if (!w->gai) {
        if (res_ninit(&state) != 0) sb_fail("res_ninit");
        if (w->tcp) state.options |= RES_USEVC;
    }
    unsigned char reply[1500];
    char name[64];
    do {
        dq_fresh_name(name, sizeof name);
        const uint64_t begin = sb_now();
        if (w->gai) {
            struct addrinfo hints, *got = NULL;
            memset(&hints, 0, sizeof hints);
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            const int status = getaddrinfo(name, NULL, &hints, &got);
            const uint64_t done = sb_now();
            check_addrinfo(status, got, w->answer);
            freeaddrinfo(got);
            dq_record(w->window, &w->samples, begin, done);
        } else {
            const int length = res_nquery(&state, name, ns_c_in, ns_t_a, reply, sizeof reply);
            const uint64_t done = sb_now();
            check_reply(reply, length, w->answer);
            dq_record(w->window, &w->samples, begin, done);
        }
    } while (dq_going(w->window));
    if (!w->gai) res_nclose(&state);
    return NULL;
}

int main(int argc, char** argv) {
    const struct sb_options o = sb_start(argc, argv);
    const struct dq_point p = dq_point_of(&o);
    const int gai = strcmp(o.engine, "getaddrinfo") == 0;
    if (!gai && strcmp(o.engine, "res_nquery") != 0) {
        fprintf(stderr, "--engine res_nquery|getaddrinfo is required\n");
        return 2;
    }
    if (gai && p.tcp) return 3; /* getaddrinfo has no TCP of its own */
    struct dq_window window;
    struct worker* workers = (struct worker*)calloc((size_t)p.in_flight, sizeof *workers);
    if (workers == NULL) sb_fail("no memory");
    dq_window_begin(&window, &o);
    for (int i = 0; i < p.in_flight; ++i) {
        workers[i].gai = gai;
        workers[i].tcp = p.tcp;
        workers[i].answer = dq_answer();
        workers[i].window = &window;
        if (pthread_create(&workers[i].thread, NULL, run, &workers[i]) != 0) sb_fail("no query thread");
    }
    dq_window_watch(&window);
    struct dq_samples all = {NULL, 0, 0};
    for (int i = 0; i < p.in_flight; ++i) {
        pthread_join(workers[i].thread, NULL);
        for (size_t k = 0; k < workers[i].samples.count; ++k) dq_add(&all, workers[i].samples.ns[k]);
        free(workers[i].samples.ns);
    }
    dq_report(&o, &p, &window, &all, "glibc", o.engine, p.in_flight > 1 ? "64 threads" : "-");
    free(all.ns);
    free(workers);
    return 0;
}
