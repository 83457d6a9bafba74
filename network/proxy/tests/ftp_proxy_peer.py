#!/usr/bin/env python3
"""A scripted FTP proxy on loopback for the FTP proxy tests.

  ftp_proxy_peer.py REPLY...

The first reply is the greeting; each command then gets the next reply (\\r \\n escapes allowed), "200 ok" once
they run out. The reply "relay" instead opens the origin named by the command's argument (USER name@host:port,
or OPEN/SITE host:port), logs in there with the name and passes everything through both ways.
Prints "port N" when listening, then "cmd <line>" per command.
"""
import socket
import sys
import threading

lock = threading.Lock()


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def text(reply):
    reply = reply.replace("\\r", "\r").replace("\\n", "\n")
    return (reply if reply.endswith("\r\n") else reply + "\r\n").encode("latin-1")


def pipe(src, dst):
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


def read_reply(f):
    line = f.readline()
    if len(line) >= 4 and line[3:4] == b"-":
        code = line[:3]
        while True:
            more = f.readline()
            if not more or (more[:3] == code and more[3:4] == b" "):
                line += more
                break
            line += more
    return line


def relay(conn, command, argument):
    name, _, target = argument.rpartition("@") if command == "USER" else ("", "", argument)
    host, _, port = target.rpartition(":") if target.rfind(":") > target.rfind("]") else (target, "", "21")
    origin = socket.create_connection((host.strip("[]"), int(port)))
    f = origin.makefile("rb")
    read_reply(f)  # the origin's greeting
    if name:
        origin.sendall(("USER %s\r\n" % name).encode("latin-1"))
        conn.sendall(read_reply(f))
    else:
        conn.sendall(b"220 connected\r\n")
    threading.Thread(target=pipe, args=(origin, conn), daemon=True).start()
    return origin


def serve(conn, replies):
    try:
        f = conn.makefile("rb")
        conn.sendall(text(replies[0]))
        index = 1
        while True:
            line = f.readline()
            if not line:
                return
            command_line = line.decode("latin-1").rstrip("\r\n")
            say("cmd " + command_line)
            reply = replies[index] if index < len(replies) else "200 ok"
            index += 1
            if reply == "close":
                return
            if reply == "relay":
                command, _, argument = command_line.partition(" ")
                origin = relay(conn, command, argument)
                while True:
                    line = f.readline()
                    if not line:
                        return
                    say("cmd " + line.decode("latin-1").rstrip("\r\n"))
                    origin.sendall(line)
            conn.sendall(text(reply))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    say("port %d" % server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, sys.argv[1:]), daemon=True).start()


if __name__ == "__main__":
    main()
