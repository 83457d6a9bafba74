#!/usr/bin/env python3
"""An independent IPC peer for the tests, written from the packet tables alone.

Packets: a 16-byte little-endian header (u32 payload length, u8 reserved 0, u8 flags, u16 id, u64 parameter)
and the payload. Flags: 0x00 request (parameter 1 connect with a 64-byte address, 2 heartbeat, 0 close),
0x01 request acknowledgement, 0x02 data, 0x82 handle (20-byte payload: u64 handle, u32 offset, u32 length,
u32 mapping size; the section itself travels as a descriptor), 0x03 data acknowledgement (parameter: status).
Address: u32 reserved 0, u32 pid, 56 bytes of name (at most 32 used).

Usage:
  ipc_peer.py client PATH MODE [ARG]   connect to a listener's socket and behave as MODE says
  ipc_peer.py server PATH [mute]       listen on PATH ("{pid}" in it becomes this process's pid), answer one
                                       connect request (mute: never answer it), wait for the end
Every line printed is one event; the last line is "end <reason>".
"""
import os
import socket
import struct
import sys
import tempfile
import time

HEADER = struct.Struct("<IBBHQ")
HANDLE = struct.Struct("<QIII")
REQUEST, REQUEST_ACK, DATA, DATA_ACK, HANDLE_FLAGS = 0x00, 0x01, 0x02, 0x03, 0x82
CONNECT, HEARTBEAT, CLOSE = 1, 2, 0


def out(*words):
    print(*words, flush=True)


def header(length, flags, pid, param):
    return HEADER.pack(length, 0, flags, pid & 0xFFFF, param)


def address(pid, name):
    return struct.pack("<II", 0, pid) + name.encode()[:32].ljust(56, b"\0")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_packet(sock):
    """(length, flags, id, param, payload), or None at the end of the stream."""
    head = recv_exact(sock, 16)
    if head is None:
        return None
    length, _, flags, pid, param = HEADER.unpack(head)
    payload = recv_exact(sock, length) if length else b""
    if payload is None:
        return None
    return length, flags, pid, param, payload


def connect(path, claimed_pid, name="ipc_peer"):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(20)
    sock.connect(path)
    sock.sendall(header(64, REQUEST, 0, CONNECT) + address(claimed_pid, name))
    packet = read_packet(sock)
    if packet is None or packet[1] != REQUEST_ACK:
        out("end no-connect-ack")
        sys.exit(1)
    out("connected")
    return sock


def drain_until_end(sock, start, answer_heartbeats=False, limit=10.0):
    """Prints every packet until the stream ends or limit seconds pass."""
    sock.settimeout(0.05)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            packet = read_packet(sock)
        except socket.timeout:
            continue
        except OSError:
            out("end reset")
            return
        if packet is None:
            out("end eof")
            return
        _, flags, pid, param, _ = packet
        at = int((time.monotonic() - start) * 1000)
        if flags == REQUEST and param == HEARTBEAT:
            out("heartbeat", at)
            if answer_heartbeats:
                sock.sendall(header(0, REQUEST_ACK, pid, 0))
        elif flags == REQUEST and param == CLOSE:
            out("close", at)
        else:
            out("packet", flags, pid, param, at)
    out("end limit")


def send_handle(sock, pid, fd, offset, length, size):
    payload = HANDLE.pack(0x1234, offset, length, size)
    data = header(len(payload), HANDLE_FLAGS, pid, 0) + payload
    if fd is None:
        sock.sendall(data)
    else:
        socket.send_fds(sock, [data], [fd])


def memfd(size, sealing):
    flags = os.MFD_CLOEXEC | (os.MFD_ALLOW_SEALING if sealing else 0)
    fd = os.memfd_create("ipc_peer", flags)
    os.ftruncate(fd, size)
    return fd


def client(path, mode, arg):
    if mode == "claim":
        sock = connect(path, int(arg))
        out("pid", os.getpid())
        drain_until_end(sock, time.monotonic(), limit=5)
        return
    sock = connect(path, os.getpid())
    start = time.monotonic()
    if mode == "silent":  # never answers; reports heartbeats until the listener closes or time passes
        drain_until_end(sock, start, limit=float(arg or 3))
    elif mode == "answer":  # acknowledges every heartbeat, then closes
        drain_until_end(sock, start, answer_heartbeats=True, limit=float(arg or 2.2))
        sock.sendall(header(0, REQUEST, 0, CLOSE))
    elif mode == "chatter":  # a data packet every 200 ms, whose acknowledgement comes back
        for i in range(int(arg or 8)):
            sock.sendall(header(1, DATA, i, i) + b"c")
            time.sleep(0.2)
            sock.settimeout(0.01)
            try:
                while True:
                    packet = read_packet(sock)
                    if packet is None:
                        break
                    if packet[1] == REQUEST and packet[3] == HEARTBEAT:
                        out("heartbeat", int((time.monotonic() - start) * 1000))
            except socket.timeout:
                pass
        sock.sendall(header(0, REQUEST, 0, CLOSE))
        out("end chatter")
    elif mode == "hostile":
        kind = arg
        if kind == "huge":
            sock.sendall(header(0xFFFFFFFF, DATA, 0, 0))
        elif kind == "connect63":
            sock.sendall(header(63, REQUEST, 0, CONNECT) + b"\0" * 63)
        elif kind == "handle19":
            sock.sendall(header(19, HANDLE_FLAGS, 0, 0) + b"\0" * 19)
        elif kind == "flags80":
            sock.sendall(header(0, 0x80, 0, 0))
        elif kind == "cut7":
            sock.sendall(header(10, DATA, 0, 0)[:7])
        else:
            out("end unknown-kind")
            return
        drain_until_end(sock, start, limit=2.5)
    elif mode == "handles":
        plain = tempfile.TemporaryFile()
        plain.truncate(4096)
        cases = [
            (None, 0, 10, 4096),                    # no descriptor
            (memfd(4096, True), 4000, 200, 4096),   # bounds past the section
            (plain.fileno(), 0, 10, 4096),          # a plain file
            (memfd(4096, False), 0, 10, 4096),      # a memfd that cannot be sealed
        ]
        for i, (fd, offset, length, size) in enumerate(cases):
            send_handle(sock, i, fd, offset, length, size)
            packet = read_packet(sock)
            if packet is None:
                out("end eof")
                return
            out("ack", packet[2], packet[3])
            if fd is not None and fd != plain.fileno():
                os.close(fd)
        sock.sendall(header(0, REQUEST, 0, CLOSE))
        out("end handles")
    else:
        out("end unknown-mode")


def server(path, mute):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path.replace("{pid}", str(os.getpid())))
    listener.listen(1)
    out("listening", os.getpid())
    listener.settimeout(20)
    conn, _ = listener.accept()
    conn.settimeout(20)
    packet = read_packet(conn)
    if packet is None:
        out("end eof-before-connect")
        return
    if packet[1] == REQUEST and packet[3] == CONNECT and not mute:
        conn.sendall(header(0, REQUEST_ACK, packet[2], 0))
        out("connect-answered")
    drain_until_end(conn, time.monotonic(), limit=10)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "client":
        client(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    elif len(sys.argv) in (3, 4) and sys.argv[1] == "server":
        server(sys.argv[2], len(sys.argv) == 4 and sys.argv[3] == "mute")
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
