#!/usr/bin/env python3
"""Scripted FTP control-connection peer on 127.0.0.1 for the FTP socket's tests.

Prints "PORT <n>", then "LINE <repr of the raw line>" for every line it reads. Each connection is greeted with a
preliminary and a final reply; the command picks the answer.
"""
import socket
import sys
import threading

ANSWERS = {
    b"PASV": b"227 Entering Passive Mode (127,0,0,1,4,1)\r\n",
    b"LONG": b"200 " + b"x" * 5000 + b"\r\n",
    b"WORD": b"2x0 not a number\r\n",
    b"HUGE": b"211-start\r\n" + b" line\r\n" * 10000 + b"211 end\r\n",
}


def serve(conn):
    conn.sendall(b"120 Wait a moment\r\n")
    conn.sendall(b"220-Scripted\r\n220 peer ready\r\n")
    data = b""
    with conn:
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
            while b"\r\n" in data:
                line, data = data.split(b"\r\n", 1)
                print("LINE %r" % (line + b"\r\n"), flush=True)
                word = line.split(b" ")[0]
                try:
                    conn.sendall(ANSWERS.get(word, b"200 ok\r\n"))
                except OSError:
                    return


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(float(sys.argv[1]) if len(sys.argv) > 1 else 120.0)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
