#!/usr/bin/env python3
"""Scripted HTTP peer on 127.0.0.1 for the HTTP socket's tests.

Prints "PORT <n>" first, then "SEEN <client port> <method> <target> <header>|<header>..." for every request it reads.
The path picks the raw reply; CONNECT relays the connection to its target after a reply that carries 5 early
bytes in the same segment.
"""
import http.server
import socket
import sys
import threading
import time

MIB = 1024 * 1024

REPLIES = {
    "/len": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "/chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n",
    "/204": b"HTTP/1.1 204 No Content\r\n\r\n",
    "/continue": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "/pieces": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
    "/big-head": b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (65 * 1024) + b"\r\n\r\n",
    "/many": b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(101)) + b"\r\n",
    "/badstatus": b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
    "/cl-neg": b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
    "/cl-huge": b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
    "/cl-two": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    "/te-cl": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "/chunk20": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"1" * 20 + b"\r\n",
    "/body-over": b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (MIB + 1) + b"b" * (MIB + 1),
    "/folded": b"HTTP/1.1 200 OK\r\nX-A: 1\r\n continued\r\nContent-Length: 0\r\n\r\n",
}
CLOSING = {
    "/close": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
    "/cut-head": b"HTTP/1.1 200 OK\r\nContent-",
}
SLOW = {"/slow": REPLIES["/chunked"]}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def seen(self):
        headers = "|".join("%s: %s" % (k, v) for k, v in self.headers.items())
        print("SEEN %d %s %s %s" % (self.client_address[1], self.command, self.path, headers), flush=True)

    def body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def reply(self):
        self.seen()
        self.body()
        path = self.path.split("?")[0]
        if path in CLOSING:
            self.wfile.write(CLOSING[path])
            self.wfile.flush()
            self.close_connection = True
        elif path in SLOW:
            for i in range(len(SLOW[path])):
                self.wfile.write(SLOW[path][i:i + 1])
                self.wfile.flush()
                time.sleep(0.001)
        elif self.command == "HEAD":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")
        else:
            self.wfile.write(REPLIES.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
        self.wfile.flush()

    do_GET = do_POST = do_HEAD = reply

    def do_CONNECT(self):
        self.seen()
        host, port = self.path.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)), timeout=30)
        self.connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\nEARLY")
        self.close_connection = True

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join(30)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that drops its connection is part of the tests


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    timer = threading.Timer(float(sys.argv[1]) if len(sys.argv) > 1 else 120.0, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
