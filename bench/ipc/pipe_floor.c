/* The floor of the pipe benchmark: a plain socketpair(AF_UNIX, SOCK_STREAM) between two processes with
 * blocking calls, no loop. The parent is the client and the forked child the server, as in ipc_pipe_tavrin:
 * ping-pong (64 B written, the echo read back whole and checked) or one-way 64 KiB writes that the server
 * reads and checks against the stream's pattern. Output as ipc_pipe_tavrin's (both ends' lines).
 *
 *   ipc_pipe_floor --point pingpong|oneway [--seconds S] [--warmup S] */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc_pattern.h"

/* Measures a Unix stream socket pair between a parent that drives and a forked child that serves.
   drive writes blocks of the pattern, in ping-pong mode waits for each echo, and keeps the
   window's counts and latencies; serve echoes or checks what it reads. Each side counts the stream
   offset from zero by itself, so the blocks need no framing. The end of the stream is the stop
   signal: main closes its end after drive, then waits for the child and takes its exit status into
   account. */
#define PING_SIZE 64u
/* Equal to IPC_PATTERN_MAX, the largest size that ipc_fill and ipc_matches accept. */
#define ONE_WAY_SIZE (64u * 1024u)
/* About 4.2 million samples, 32 MiB at 8 bytes each. Round trips beyond that still count as
   messages but add no latency. */
#define MAX_SAMPLES (1u << 22)

static void fail(const char* what) {
    fprintf(stderr, "FAILED: %s: %s\n", what, strerror(errno));
    _exit(1);
}

static unsigned long long cpu_us(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (unsigned long long)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000u +
           (unsigned long long)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

static void write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        /* A write may take only part of the data, so the loop goes on from where it stopped. */
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write");
        data += n;
        size -= (size_t)n;
    }
}

/* 0 at the end of the stream. */
static size_t read_some(int fd, unsigned char* data, size_t size) {
    for (;;) {
        const ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read");
        return (size_t)n;
    }
}

static int serve(int fd, int pingpong) {
    static unsigned char buffer[ONE_WAY_SIZE];
    const unsigned long long start = cpu_us();
    unsigned long long bytes = 0;
    for (;;) {
        /* A read can end anywhere inside a block, which is why the check goes by offset. At offset
           65536 the first byte must be 25, since 65536 = 261 * 251 + 25. */
        const size_t n = read_some(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (pingpong) {
            write_all(fd, buffer, n);
        } else if (!ipc_matches(buffer, n, bytes)) {
            fprintf(stderr, "FAILED: a wrong byte in the stream\n");
            return 1;
        }
        bytes += n;
    }
    printf("served bytes=%llu cpu_us=%llu\n", bytes, cpu_us() - start);
    /* main leaves the child through _exit, which doesn't flush stdio; without this the line could
       be lost. */
    fflush(stdout);
    return 0;
}

static int compare(const void* a, const void* b) {
    const uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
    /* The difference of two 64-bit values may not fit in an int, so the order comes from
       comparisons. */
    return x < y ? -1 : x > y;
}

static int drive(int fd, int pingpong, double warmup, double seconds) {
    static unsigned char buffer[ONE_WAY_SIZE];
    uint64_t* samples = malloc(sizeof(uint64_t) * MAX_SAMPLES);
    if (samples == NULL) fail("malloc");
    size_t count = 0;
    unsigned long long messages = 0, bytes = 0, window_messages = 0, window_bytes = 0;
    const unsigned long long cpu_start = cpu_us();
    const uint64_t start = ipc_now_ns();
    const uint64_t from = start + (uint64_t)(warmup * 1e9);
    const uint64_t until = from + (uint64_t)(seconds * 1e9);
    const size_t size = pingpong ? PING_SIZE : ONE_WAY_SIZE;
    for (;;) {
        /* Taken before the fill, so a latency sample covers filling, the round trip and the check. */
        const uint64_t sent_at = ipc_now_ns();
        ipc_fill(buffer, size, bytes);
        write_all(fd, buffer, size);
        if (pingpong) {
            size_t got = 0;
            while (got < size) {
                const size_t n = read_some(fd, buffer + got, size - got);
                if (n == 0) {
                    fprintf(stderr, "FAILED: the server ended the stream\n");
                    return 1;
                }
                got += n;
            }
            if (!ipc_matches(buffer, size, bytes)) {
                fprintf(stderr, "FAILED: a wrong byte in the echo\n");
                return 1;
            }
        }
        const uint64_t now = ipc_now_ns();
        bytes += size;
        ++messages;
        /* A message belongs to the window by the time it finished. In one-way mode that is when
           the write returned, not when the server read the data. */
        if (now >= from && now < until) {
            if (pingpong && count < MAX_SAMPLES) samples[count++] = now - sent_at;
            window_bytes += size;
            ++window_messages;
        }
        if (now >= until) break;
    }
    qsort(samples, count, sizeof *samples, compare);
    /* The index is rounded down: 101 samples give index 50 for p50 and 99 for p99. One-way runs
       take no samples and print 0. */
    const double p50 = count ? (double)samples[(size_t)(0.50 * (double)(count - 1))] / 1000.0 : 0.0;
    const double p99 = count ? (double)samples[(size_t)(0.99 * (double)(count - 1))] / 1000.0 : 0.0;
    printf("result messages=%llu bytes=%llu seconds=%.6f p50_us=%.3f p99_us=%.3f\n", window_messages,
           window_bytes, seconds, p50, p99);
    printf("total messages=%llu bytes=%llu cpu_us=%llu\n", messages, bytes, cpu_us() - cpu_start);
    fflush(stdout);
    free(samples);
    return 0;
}

int main(int argc, char** argv) {
    const char* point = NULL;
    double seconds = 5.0, warmup = 1.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--point") == 0)
            point = argv[i + 1];
        else if (strcmp(argv[i], "--seconds") == 0)
            seconds = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--warmup") == 0)
            warmup = atof(argv[i + 1]);
    }
    if (point == NULL || (strcmp(point, "pingpong") != 0 && strcmp(point, "oneway") != 0) || seconds <= 0 ||
        warmup < 0) {
        fprintf(stderr, "usage: %s --point pingpong|oneway [--seconds S] [--warmup S]\n", argv[0]);
        return 2;
    }
    const int pingpong = strcmp(point, "pingpong") == 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    /* Output still buffered at the fork would be copied into the child and could be printed twice. */
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        /* While the child held its own copy of the parent's end, it would never see the stream
           end, and waitpid would block forever. */
        close(pair[0]);
        _exit(serve(pair[1], pingpong));
    }
    close(pair[1]);
    int status = drive(pair[0], pingpong, warmup, seconds);
    close(pair[0]); /* the server's end of the stream */
    int child_status = 0;
    if (waitpid(child, &child_status, 0) != child) fail("waitpid");
    /* A child that was killed by a signal or found a wrong byte fails the whole run, even if drive
       succeeded. */
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
    return status;
}
