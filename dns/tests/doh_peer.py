#!/usr/bin/env python3
"""Scripted HTTP DNS service for the DNS plug-in's tests.

usage: doh_peer.py SECONDS [ADDRESS [PORT]]
Prints "PORT <n>" once it listens, "SEEN <client port> <target> <header>|<header>..." for every request and
"CLOSED <client port>" when a connection ends. The reply is chosen by the name in "dn=" (a trailing "."
dropped) and, for "six.test", by "af=".
"""
import http.server
import socketserver
import sys
import threading
import urllib.parse

TEXT = "text/html"
JSON = "application/json"

# name -> (status, content type, body, extra headers)
REPLIES = {
    "text.test": (200, TEXT, "1.2.3.4;5.6.7.8,60", {}),
    "plain.test": (200, TEXT, "1.2.3.4", {}),
    "json.test": (200, JSON, '{"ips":["1.2.3.4", "5.6.7.8"],"ttl":300}', {}),
    "zero.test": (200, JSON, '{"ttl":"0","ips":["1.2.3.4"]}', {}),
    "charset.test": (200, "Text/HTML ; charset=utf-8", "9.8.7.6,30", {}),
    "mixed.test": (200, TEXT, "1.2.3.4;junk;::1;1.2.3.4.5", {}),
    "junk.test": (200, TEXT, "junk; 999.1.1.1,40", {}),
    "badjson.test": (200, JSON, '{"ttl":5}', {}),
    "close.test": (200, TEXT, "1.2.3.4,7", {"Connection": "close"}),
    "e2e.test": (200, TEXT, "127.0.0.5,30", {}),
}
SIX = {"4": "127.0.0.1,30", "6": "::1;127.0.0.1,30"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        headers = "|".join("%s: %s" % (k, v) for k, v in self.headers.items())
        print("SEEN %d %s %s" % (self.client_address[1], self.path, headers), flush=True)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        name = query.get("dn", [""])[0].rstrip(".")
        if name == "six.test":
            reply = (200, TEXT, SIX.get(query.get("af", [""])[0], ""), {})
        else:
            reply = REPLIES.get(name, (404, TEXT, "", {}))
        status, kind, body, extra = reply
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        for key, value in extra.items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(data)
        if extra.get("Connection") == "close":
            self.close_connection = True

    def finish(self):
        super().finish()
        print("CLOSED %d" % self.client_address[1], flush=True)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    seconds = float(sys.argv[1])
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server = Server((address, port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Timer(seconds, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
