#ifndef TAVRIN_BENCH_NET_SERVER_H
#define TAVRIN_BENCH_NET_SERVER_H

/* What every echo server of bench/net shares with the driver (bench/net/run): the command line, the count of
 * echoed bytes, the marks of the measured window and the line the driver reads at the end.
 *
 *   server [--threads N] [--engine E]  prints "ready <port>" once it serves on 127.0.0.1:<port>;
 *   SIGUSR1 (from the load generator)  marks the start, then the end of the measured window;
 *   SIGTERM                            stops it; it prints "served bytes=.. window_bytes=.. cpu_us=..
 * rss_kb=..".
 *
 * Plain C, so that the plain epoll server and the libuv one build with one gcc call. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nb_options {
    int threads;        /* --threads N: I/O threads; 1 when not given (the headline shape) */
    const char* engine; /* --engine port|apc: the framework's engine; "-" for the peers */
};

/* First thing in main, before any thread starts: the signals above are taken by nb_wait alone. Parses the
 * command line (exits 2 on a bad one) and raises RLIMIT_NOFILE to its hard limit. */
struct nb_options nb_start(int argc, char** argv);

/* On an I/O thread: bytes read that are being echoed. */
void nb_count(uint64_t bytes);

/* Tells the driver the port; the resident size now is the baseline of rss_kb. */
void nb_ready(uint16_t port);

/* Waits for the window's marks and returns at the stop signal. */
void nb_wait(void);

/* After the server stopped serving: the line the driver reads. */
void nb_report(void);

/* Blocks of NB_BLOCK bytes from a free list of the calling thread, for loops that hand a new buffer to every
 * read (libuv): taking one from malloc each time would measure the C library's heap trimming and the page
 * faults after it. A block goes back on the thread that took it. */
#define NB_BLOCK 65536
char* nb_block_get(void);
void nb_block_put(char* block);
/* At the end of such a thread: frees its free list. */
void nb_blocks_free(void);

/* Exits 1 with the message and errno's text. */
void nb_die(const char* what);

#ifdef __cplusplus
}
#endif

#endif
