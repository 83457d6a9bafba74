/* The libuv 1.44 UDP echo server as its documentation shows it: one loop run by one thread, uv_udp_recv_start
 * on one socket of 127.0.0.1, each datagram sent back to its source with uv_udp_send.
 *
 * Measured calls: uv_udp_recv_start (its alloc callback takes blocks from a free list), uv_udp_send.
 * Builds alone from bench/net:
 *   gcc -std=gnu11 -O2 udp_echo/udp_echo_libuv.c common/net_server.c -o udp_echo_libuv -luv -pthread */
#include <pthread.h>
#include <stdlib.h>
#include <uv.h>

#include "../common/net_server.h"

struct reply {
    uv_udp_send_t req;
    char* data;
};

static uv_loop_t g_loop;
static uv_udp_t g_socket;
static uv_async_t g_stop;

static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
    (void)handle;
    (void)suggested;
    buf->base = nb_block_get();
    buf->len = buf->base != NULL ? NB_BLOCK : 0;
}

static void on_sent(uv_udp_send_t* req, int status) {
    (void)status;
    struct reply* reply = (struct reply*)req;
    nb_block_put(reply->data);
    free(reply);
}

static void on_read(uv_udp_t* socket, ssize_t n, const uv_buf_t* buf, const struct sockaddr* from,
                    unsigned flags) {
    (void)flags;
    struct reply* reply = n > 0 && from != NULL ? malloc(sizeof *reply) : NULL;
    if (reply == NULL) {
        if (buf->base != NULL) nb_block_put(buf->base);
        return;
    }
    nb_count((uint64_t)n);
    reply->data = buf->base;
    const uv_buf_t out = uv_buf_init(buf->base, (unsigned)n);
    if (uv_udp_send(&reply->req, socket, &out, 1, from, on_sent) != 0) on_sent(&reply->req, -1);
}

static void on_stop(uv_async_t* handle) {
    (void)handle;
    uv_stop(&g_loop);
}

static void* run(void* unused) {
    (void)unused;
    uv_run(&g_loop, UV_RUN_DEFAULT);
    nb_blocks_free();
    return NULL;
}

int main(int argc, char** argv) {
    nb_start(argc, argv);
    uv_loop_init(&g_loop);
    uv_udp_init(&g_loop, &g_socket);
    struct sockaddr_in addr;
    uv_ip4_addr("127.0.0.1", 0, &addr);
    if (uv_udp_bind(&g_socket, (const struct sockaddr*)&addr, 0) != 0) nb_die("uv_udp_bind");
    int length = sizeof addr;
    uv_udp_getsockname(&g_socket, (struct sockaddr*)&addr, &length);
    uv_async_init(&g_loop, &g_stop, on_stop);
    uv_udp_recv_start(&g_socket, on_alloc, on_read);
    pthread_t thread;
    pthread_create(&thread, NULL, run, NULL);
    nb_ready(ntohs(addr.sin_port));
    nb_wait();
    uv_async_send(&g_stop);
    pthread_join(thread, NULL);
    nb_report();
    return 0;
}
