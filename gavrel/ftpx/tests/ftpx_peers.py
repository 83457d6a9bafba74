"""Peers of the FTP proxy tests.

origin DIR HOST          pyftpdlib serving DIR on HOST and a port of its own (user u, password pw-origin-7); prints
                         "pid port".
odd HOST MODE            a scripted server on HOST: MODE "greet421" greets with 421; "pasv-foreign" answers
                         PASV with 127.0.0.2 and a data port that listens on 127.0.0.1 and sends b"odd data";
                         prints "pid port".
dialogue PORT HOST STEP...
                         an ftplib client of the proxy at HOST:PORT: prints the greeting, then for each step
                         the reply (code and text, lines joined by "|"), "EOF" once the proxy closed. A step
                         "@foreign" connects from 127.0.0.2 to the port of the last passive reply and prints
                         "refused" when that connection is closed on it; "@retr NAME" opens the data connection
                         of the last passive reply, sends RETR NAME and prints the bytes read and the reply.
"""
import ftplib
import os
import re
import socket
import sys
import threading


def origin(folder, host):
    import logging
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    logging.basicConfig(level=logging.CRITICAL)
    authorizer = DummyAuthorizer()
    authorizer.add_user("u", "pw-origin-7", folder, perm="elradfmwMT")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.permit_foreign_addresses = True
    server = FTPServer((host, 0), Handler)
    print(os.getpid(), server.address[1], flush=True)
    server.serve_forever()


def odd(host, mode):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(8)
    print(os.getpid(), listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=odd_session, args=(conn, mode), daemon=True).start()


def odd_session(conn, mode):
    f = conn.makefile("rwb", buffering=0)

    def send(line):
        f.write(line.encode() + b"\r\n")

    if mode == "greet421":
        send("421 Too many users, come back later.")
        conn.close()
        return
    send("220 odd server")
    data = None
    for raw in f:
        words = raw.decode().strip().split(" ", 1)
        command = words[0].upper()
        if command == "USER":
            send("331 password")
        elif command == "PASS":
            send("230 in")
        elif command == "PASV":
            data = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            data.bind(("127.0.0.1", 0))
            data.listen(1)
            port = data.getsockname()[1]
            send("227 Entering Passive Mode (127,0,0,2,%d,%d)" % (port // 256, port % 256))
        elif command == "RETR" and data is not None:
            send("150 here it comes")
            peer, _ = data.accept()
            peer.sendall(b"odd data")
            peer.close()
            data.close()
            data = None
            send("226 done")
        elif command == "QUIT":
            send("221 bye")
            break
        else:
            send("200 ok")
    conn.close()


def reply_text(text):
    return "|".join(text.splitlines())


def passive_port(reply):
    found = re.search(r"\(\|\|\|(\d+)\|\)", reply)
    if found:
        return int(found.group(1))
    found = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply)
    return int(found.group(5)) * 256 + int(found.group(6))


def dialogue(port, host, steps):
    ftp = ftplib.FTP(timeout=20)
    print(reply_text(ftp.connect(host, int(port))), flush=True)
    last = ""
    for step in steps:
        try:
            if step == "@foreign":
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(20)
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", passive_port(last)))
                try:
                    print("refused" if s.recv(1) == b"" else "open", flush=True)
                except ConnectionResetError:
                    print("refused", flush=True)
                s.close()
                continue
            if step.startswith("@retr "):
                family = socket.AF_INET6 if ":" in host else socket.AF_INET
                s = socket.create_connection((host, passive_port(last)), timeout=20)
                ftp.putcmd("RETR " + step[6:])
                first = reply_text(ftp.getmultiline())
                got = 0
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += len(chunk)
                s.close()
                print(first, got, reply_text(ftp.getmultiline()), flush=True)
                continue
            last = ftp.sendcmd(step)
        except (ftplib.error_reply, ftplib.error_temp, ftplib.error_perm, ftplib.error_proto) as e:
            last = str(e)
        except (EOFError, ConnectionError, OSError):
            print("EOF", flush=True)
            return
        print(reply_text(last), flush=True)


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "origin":
        origin(sys.argv[2], sys.argv[3])
    elif kind == "odd":
        odd(sys.argv[2], sys.argv[3])
    else:
        dialogue(sys.argv[2], sys.argv[3], sys.argv[4:])
