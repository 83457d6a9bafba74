/* The libuv 1.44 TCP echo server as in its echo-server example: uv_read_start with a buffer from the alloc
 * callback, uv_write of what came, TCP_NODELAY on every connection. One loop per I/O thread, each with its
 * own listener on one port (SO_REUSEPORT, set on the socket before uv_tcp_open: 1.44 has no flag for it). The
 * headline shape has one thread.
 *
 * Measured calls: uv_listen / uv_accept, uv_read_start (its alloc callback takes blocks from a free list),
 * uv_write. Builds alone from bench/net: gcc -std=gnu11 -O2 tcp_echo/tcp_echo_libuv.c common/net_server.c -o
 * tcp_echo_libuv -luv -pthread */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include "../common/net_server.h"

struct reply {
    uv_write_t req;
    char* data;
};

struct loop {
    pthread_t thread;
    uv_loop_t uv;
    uv_tcp_t listener;
    uv_async_t stop;
};

static uint16_t g_port;

static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
    (void)handle;
    (void)suggested;
    buf->base = nb_block_get();
    buf->len = buf->base != NULL ? NB_BLOCK : 0;
}

static void on_closed(uv_handle_t* handle) { free(handle); }

static void on_written(uv_write_t* req, int status) {
    (void)status;
    struct reply* reply = (struct reply*)req;
    nb_block_put(reply->data);
    free(reply);
}

static void on_read(uv_stream_t* client, ssize_t n, const uv_buf_t* buf) {
    if (n > 0) {
        nb_count((uint64_t)n);
        struct reply* reply = malloc(sizeof *reply);
        reply->data = buf->base;
        const uv_buf_t out = uv_buf_init(buf->base, (unsigned)n);
        if (uv_write(&reply->req, client, &out, 1, on_written) != 0) on_written(&reply->req, -1);
        return;
    }
    if (buf->base != NULL) nb_block_put(buf->base);
    if (n < 0) uv_close((uv_handle_t*)client, on_closed);
}

static void on_connection(uv_stream_t* listener, int status) {
    if (status < 0) return;
    uv_tcp_t* client = calloc(1, sizeof *client);
    uv_tcp_init(listener->loop, client);
    if (uv_accept(listener, (uv_stream_t*)client) != 0) {
        uv_close((uv_handle_t*)client, on_closed);
        return;
    }
    uv_tcp_nodelay(client, 1);
    uv_read_start((uv_stream_t*)client, on_alloc, on_read);
}

static void close_any(uv_handle_t* handle, void* arg) {
    (void)arg;
    if (uv_is_closing(handle)) return;
    /* The connections were malloc'ed; the listener and the stop handle live in struct loop. */
    uv_close(handle, handle->type == UV_TCP && handle->data == NULL ? on_closed : NULL);
}

static void on_stop(uv_async_t* stop) { uv_walk(stop->loop, close_any, NULL); }

static void* run(void* arg) {
    struct loop* l = arg;
    uv_run(&l->uv, UV_RUN_DEFAULT);
    nb_blocks_free();
    return NULL;
}

static void start(struct loop* l) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(g_port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, (struct sockaddr*)&addr, length) != 0 ||
        getsockname(fd, (struct sockaddr*)&addr, &length) != 0)
        nb_die("bind");
    g_port = ntohs(addr.sin_port);
    uv_loop_init(&l->uv);
    uv_tcp_init(&l->uv, &l->listener);
    l->listener.data = l;
    uv_tcp_open(&l->listener, fd);
    if (uv_listen((uv_stream_t*)&l->listener, SOMAXCONN, on_connection) != 0) nb_die("uv_listen");
    uv_async_init(&l->uv, &l->stop, on_stop);
    l->stop.data = l;
    pthread_create(&l->thread, NULL, run, l);
}

int main(int argc, char** argv) {
    const struct nb_options options = nb_start(argc, argv);
    struct loop* loops = calloc((size_t)options.threads, sizeof *loops);
    for (int t = 0; t < options.threads; ++t) start(&loops[t]);
    nb_ready(g_port);
    nb_wait();
    for (int t = 0; t < options.threads; ++t) uv_async_send(&loops[t].stop);
    for (int t = 0; t < options.threads; ++t) {
        pthread_join(loops[t].thread, NULL);
        uv_loop_close(&loops[t].uv);
    }
    nb_report();
    free(loops);
    return 0;
}
