/* The echo servers' shared part: see net_server.h. */
#define _GNU_SOURCE
#include "net_server.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

/* Gives echo servers their option parsing, byte counting, block reuse and measurement marks.
   nb_start has to run before any thread is created, so that the threads inherit the blocked
   signals which nb_wait later collects with sigwait. I/O threads add to their slots through
   nb_count, while nb_ready and nb_wait take snapshots of the sums. nb_report turns the two marks
   into window figures. */
#define NB_SLOTS 256

/* One line per I/O thread, so that threads never share the counter they write. */
struct nb_slot {
    _Atomic uint64_t bytes;
    /* Fills the slot to 64 bytes: 8 for the counter and 56 of padding. */
    char pad[64 - sizeof(uint64_t)];
};

static struct nb_slot g_slots[NB_SLOTS] __attribute__((aligned(64)));
static _Atomic unsigned g_next_slot;
/* -1 means that this thread has not taken a slot yet. */
static _Thread_local int t_slot = -1;

struct nb_mark {
    uint64_t bytes;
    int64_t cpu_us;
    int64_t rss_kb;
};
static struct nb_mark g_ready, g_marks[2];
static int g_mark_count;

void nb_die(const char* what) {
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    exit(1);
}

static sigset_t nb_signals(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

struct nb_options nb_start(int argc, char** argv) {
    sigset_t set = nb_signals();
    /* sigwait needs these signals blocked in every thread; otherwise one could be delivered to an
       I/O thread and end the process. */
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    struct nb_options options = {1, "-"};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            options.threads = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
            options.engine = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--threads N] [--engine port|apc]\n", argv[0]);
            exit(2);
        }
    }
    /* 1024 connections need more than 1024 descriptors. */
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return options;
}

void nb_count(uint64_t bytes) {
    /* Slots are handed out on first use and wrap: a 257th thread shares slot 0, and the atomic add
       keeps the sum right. */
    if (t_slot < 0) t_slot = (int)(atomic_fetch_add(&g_next_slot, 1) % NB_SLOTS);
    atomic_fetch_add_explicit(&g_slots[t_slot].bytes, bytes, memory_order_relaxed);
}

/* Threads may go on counting during the sum, so it is a close snapshot rather than an exact
   instant. */
static uint64_t nb_bytes(void) {
    uint64_t sum = 0;
    for (int i = 0; i < NB_SLOTS; ++i) sum += atomic_load_explicit(&g_slots[i].bytes, memory_order_relaxed);
    return sum;
}

static int64_t nb_rss_kb(void) {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == NULL) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    /* statm counts pages: with 4096-byte pages, 2560 resident pages give 10240 kB. */
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static struct nb_mark nb_now(void) {
    struct nb_mark mark;
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    mark.cpu_us = (int64_t)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
                  usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    mark.bytes = nb_bytes();
    mark.rss_kb = nb_rss_kb();
    return mark;
}

/* A free block's own first bytes hold the link, so the list needs no extra memory. */
struct nb_free_block {
    struct nb_free_block* next;
};
static _Thread_local struct nb_free_block* t_free_blocks;

/* The list is per thread and needs no lock. A reused block keeps old contents, and an empty list
   falls back to malloc, whose NULL is passed on. */
char* nb_block_get(void) {
    struct nb_free_block* block = t_free_blocks;
    if (block == NULL) return malloc(NB_BLOCK);
    t_free_blocks = block->next;
    return (char*)block;
}

void nb_block_put(char* data) {
    struct nb_free_block* block = (struct nb_free_block*)data;
    block->next = t_free_blocks;
    t_free_blocks = block;
}

/* Frees only the calling thread's list, so each thread that uses blocks has to call it itself. */
void nb_blocks_free(void) {
    while (t_free_blocks != NULL) free(nb_block_get());
}

void nb_ready(uint16_t port) {
    g_ready = nb_now();
    printf("ready %u\n", (unsigned)port);
    fflush(stdout);
}

void nb_wait(void) {
    sigset_t set = nb_signals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        /* SIGTERM or SIGINT ends the wait; SIGUSR1 only takes a mark, and any after the second is
           ignored. */
        if (signal != SIGUSR1) return;
        if (g_mark_count < 2) g_marks[g_mark_count++] = nb_now();
    }
}

void nb_report(void) {
    /* Without both marks the window figures are printed as 0. Memory is the growth from nb_ready
       to the second mark. */
    const int whole = g_mark_count == 2;
    printf("served bytes=%llu window_bytes=%llu cpu_us=%lld rss_kb=%lld\n", (unsigned long long)nb_bytes(),
           whole ? (unsigned long long)(g_marks[1].bytes - g_marks[0].bytes) : 0ULL,
           whole ? (long long)(g_marks[1].cpu_us - g_marks[0].cpu_us) : 0LL,
           whole ? (long long)(g_marks[1].rss_kb - g_ready.rss_kb) : 0LL);
    fflush(stdout);
}
