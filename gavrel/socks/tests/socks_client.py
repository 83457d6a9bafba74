"""A scripted SOCKS client for the server's tests: each scenario sends its bytes (split where it matters) and
prints what came back, one line, for the test to compare.

usage: socks_client.py SCENARIO PROXY_PORT [ORIGIN_PORT] [ARG]
"""
import hashlib
import hmac
import socket
import struct
import sys
import time

PAUSE = 0.2  # long enough for the server to have read the first part on its own


def connect(port, source=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=source)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_exact(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            break
        data += part
    return data


def read_all(s):
    data = b""
    while True:
        part = s.recv(65536)
        if not part:
            return data
        data += part


def closed_without_reply(s):
    """The server closes after a protocol error and never answers."""
    try:
        return "closed %d" % len(read_all(s))
    except ConnectionResetError:
        return "closed 0"


def http_get(s):
    s.sendall(b"GET /blob HTTP/1.0\r\nHost: x\r\n\r\n")
    return len(read_all(s))


def socks5_request(s, command, atyp, address, port):
    if atyp == 3:
        body = bytes([len(address)]) + address
    else:
        body = address
    s.sendall(bytes([5, command, 0, atyp]) + body + struct.pack(">H", port))


def read_socks5_reply(s):
    head = read_exact(s, 4)
    if len(head) < 4:
        return head, None, None
    if head[3] == 1:
        rest = read_exact(s, 6)
        return head, socket.inet_ntoa(rest[:4]), struct.unpack(">H", rest[4:])[0]
    if head[3] == 4:
        rest = read_exact(s, 18)
        return head, socket.inet_ntop(socket.AF_INET6, rest[:16]), struct.unpack(">H", rest[16:])[0]
    length = read_exact(s, 1)[0]
    rest = read_exact(s, length + 2)
    return head, rest[:length].decode(), struct.unpack(">H", rest[length:])[0]


def main():
    scenario = sys.argv[1]
    proxy = int(sys.argv[2])
    origin = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    arg = sys.argv[4] if len(sys.argv) > 4 else ""
    # The single-socket UDP scenarios run in a private network, their client at another loopback address.
    s = connect(proxy, ("127.0.0.2", 0) if scenario.endswith("-one") else None)
    if scenario == "socks4-split":
        # The 9th byte, the user id's terminator, alone.
        s.sendall(bytes([4, 1]) + struct.pack(">H", origin) + socket.inet_aton("127.0.0.1"))
        time.sleep(PAUSE)
        s.sendall(b"\0")
        reply = read_exact(s, 8)
        print("reply %d %d body %d" % (reply[0], reply[1], http_get(s)))
    elif scenario == "socks4a-split":
        # Split just after the (empty) user id: the name is still to come.
        s.sendall(bytes([4, 1]) + struct.pack(">H", origin) + bytes([0, 0, 0, 1]) + b"\0")
        time.sleep(PAUSE)
        s.sendall(b"localhost\0")
        reply = read_exact(s, 8)
        print("reply %d %d body %d" % (reply[0], reply[1], http_get(s)))
    elif scenario == "socks4-noterm":
        s.sendall(bytes([4, 1]) + struct.pack(">H", origin) + socket.inet_aton("127.0.0.1") + b"x" * 1492)
        print(closed_without_reply(s))
    elif scenario == "nmethods0":
        s.sendall(bytes([5, 0]))
        print(closed_without_reply(s))
    elif scenario in ("rsv", "atyp2", "cmd4"):
        s.sendall(bytes([5, 1, 0]))
        greeting = read_exact(s, 2)
        if scenario == "rsv":
            s.sendall(bytes([5, 1, 1, 1]) + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin))
        elif scenario == "atyp2":
            s.sendall(bytes([5, 1, 0, 2]) + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin))
        else:
            s.sendall(bytes([5, 4, 0, 1]) + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin))
        print("greeting %d %d %s" % (greeting[0], greeting[1], closed_without_reply(s)))
    elif scenario == "methods":
        # arg: the offered methods, e.g. "32" offers 3 then 2.
        s.sendall(bytes([5, len(arg)]) + bytes(int(c) for c in arg))
        reply = read_exact(s, 2)
        print("reply %d %d" % (reply[0], reply[1]))
    elif scenario == "method3":
        # arg: user:password. The HMAC-MD5 of the challenge under the password (its MD5 when above 64 bytes).
        user, password = arg.split(":", 1)
        s.sendall(bytes([5, 1, 3]))
        greeting = read_exact(s, 2)
        s.sendall(bytes([1, 2, 0x11, 1, 0x85, 2, len(user)]) + user.encode())
        challenge = read_exact(s, 20)
        if len(challenge) < 20:
            print("greeting %d %d challenge %s" % (greeting[0], greeting[1], closed_without_reply(s)))
            return
        key = password.encode()
        if len(key) > 64:
            key = hashlib.md5(key).digest()
        digest = hmac.new(key, challenge[4:], hashlib.md5).digest()
        if len(sys.argv) > 5 and sys.argv[5] == "wrong":
            digest = bytes(16)
        s.sendall(bytes([1, 1, 4, 16]) + digest)
        status = read_exact(s, 5)
        if len(status) < 5:
            print("head %s status %d %s" % (challenge[:4].hex(), len(status), closed_without_reply(s)))
            return
        socks5_request(s, 1, 1, socket.inet_aton("127.0.0.1"), origin)
        head, _, _ = read_socks5_reply(s)
        print("head %s status %s reply %d body %d" % (challenge[:4].hex(), status.hex(), head[1], http_get(s)))
    elif scenario in ("bind", "bind-other"):
        # BIND naming 127.0.0.1; the inbound peer connects from 127.0.0.1 or, for bind-other, 127.0.0.2.
        s.sendall(bytes([5, 1, 0]))
        read_exact(s, 2)
        socks5_request(s, 2, 1, socket.inet_aton("127.0.0.1"), 1)
        head, host, port = read_socks5_reply(s)
        source = ("127.0.0.2", 0) if scenario == "bind-other" else None
        peer = socket.create_connection((host, port), timeout=20, source_address=source)
        head2, host2, port2 = read_socks5_reply(s)
        if head2[1:2] != b"\0":
            print("first %d second %d %s" % (head[1], head2[1] if len(head2) > 1 else -1, closed_without_reply(s)))
            return
        peer.sendall(b"from peer")
        got = read_exact(s, 9)
        s.sendall(b"from client")
        back = read_exact(peer, 11)
        s.shutdown(socket.SHUT_WR)
        end = read_all(peer)
        peer.close()
        print("first %d at %s second %d from %s %s %s end %d" % (
            head[1], host, head2[1], host2, got.decode(), back.decode(), len(end)))
    elif scenario == "half-close":
        # The client ends its sending first; the origin's answer still arrives.
        s.sendall(bytes([5, 1, 0]))
        read_exact(s, 2)
        socks5_request(s, 1, 1, socket.inet_aton("127.0.0.1"), origin)
        head, _, _ = read_socks5_reply(s)
        s.sendall(b"GET /blob HTTP/1.0\r\nHost: x\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        print("reply %d body %d" % (head[1], len(read_all(s))))
    elif scenario in ("udp", "udp6"):
        # An echo peer, a client socket, and datagrams the relay must drop between two round trips.
        family = socket.AF_INET6 if scenario == "udp6" else socket.AF_INET
        loop = "::1" if scenario == "udp6" else "127.0.0.1"
        atyp = 4 if scenario == "udp6" else 1
        raw = socket.inet_pton(family, loop)
        echo = socket.socket(family, socket.SOCK_DGRAM)
        echo.bind((loop, 0))
        echo.settimeout(0.5)
        client = socket.socket(family, socket.SOCK_DGRAM)
        client.bind((loop, 0))
        client.settimeout(5)
        s.sendall(bytes([5, 1, 0]))
        read_exact(s, 2)
        socks5_request(s, 3, atyp, raw, client.getsockname()[1])
        head, relay_host, relay_port = read_socks5_reply(s)
        relay = (relay_host, relay_port)
        header = bytes([0, 0, 0, atyp])
        to_echo = header + raw + struct.pack(">H", echo.getsockname()[1])

        def round_trip(payload):
            client.sendto(to_echo + payload, relay)
            data, sender = echo.recvfrom(2048)
            echo.sendto(data.upper(), sender)
            back, _ = client.recvfrom(2048)
            return back

        first = round_trip(b"ping")
        # Dropped: a header alone, FRAG 1, the other address type, a client at another address.
        client.sendto(to_echo, relay)
        client.sendto(bytes([0, 0, 1]) + to_echo[3:] + b"frag", relay)
        client.sendto(bytes([0, 0, 0, 5 - atyp]) + to_echo[4:] + b"type", relay)
        if family == socket.AF_INET:
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind(("127.0.0.2", client.getsockname()[1]))
            other.sendto(to_echo + b"other", relay)
        strays = 0
        try:
            while True:
                echo.recvfrom(2048)
                strays += 1
        except socket.timeout:
            pass
        second = round_trip(b"pong")
        print("reply %d header %d %s %s strays %d" % (
            head[1], len(first) - 4, first[-4:].decode(), second[-4:].decode(), strays))
    elif scenario in ("udp-one", "udp6-one"):
        # One relay socket on the any address serves both sides. The client's datagrams come from the control
        # connection's address (127.0.0.2, the loopback ::1 in IPv6); the reply names the proxy's end of the
        # control connection; the second round trip reaches the relay at another address of its own.
        v6 = scenario == "udp6-one"
        family = socket.AF_INET6 if v6 else socket.AF_INET
        atyp = 4 if v6 else 1
        home = "::1" if v6 else "127.0.0.2"
        peer_host = "::1" if v6 else "127.0.0.1"
        raw = socket.inet_pton(family, home)
        echo = socket.socket(family, socket.SOCK_DGRAM)
        echo.bind((peer_host, 0))
        echo.settimeout(0.5)
        client = socket.socket(family, socket.SOCK_DGRAM)
        client.bind((home, 0))
        client.settimeout(5)
        s.sendall(bytes([5, 1, 0]))
        read_exact(s, 2)
        socks5_request(s, 3, atyp, raw, client.getsockname()[1])
        head, relay_host, relay_port = read_socks5_reply(s)
        to_echo = bytes([0, 0, 0, atyp]) + socket.inet_pton(family, peer_host) + struct.pack(
            ">H", echo.getsockname()[1])

        def round_trip(payload, relay):
            client.sendto(to_echo + payload, relay)
            data, sender = echo.recvfrom(2048)
            echo.sendto(data.upper(), sender)
            back, _ = client.recvfrom(2048)
            return back

        first = round_trip(b"ping", (relay_host, relay_port))
        # Dropped on the client's side: FRAG 1.
        client.sendto(bytes([0, 0, 1]) + to_echo[3:] + b"frag", (relay_host, relay_port))
        strays = 0
        try:
            while True:
                echo.recvfrom(2048)
                strays += 1
        except socket.timeout:
            pass
        second = round_trip(b"pong", ("::1" if v6 else "127.0.0.3", relay_port))
        print("reply %d at %s header %d %s %s strays %d" % (
            head[1], relay_host, len(first) - 4, first[-4:].decode(), second[-4:].decode(), strays))
    elif scenario in ("udp-port0", "udp-name"):
        s.sendall(bytes([5, 1, 0]))
        read_exact(s, 2)
        if scenario == "udp-port0":
            socks5_request(s, 3, 1, socket.inet_aton("127.0.0.1"), 0)
        else:
            socks5_request(s, 3, 3, b"localhost", 5000)
        print(closed_without_reply(s))
    elif scenario == "silent":
        # Connects and sends nothing: the server drops it at its set-up time-out.
        print(closed_without_reply(s))
    else:
        print("unknown scenario")


if __name__ == "__main__":
    main()
