#!/usr/bin/python3
"""A scripted SOCKS proxy for the client's tests: listens on an ephemeral loopback port, prints
"port N", then takes one connection per script and plays its steps in order, printing "captured HEX" (every
byte the client sent) after each; "done" at the end. Scripts are separated by the argument "next".

Steps (one argument each):
  rN     read exactly N bytes (less when the client closes)
  wHEX   send the bytes at once
  sHEX   send the bytes one per segment
  bHEX   BIND: listen on loopback, print "listen P", then send HEX with the port P appended
  a      BIND: accept one connection on that listener, send the second reply with its address, relay both ways
  e      echo whatever comes until the client closes
  h      read until the client closes
  c      close now
"""
import socket
import struct
import sys
import threading
import time

LIMIT = 30.0


def main():
    family = socket.AF_INET6 if "--v6" in sys.argv else socket.AF_INET
    steps = [a for a in sys.argv[1:] if not a.startswith("--")]
    server = socket.socket(family, socket.SOCK_STREAM)
    server.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
    server.listen(4)
    server.settimeout(LIMIT)
    print("port", server.getsockname()[1], flush=True)
    scripts = [[]]
    for step in steps:
        if step == "next":
            scripts.append([])
        else:
            scripts[-1].append(step)
    for script in scripts:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            break
        print("captured", play(conn, script).hex(), flush=True)
    print("done", flush=True)


def play(conn, steps):
    conn.settimeout(LIMIT)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    captured = bytearray()
    listener = None
    try:
        for step in steps:
            kind, arg = step[0], step[1:]
            if kind == "r":
                want = int(arg)
                got = bytearray()
                while len(got) < want:
                    chunk = conn.recv(want - len(got))
                    if not chunk:
                        break
                    got += chunk
                captured += got
            elif kind == "w":
                conn.sendall(bytes.fromhex(arg))
            elif kind == "s":
                for byte in bytes.fromhex(arg):
                    conn.sendall(bytes([byte]))
                    time.sleep(0.002)
            elif kind == "b":
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                listener.settimeout(LIMIT)
                port = listener.getsockname()[1]
                print("listen", port, flush=True)
                conn.sendall(bytes.fromhex(arg) + struct.pack(">H", port))
            elif kind == "a":
                peer, address = listener.accept()
                head = bytes.fromhex(arg) if arg else b"\x05\x00\x00\x01"
                conn.sendall(head + socket.inet_aton(address[0]) + struct.pack(">H", address[1]))
                relay(conn, peer)
            elif kind == "e":
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    conn.sendall(chunk)
            elif kind == "h":
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    captured += chunk
            elif kind == "c":
                break
    except (OSError, socket.timeout):
        pass
    finally:
        conn.close()
        if listener is not None:
            listener.close()
    return captured


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                dst.sendall(chunk)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    other = threading.Thread(target=pump, args=(b, a), daemon=True)
    other.start()
    pump(a, b)
    other.join(LIMIT)
    b.close()


if __name__ == "__main__":
    main()
