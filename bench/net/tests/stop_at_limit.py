#!/usr/bin/env python3
"""stop_at_limit.py <tcp_echo_tavrin>: the framework's TCP echo server, out of descriptors under more held
connections than its limit allows, still stops at SIGTERM and reports, on each engine."""
import resource
import signal
import socket
import subprocess
import sys
import time

LIMIT = 256
HELD = 1000


def run(server, engine):
    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))

    proc = subprocess.Popen([server, "--engine", engine], stdout=subprocess.PIPE, text=True,
                            preexec_fn=lower, cwd=server.rsplit("/", 1)[0])
    held = []
    try:
        line = proc.stdout.readline()
        if not line.startswith("ready "):
            return f"{engine}: no ready line: {line!r}"
        port = int(line.split()[1])
        for _ in range(HELD):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            held.append(s)
        time.sleep(1)  # the server accepts until its descriptors run out
        proc.send_signal(signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            return f"{engine}: the server did not stop at its descriptor limit"
        if proc.returncode != 0 or "served bytes=" not in out:
            return f"{engine}: exit {proc.returncode}, output {out!r}"
        return None
    finally:
        for s in held:
            s.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(4 * HELD, LIMIT),) * 2)
    failures = [f for f in (run(sys.argv[1], engine) for engine in ("port", "apc")) if f]
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
