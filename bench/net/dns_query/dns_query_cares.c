/* c-ares beside the framework's resolver: one channel whose one server is set with
 * ares_set_servers_ports_csv, driven by epoll and ares_process_fd on one thread, ares_query IN A (no search
 * list), the next query of a slot started from the answer of the last. The TCP point sets ARES_FLAG_USEVC;
 * the connection stays open.
 *
 *   dns_query_cares --point udp1|udp64|tcp1 [--seconds S] [--warmup S] */
#define _GNU_SOURCE
#include <ares.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "dns_query_bench.h"

struct slot {
    struct loop* loop;
    uint64_t begin;
};

/* State of the one loop thread. While it runs, the main thread writes only the CPU fields of
   window, and it reads samples after the join, so no lock is needed. */
struct loop {
    ares_channel channel;
    int epoll;
    int active; /* slots with a query out */
    uint32_t answer;
    struct dq_window window;
    struct dq_samples samples;
    struct slot* slots;
    int in_flight;
};

static void on_answer(void* arg, int status, int timeouts, unsigned char* abuf, int alen);

static void issue(struct slot* s) {
    char name[64];
    dq_fresh_name(name, sizeof name);
    /* Taken after the name is built, to keep formatting out of the latency, and before ares_query,
       which may call on_answer before it returns. */
    s->begin = sb_now();
    ares_query(s->loop->channel, name, C_IN, T_A, on_answer, s);
}

static void on_answer(void* arg, int status, int timeouts, unsigned char* abuf, int alen) {
    struct slot* s = (struct slot*)arg;
    struct loop* l = s->loop;
    (void)timeouts;
    /* ares_destroy ends pending queries with this status; such a slot must not start another one. */
    if (status == ARES_EDESTRUCTION) return;
    const uint64_t done = sb_now();
    if (status != ARES_SUCCESS) {
        fprintf(stderr, "FAILED: a query ended with %s\n", ares_strerror(status));
        _Exit(1);
    }
    /* Room for four although one address is expected: with room for one, a reply carrying more
       would be cut to count 1 and pass the check below. */
    struct ares_addrttl got[4];
    int count = 4;
    if (ares_parse_a_reply(abuf, alen, NULL, got, &count) != ARES_SUCCESS || count != 1 ||
        got[0].ipaddr.s_addr != l->answer)
        sb_fail("a query was answered with another address");
    dq_record(&l->window, &l->samples, s->begin, done);
    /* Each slot either asks again or retires. With 64 in flight, the answers after the window's
       end take active from 64 to 0, which ends run. */
    if (dq_going(&l->window)) {
        issue(s);
    } else {
        --l->active;
    }
}

static void on_socket(void* data, ares_socket_t fd, int readable, int writable) {
    struct loop* l = (struct loop*)data;
    struct epoll_event e = {0};
    e.events = (readable ? EPOLLIN : 0) | (writable ? EPOLLOUT : 0);
    e.data.fd = fd;
    if (!readable && !writable) {
        epoll_ctl(l->epoll, EPOLL_CTL_DEL, fd, NULL);
    } else if (epoll_ctl(l->epoll, EPOLL_CTL_MOD, fd, &e) != 0 &&
               (errno != ENOENT || epoll_ctl(l->epoll, EPOLL_CTL_ADD, fd, &e) != 0)) {
        sb_fail("epoll_ctl of a c-ares socket");
    }
}

static void* run(void* arg) {
    struct loop* l = (struct loop*)arg;
    /* Timer slack belongs to the calling thread, so it is set here and not in main. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    /* Set before the first issue, because on_answer may already lower it during the loop below. */
    l->active = l->in_flight;
    for (int i = 0; i < l->in_flight; ++i) issue(&l->slots[i]);
    struct epoll_event events[16];
    while (l->active > 0) {
        struct timeval room = {1, 0}, wait;
        const struct timeval* t = ares_timeout(l->channel, &room, &wait);
        /* Rounded up to whole milliseconds: 250400 us waits 251 ms. Rounded down, a remainder
           under 1 ms would become 0 and the loop would spin until the timeout. The wait is at most
           the one second of room. */
        const int n = epoll_wait(l->epoll, events, 16, (int)(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000));
        if (n < 0 && errno != EINTR) sb_fail("epoll_wait");
        if (n <= 0) {
            /* No socket is ready; the call lets c-ares handle queries whose timeout has passed, by
               a retry or a final failure. */
            ares_process_fd(l->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            /* Errors and hang-ups are passed as readable, so that c-ares meets the failure when it
               reads the socket. */
            ares_process_fd(l->channel,
                            (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ? fd : ARES_SOCKET_BAD,
                            (events[i].events & EPOLLOUT) ? fd : ARES_SOCKET_BAD);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    const struct sb_options o = sb_start(argc, argv);
    const struct dq_point p = dq_point_of(&o);
    static struct loop l;
    l.answer = dq_answer();
    l.in_flight = p.in_flight;
    l.slots = (struct slot*)calloc((size_t)p.in_flight, sizeof *l.slots);
    l.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (l.slots == NULL || l.epoll < 0 || ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
        sb_fail("no c-ares");
    for (int i = 0; i < p.in_flight; ++i) l.slots[i].loop = &l;

    struct ares_options opts;
    memset(&opts, 0, sizeof opts);
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_STAYOPEN | (p.tcp ? ARES_FLAG_USEVC : 0);
    opts.timeout = 1000; /* ms, as the framework's first retry */
    opts.tries = 3;
    opts.sock_state_cb = on_socket;
    opts.sock_state_cb_data = &l;
    /* c-ares looks only at the option fields whose bit is in this mask; ARES_OPT_TIMEOUTMS also
       makes the timeout count in milliseconds. */
    if (ares_init_options(&l.channel, &opts,
                          ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB) !=
            ARES_SUCCESS ||
        ares_set_servers_ports_csv(l.channel, DQ_SERVER ":53") != ARES_SUCCESS)
        sb_fail("no c-ares channel");

    /* Fixed before the thread exists, since on_answer compares against its edges from the first
       answer on. */
    dq_window_begin(&l.window, &o);
    pthread_t thread;
    if (pthread_create(&thread, NULL, run, &l) != 0) sb_fail("no loop thread");
    dq_window_watch(&l.window);
    pthread_join(thread, NULL);
    dq_report(&o, &p, &l.window, &l.samples, "c-ares", "-", p.tcp ? "ARES_FLAG_USEVC" : "-");
    /* Destroyed before the epoll descriptor is closed: closing its sockets calls on_socket, which
       still uses l.epoll. */
    ares_destroy(l.channel);
    ares_library_cleanup();
    close(l.epoll);
    free(l.slots);
    free(l.samples.ns);
    return 0;
}
