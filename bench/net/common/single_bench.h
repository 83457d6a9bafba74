#ifndef TAVRIN_BENCH_NET_SINGLE_H
#define TAVRIN_BENCH_NET_SINGLE_H

/* What every single-process benchmark of bench/net shares (the resolver, the TCP connects): its command line,
 * the clock, the window and the row it prints (the row format of bench/README.md). No load generator: each
 * process runs one point for its own window, checks its own counts and prints its rows.
 *
 *   <program> --point P [--seconds S] [--warmup S] [--engine port|apc]
 *
 * Header-only plain C, so that the libuv peers build with it as the others do. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct sb_options {
    const char* point;
    double seconds;     /* the measured window */
    double warmup;      /* before it */
    const char* engine; /* "port" or "apc" for the framework, "-" for the peers */
};

/* Exits 1 with the message: a wrong count fails the run. From any thread: no exit handler runs under the
 * loop threads still going. */
static inline void sb_fail(const char* what) {
    fprintf(stderr, "FAILED: %s\n", what);
    _Exit(1);
}

static inline uint64_t sb_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Parses the command line; exits 2 on a bad one. */
static inline struct sb_options sb_start(int argc, char** argv) {
    struct sb_options o = {NULL, 3.0, 0.5, "-"};
    int bad = 0;
    for (int i = 1; i < argc && !bad; i += 2) {
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (v == NULL) {
            bad = 1;
        } else if (strcmp(argv[i], "--point") == 0) {
            o.point = v;
        } else if (strcmp(argv[i], "--seconds") == 0) {
            o.seconds = atof(v);
        } else if (strcmp(argv[i], "--warmup") == 0) {
            o.warmup = atof(v);
        } else if (strcmp(argv[i], "--engine") == 0) {
            o.engine = v;
        } else {
            bad = 1;
        }
    }
    if (bad || o.point == NULL || o.seconds <= 0 || o.warmup < 0) {
        fprintf(stderr, "usage: %s --point P [--seconds S] [--warmup S] [--engine port|apc]\n", argv[0]);
        exit(2);
    }
    return o;
}

/* The window: warm-up, then the measured part. sb_tick is called with the completions as they come; it
 * answers 0 while the run goes on, 1 once the window has ended (start nothing more then). */
struct sb_window {
    uint64_t begin, start, end; /* ns: warm-up begun, window started, window ended (0: not yet) */
    uint64_t done, counted;     /* completions in all, and those inside the window */
    uint64_t start_done;
    double warmup, seconds;
};

static inline void sb_window_begin(struct sb_window* w, const struct sb_options* o) {
    memset(w, 0, sizeof *w);
    w->warmup = o->warmup;
    w->seconds = o->seconds;
    w->begin = sb_now();
}

static inline int sb_tick(struct sb_window* w, uint64_t completions) {
    w->done += completions;
    if (w->end != 0) return 1;
    const uint64_t now = sb_now();
    if (w->start == 0) {
        if (now - w->begin >= (uint64_t)(w->warmup * 1e9)) {
            w->start = now;
            w->start_done = w->done;
        }
        return 0;
    }
    if (now - w->start < (uint64_t)(w->seconds * 1e9)) return 0;
    w->end = now;
    w->counted = w->done - w->start_done;
    return 1;
}

/* Completions per second of a finished window. */
static inline double sb_rate(const struct sb_window* w) {
    if (w->end == 0 || w->counted == 0) sb_fail("no completion inside the window");
    return (double)w->counted * 1e9 / (double)(w->end - w->start);
}

static inline void sb_row(const char* scenario, const char* point, const char* contender, const char* engine,
                          const char* unit, const char* better, double value, const char* reference,
                          const char* target, const char* note) {
    printf("row\t%s\t%s\t%s\t%s\t%s\t%s\t%.6g\t%s\t%s\t%s\n", scenario, point, contender, engine, unit,
           better, value, reference, target, note);
    fflush(stdout);
}

#endif
