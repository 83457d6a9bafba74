#ifndef TAVRIN_BENCH_IPC_PATTERN_H
#define TAVRIN_BENCH_IPC_PATTERN_H

/* What both contenders of the pipe benchmark share: the clock and the stream's pattern. The byte at stream
 * offset o is o mod 251, so a lost, doubled or reordered block shows at once; filling and checking are one
 * memcpy or memcmp from a table. Plain C, header only. */

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#define IPC_PATTERN_PERIOD 251u
#define IPC_PATTERN_MAX (64u * 1024u)

static inline uint64_t ipc_now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static inline const unsigned char* ipc_pattern_at(uint64_t offset) {
    static unsigned char table[IPC_PATTERN_MAX + IPC_PATTERN_PERIOD];
    static int made = 0;
    if (!made) {
        for (size_t i = 0; i < sizeof table; ++i) table[i] = (unsigned char)(i % IPC_PATTERN_PERIOD);
        made = 1;
    }
    return table + offset % IPC_PATTERN_PERIOD;
}

/* size is at most IPC_PATTERN_MAX. */
static inline void ipc_fill(void* data, size_t size, uint64_t offset) {
    memcpy(data, ipc_pattern_at(offset), size);
}

static inline int ipc_matches(const void* data, size_t size, uint64_t offset) {
    return memcmp(data, ipc_pattern_at(offset), size) == 0;
}

#endif
