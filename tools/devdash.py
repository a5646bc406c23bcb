#!/usr/bin/env python3
"""A development dashboard on loopback.

It speaks the dashboard's side of the agent protocol: it issues pairing codes,
answers pairing with a token and a name, accepts reports carrying a known token,
answers an interval, and refuses everything else with the protocol's error body.
It shows the PCs and their latest report at / and, for scripts and tests, keeps
every request it received under /dev/requests.

  tools/devdash.py [--port N] [--port-file FILE] [--interval S]
                   [--host ADDRESS] [--cert FILE --key FILE]

With --cert and --key it speaks https with that certificate chain and key (PEM),
as a real dashboard does; --host is the loopback IPv4 address to listen on (127.0.0.1).

Development endpoints (loopback only, not part of the protocol):
  POST /dev/codes            -> {"code": "J4WN-8TQC"}       a new pairing code, or
  POST /dev/codes  {"code": "..."}                           the one given, from now on
  GET  /dev/pcs              -> [{"token", "name", "code"}]  the PCs paired so far
  POST /dev/tokens           -> {"token": "...", "name": ...} a paired PC without the agent
  POST /dev/script  {"status": 500, "body": "...", "count": 2, "delay": 0.5,
                     "interval": 1, "revoke": "token"}       how to answer next reports
  GET  /dev/requests         -> every request received, with headers and raw body
"""

import argparse
import html
import ipaddress
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
# Codes as the dashboard shows them: two groups of four, from letters and digits that
# can't be mistaken for one another.
CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"

STATE = {
    "codes": set(),  # normalised: upper case, no blanks or dashes
    "paired": [],  # {"token", "name", "code"} in the order of pairing
    "tokens": {},  # token -> name
    "latest": {},  # name -> (received, report)
    "requests": [],
    "script": [],  # queued answers for reports
    "interval": 5,
}


def normal_code(code):
    """A code as the dashboard compares it: the agent sends it upper-cased and
    without blanks; the dash between the groups is optional."""
    return "".join(c for c in code.upper() if not c.isspace() and c != "-")


def new_code():
    groups = ["".join(secrets.choice(CODE_ALPHABET) for _ in range(4)) for _ in range(2)]
    return "-".join(groups)


