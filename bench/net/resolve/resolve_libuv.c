/* The libuv 1.44 peer of the resolver benchmark: uv_getaddrinfo of "localhost" (IPv4, stream, no flags) on
 * the default loop, as in libuv's documentation. libuv runs getaddrinfo, which reads the hosts file through
 * glibc, on its thread pool and calls back on the loop.
 *   zone:   one look-up in flight, the next started by the completion of the last;
 *   joined: rounds of 1000 concurrent look-ups of the name (libuv has no joining: each is a getaddrinfo).
 * There is no negative point: glibc keeps no negative answers, and a failing name would go to DNS.
 * Builds alone from bench/net: gcc -std=gnu11 -O2 resolve/resolve_libuv.c -o resolve_libuv -luv */

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/prctl.h>
#include <uv.h>

#include "resolve_bench.h"

static struct sb_options options;
static int point;
static struct sb_window window;
static uv_getaddrinfo_t requests[RB_WAITERS];
static char pending[RB_WAITERS];
static uint64_t started, completed;
static int left;

static void resolved(uv_getaddrinfo_t* request, int status, struct addrinfo* found);

static void issue(int i) {
    static const struct addrinfo hints = {.ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
    pending[i] = 1;
    ++started;
    if (uv_getaddrinfo(uv_default_loop(), &requests[i], resolved, "localhost", NULL, &hints) != 0)
        sb_fail("uv_getaddrinfo refused a look-up");
}

static void round_of_waiters(void) {
    left = RB_WAITERS;
    for (int i = 0; i < RB_WAITERS; ++i) issue(i);
}

static void resolved(uv_getaddrinfo_t* request, int status, struct addrinfo* found) {
    const int i = (int)(request - requests);
    if (!pending[i]) sb_fail("a completion of a look-up that was not pending");
    pending[i] = 0;
    ++completed;
    if (status != 0 || found == NULL ||
        ((const struct sockaddr_in*)found->ai_addr)->sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        sb_fail("a look-up answered no or another address");
    uv_freeaddrinfo(found);
    if (point == RB_JOINED) {
        if (--left == 0 && sb_tick(&window, RB_WAITERS) == 0) round_of_waiters();
    } else if (sb_tick(&window, 1) == 0) {
        issue(0);
    }
}

int main(int argc, char** argv) {
    options = sb_start(argc, argv);
    point = rb_point(&options);
    if (point == RB_NEGATIVE) {
        fprintf(stderr, "unavailable: libuv has no negative cache\n");
        return 3;
    }
    prctl(PR_SET_TIMERSLACK, 1UL);
    sb_window_begin(&window, &options);
    if (point == RB_JOINED) {
        round_of_waiters();
    } else {
        issue(0);
    }
    uv_run(uv_default_loop(), UV_RUN_DEFAULT);
    if (started != completed) sb_fail("a look-up did not complete exactly once");
    rb_report(&options, &window, "libuv", "getaddrinfo");
    uv_loop_close(uv_default_loop());
    return 0;
}
