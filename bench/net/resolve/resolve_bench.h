#ifndef TAVRIN_BENCH_RESOLVE_H
#define TAVRIN_BENCH_RESOLVE_H

/* The points of the resolver benchmark and the rows each prints; the rest is ../common/single_bench.h.
 *
 *   resolve_<who> --point zone|joined|negative [--seconds S] [--warmup S] [--engine port|apc]
 *
 * zone:     one look-up of "localhost" in flight, the next one started by the completion of the last;
 * joined:   rounds of RB_WAITERS look-ups of one name started at once, each round ended by its last
 * completion; negative: as zone, for a name the framework's negative cache holds (the framework only). */

#include "../common/single_bench.h"

enum { RB_ZONE, RB_JOINED, RB_NEGATIVE };
enum { RB_WAITERS = 1000 };

/* The point of the command line; exits 2 on an unknown one. */
static inline int rb_point(const struct sb_options* o) {
    if (strcmp(o->point, "zone") == 0) return RB_ZONE;
    if (strcmp(o->point, "joined") == 0) return RB_JOINED;
    if (strcmp(o->point, "negative") == 0) return RB_NEGATIVE;
    fprintf(stderr, "unknown point %s (zone, joined, negative)\n", o->point);
    exit(2);
}

/* The rows of a finished window. The framework's rates name "best" (the better of asio and libuv) as their
 * reference; its zone hits carry the goal. */
static inline void rb_report(const struct sb_options* o, const struct sb_window* w, const char* contender,
                             const char* note) {
    const double rate = sb_rate(w);
    const int framework = strcmp(contender, "tavrin") == 0;
    const char* best = framework ? "best" : "-";
    switch (rb_point(o)) {
        case RB_ZONE:
            sb_row("resolve", "localhost", contender, o->engine, "lookups/s", "higher", rate, best,
                   framework ? ">= 1.00" : "reported", note);
            sb_row("resolve", "localhost per look-up", contender, o->engine, "us", "lower", 1e6 / rate, best,
                   "reported", note);
            break;
        case RB_JOINED:
            sb_row("resolve", "1000 waiters on one name", contender, o->engine, "completions/s", "higher",
                   rate, best, "reported", note);
            break;
        default:
            sb_row("resolve", "negative-cache hit", contender, o->engine, "lookups/s", "higher", rate, "-",
                   "reported", note);
            sb_row("resolve", "negative-cache hit per look-up", contender, o->engine, "us", "lower",
                   1e6 / rate, "-", "reported", note);
            break;
    }
}

#endif
