#!/usr/bin/env python3
"""Writes the hand-made seeds of corpus/dns_reply (the dnsmasq captures come from dns_tests, see README)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "dns_reply")


def labels(name):
    out = b""
    for part in name.split("."):
        out += bytes([len(part)]) + part.encode()
    return out + b"\0"


def ptr(offset):
    return struct.pack(">H", 0xC000 | offset)


def header(qid, answers, flags1=0x81, flags2=0x80, questions=1):
    return struct.pack(">HBBHHHH", qid, flags1, flags2, questions, answers, 0, 0)


def question(name, qtype):
    return labels(name) + struct.pack(">HH", qtype, 1)


def record(owner, rtype, ttl, data, klass=1):
    return owner + struct.pack(">HHIH", rtype, klass, ttl, len(data)) + data


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    q = ptr(12)
    a = bytes([127, 0, 0, 7])
    aaaa = bytes(15) + b"\x07"
    write("a", header(1, 2) + question("a.test", 1) + record(q, 1, 300, a) + record(q, 1, 0, a))
    write("aaaa", header(2, 2) + question("a.test", 28) + record(q, 28, 3600, aaaa) + record(q, 1, 60, a))
    chain = header(3, 4) + question("q.test", 1) + record(q, 5, 60, labels("a.test"))
    chain += record(labels("a.test"), 5, 60, labels("b.test")) + record(labels("B.TEST"), 1, 60, a)
    chain += record(labels("x.test"), 1, 60, a)
    write("cname-chain", chain)
    write("cname-only", header(4, 1) + question("q.test", 28) + record(q, 5, 60, labels("b.test")))
    loop = header(5, 2) + question("q.test", 1) + record(q, 5, 60, labels("a.test"))
    loop += record(labels("a.test"), 5, 60, ptr(12))
    write("cname-loop", loop)
    write("pointer-self", header(6, 1) + question("q.test", 1) + record(ptr(24), 1, 60, a))
    write("pointer-cycle", header(7, 1) + question("q.test", 1) + ptr(26) + ptr(24) + struct.pack(">HHIH", 1, 1, 60, 4) + a)
    write("pointer-past-end", header(8, 1) + question("q.test", 1) + record(ptr(0x3FFF), 1, 60, a))
    far = header(9, 1) + question("q.test", 1) + record(ptr(300), 1, 60, a)
    far += bytes(300 - len(far)) + labels("q.test")
    write("pointer-300", far)
    write("truncated-empty", header(10, 0, flags1=0x83) + question("big.test", 1))
    write("truncated-answers", header(11, 1, flags1=0x83) + question("big.test", 1) + record(q, 1, 60, a))
    cut = header(12, 2) + question("a.test", 1) + record(q, 1, 60, a) + record(q, 1, 60, a)
    write("record-cut", cut[:-2])
    write("nxdomain", header(13, 0, flags2=0x83) + question("x.test", 1))
    write("a-five-bytes", header(14, 2) + question("a.test", 1) + record(q, 1, 60, a + b"\0") + record(q, 1, 60, a))
    many = header(15, 300) + question("many.test", 1)
    for i in range(300):
        many += record(q, 1, 60, bytes([10, 0, i >> 8, i & 255]))
    write("300-records", many)
    write("bad-labels", header(16, 2) + question("q.test", 1) + record(b"\x06q.test\0", 1, 60, a)
          + record(q, 5, 60, b"\x03a b\0"))


if __name__ == "__main__":
    main()
