#!/usr/bin/env python3
"""Scripted peers of the HTTP proxy tests, on loopback.

  http_proxy_peer.py echo                 origin: writes "hello\n" on accept, then echoes
  http_proxy_peer.py proxy STEP...        an HTTP proxy answering each request on a connection with the next
                                          step (the last one repeats)

Steps: pass (tunnel a CONNECT or relay a request to its origin), digest (pass with a valid Digest answer for
the user and password in TEST_PROXY_ACCOUNT, else a 407 with the Digest challenge below), raw:TEXT (send TEXT,
with \\r \\n escapes), cut:TEXT (the same, then close), 407:CHALLENGE (a 407 with that Proxy-Authenticate), big (an oversize head), close.
Prints "port N" when listening, then per request "req <request line>", "hdr <name>: <value>" and "end".
"""
import hashlib
import os
import re
import socket
import sys
import threading

CHALLENGE = 'Digest realm="r, 1", nonce="n", qop="auth-int,auth", algorithm=MD5-sess, opaque="o"'
lock = threading.Lock()


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (dst,):
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def params_of(text):
    out = {}
    for m in re.finditer(r'([A-Za-z-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]+))', text):
        value = m.group(2) if m.group(2) is not None else m.group(3)
        out[m.group(1).lower()] = re.sub(r"\\(.)", r"\1", value)
    return out


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def digest_ok(method, headers):
    answer = headers.get("proxy-authorization", "")
    if not answer.startswith("Digest "):
        return False
    p = params_of(answer[7:])
    user, _, password = os.environ.get("TEST_PROXY_ACCOUNT", "").partition(":")
    if p.get("username") != user or p.get("realm") != "r, 1" or p.get("nonce") != "n" or p.get("opaque") != "o":
        return False
    if p.get("qop") != "auth" or p.get("nc") != "00000001" or p.get("algorithm") != "MD5-sess":
        return False
    ha1 = md5(md5(f"{user}:r, 1:{password}") + ":n:" + p.get("cnonce", ""))
    ha2 = md5(f"{method}:{p.get('uri')}")
    return p.get("response") == md5(f"{ha1}:n:00000001:{p.get('cnonce')}:auth:{ha2}")


def serve(conn, steps):
    buf = b""
    index = 0
    try:
        while True:
            head, buf = read_head(conn, buf)
            if head is None:
                return
            lines = head.split("\r\n")
            say("req " + lines[0])
            headers = {}
            for line in lines[1:]:
                say("hdr " + line)
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            say("end")
            length = int(headers.get("content-length", "0") or 0)
            while len(buf) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
            buf = buf[length:]
            step = steps[min(index, len(steps) - 1)]
            index += 1
            method, target = lines[0].split(" ")[0:2]
            if step == "digest":
                step = "pass" if digest_ok(method, headers) else "407:" + CHALLENGE
            if step == "close":
                return
            if step == "big":
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
                return
            if step.startswith("raw:") or step.startswith("cut:"):
                text = step[4:].replace("\\r", "\r").replace("\\n", "\n")
                conn.sendall(text.encode("latin-1"))
                if step.startswith("cut:"):
                    return
                continue
            if step.startswith("407:"):
                body = b"deny\n"
                conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + step[4:] +
                              "\r\nContent-Length: %d\r\n\r\n" % len(body)).encode("latin-1") + body)
                continue
            # pass
            if method == "CONNECT":
                host, _, port = target.rpartition(":")
                origin = socket.create_connection((host.strip("[]"), int(port)))
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if buf:
                    origin.sendall(buf)
                threading.Thread(target=pipe, args=(origin, conn), daemon=True).start()
                pipe(conn, origin)
                return
            m = re.match(r"http://([^/]+)(/.*)?$", target)
            hostport, path = m.group(1), m.group(2) or "/"
            host, _, port = hostport.rpartition(":") if hostport.rfind(":") > hostport.rfind("]") else (hostport, "", "80")
            origin = socket.create_connection((host.strip("[]"), int(port)))
            out = [f"{method} {path} HTTP/1.1"]
            out += [line for line in lines[1:] if not line.lower().startswith("proxy-")]
            out += ["Connection: close"]
            origin.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
            pipe(origin, conn)
            return
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    say("port %d" % server.getsockname()[1])
    return server


def echo(conn):
    try:
        conn.sendall(b"hello\n")
        pipe(conn, conn)
    finally:
        conn.close()


def main():
    kind = sys.argv[1]
    server = listen()
    while True:
        conn, _ = server.accept()
        if kind == "echo":
            threading.Thread(target=echo, args=(conn,), daemon=True).start()
        else:
            threading.Thread(target=serve, args=(conn, sys.argv[2:]), daemon=True).start()


if __name__ == "__main__":
    main()