def error_body(message, issues=None):
    return json.dumps({"error": message, "issues": issues or []}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmora-devdash"

    def log_message(self, fmt, *args):  # quiet: the tests read /dev/requests instead
        pass

    def parse_request(self):
        ok = super().parse_request()
        if ok and self.path.startswith(("http://", "https://")):
            # The absolute form, which a server takes as well (RFC 9112, 3.2.2); some
            # clients send it through a proxy's tunnel too.
            parts = urllib.parse.urlsplit(self.path)
            self.path = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        return ok

    def _read(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body=b"", ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def _record(self, body):
        with LOCK:
            STATE["requests"].append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "surrogateescape"),
                "at": time.time(),
            })

    def do_GET(self):
        if self.path == "/dev/requests":
            with LOCK:
                body = json.dumps(STATE["requests"]).encode()
            return self._send(200, body)
        if self.path == "/dev/pcs":
            with LOCK:
                body = json.dumps(STATE["paired"]).encode()
            return self._send(200, body)
        if self.path == "/api/pcs":
            with LOCK:
                body = json.dumps({n: r for n, (_, r) in STATE["latest"].items()}).encode()
            return self._send(200, body)
        if self.path == "/":
            return self._send(200, self._page().encode(), "text/html; charset=utf-8")
        self._send(404, error_body("no such page"))

    def _page(self):
        rows = []
        with LOCK:
            for name, (at, rep) in sorted(STATE["latest"].items()):
                host = rep.get("host") or {}
                gpus = rep.get("gpus") or []
                rows.append(
                    "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td><pre>%s</pre></td></tr>"
                    % (html.escape(name), html.escape(time.strftime("%H:%M:%S", time.localtime(at))),
                       html.escape(str(rep.get("state"))), html.escape(str(host.get("cpuPercent"))),
                       len(gpus), html.escape(json.dumps(rep, indent=1))))
        return ("<!doctype html><title>velmora dev dashboard</title><h1>AI machines</h1>"
                "<table border=1><tr><th>PC</th><th>last report</th><th>state</th><th>CPU %</th>"
                "<th>GPUs</th><th>report</th></tr>" + "".join(rows) + "</table>")

    def do_POST(self):
        body = self._read()
        self._record(body)
        if self.path == "/dev/codes":
            code = json.loads(body or b"{}").get("code") or new_code()
            with LOCK:
                STATE["codes"].add(normal_code(code))
            return self._send(200, json.dumps({"code": code}).encode())
        if self.path == "/dev/tokens":
            token, name = self._new_pc(json.loads(body or b"{}").get("hostname", "dev-pc"))
            return self._send(200, json.dumps({"token": token, "name": name}).encode())
        if self.path == "/dev/script":
            s = json.loads(body or b"{}")
            with LOCK:
                if "interval" in s:
                    STATE["interval"] = s["interval"]
                if "revoke" in s:
                    STATE["tokens"].pop(s["revoke"], None)
                if "status" in s:
                    for _ in range(int(s.get("count", 1))):
                        STATE["script"].append(s)
            return self._send(200, b"{}")
        if self.path == "/api/agents/pair":
            return self._pair(body)
        if self.path == "/api/agents/report":
            return self._report(body)
        self._send(404, error_body("no such page"))

    def _new_pc(self, hostname):
        token = secrets.token_urlsafe(24)
        with LOCK:
            name = hostname or "PC"
            taken = set(STATE["tokens"].values())
            n = 2
            while name in taken:
                name = "%s (%d)" % (hostname, n)
                n += 1
            STATE["tokens"][token] = name
        return token, name

    def _pair(self, body):
        try:
            req = json.loads(body)
            code, hostname = req["code"], req["hostname"]
            if not isinstance(code, str) or not isinstance(hostname, str):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            return self._send(400, error_body("bad pairing request", ["code and hostname are required"]))
        with LOCK:
            known = normal_code(code) in STATE["codes"]
            STATE["codes"].discard(normal_code(code))
        if not known:
            return self._send(404, error_body("that pairing code is unknown or used up"))
        token, name = self._new_pc(hostname)
        with LOCK:
            STATE["paired"].append({"token": token, "name": name, "code": code})
            interval = STATE["interval"]
        self._send(200, json.dumps({"token": token, "name": name, "reportPath": "/api/agents/report",
                                    "intervalSeconds": interval}).encode())

    def _report(self, body):
        with LOCK:
            scripted = STATE["script"].pop(0) if STATE["script"] else None
            interval = STATE["interval"]
        if scripted:
            if scripted.get("delay"):
                time.sleep(float(scripted["delay"]))
            data = scripted.get("body", "").encode()
            return self._send(int(scripted["status"]), data)
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with LOCK:
            name = STATE["tokens"].get(token)
        if name is None:
            return self._send(401, error_body("unknown token"))
        try:
            rep = json.loads(body)
        except ValueError:
            return self._send(400, error_body("the report isn't JSON"))
        with LOCK:
            STATE["latest"][name] = (time.time(), rep)
        self._send(200, json.dumps({"ok": True, "intervalSeconds": interval}).encode())


class TLSServer(ThreadingHTTPServer):
    """The server with TLS on each connection. The handshake runs in the
    connection's own thread, so a client that stalls or gives up holds up no other."""

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ValueError):  # a client that refused the certificate, mostly
            return
        super().finish_request(request, client_address)


def loopback(text):
    try:
        address = ipaddress.ip_address(text)
        if address.version == 4 and address.is_loopback:
            return text
    except ValueError:
        pass
    raise argparse.ArgumentTypeError("not a loopback IPv4 address: %s" % text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--interval", type=int, default=5)
    ap.add_argument("--host", type=loopback, default="127.0.0.1")
    ap.add_argument("--cert", help="certificate chain (PEM): serve https")
    ap.add_argument("--key", help="the certificate's private key (PEM)")
    args = ap.parse_args()
    if bool(args.cert) != bool(args.key):
        ap.error("--cert and --key go together")
    STATE["interval"] = args.interval
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        srv = TLSServer((args.host, args.port), Handler, context)
    else:
        srv = ThreadingHTTPServer((args.host, args.port), Handler)
    srv.daemon_threads = True
    port = srv.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    scheme = "https" if args.cert else "http"
    print("velmora dev dashboard on %s://%s:%d" % (scheme, args.host, port), file=sys.stderr,
          flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
