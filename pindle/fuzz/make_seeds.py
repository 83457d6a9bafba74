#!/usr/bin/env python3
"""Writes the seeds of corpus/ipc_packet: one stream of each packet kind and a few that end a connection."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "ipc_packet")


def header(length, flags, pid, param):
    return struct.pack("<IBBHQ", length, 0, flags, pid, param)


def address(pid, name):
    return struct.pack("<II", 0, pid) + name.encode()[:32].ljust(56, b"\0")


SEEDS = {
    "connect": header(64, 0x00, 0, 1) + address(4242, "client"),
    "connect-long-name": header(64, 0x00, 0, 1) + struct.pack("<II", 0, 1) + b"n" * 56,
    "connect-ack-heartbeat-close": header(0, 0x01, 0, 0) + header(0, 0x00, 1, 2) + header(0, 0x00, 2, 0),
    "data-and-ack": header(5, 0x02, 0, 7) + b"hello" + header(0, 0x03, 0, 0),
    "data-empty": header(0, 0x02, 9, 1),
    "handle": header(20, 0x82, 3, 1) + struct.pack("<QIII", 0x1234, 4096, 100, 1 << 20),
    "unknown-kind": header(3, 0x04, 0, 0) + b"abc" + header(0, 0x00, 0, 9),
    "huge": header(0xFFFFFFFF, 0x02, 0, 0),
    "connect-63": header(63, 0x00, 0, 1) + b"\0" * 63,
    "handle-19": header(19, 0x82, 0, 0) + b"\0" * 19,
    "handle-bit-alone": header(0, 0x80, 0, 0),
    "cut-header": header(10, 0x02, 0, 0)[:7],
    "cut-payload": header(10, 0x02, 0, 0) + b"abc",
    "at-the-cap": header(65536, 0x02, 0, 0) + b"\0" * 65536,
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
