"""Hostile HTTP around the dashboard: an answer whose head never ends, and a proxy
in the environment that must not see a report to a dashboard on this machine.
Both against the built agent's `run`, natively and the exe under Wine.
"""

import socket
import threading
import time

import harness
import test_run
from test_run import START, STOP_FAILED, TZ


class Listener:
    """A loopback server that takes connections and hands each to serve(conn) in a
    thread of its own; counts what it accepted."""

    def __init__(self, serve):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.base = "http://127.0.0.1:%d" % self.port
        self.lock = threading.Lock()
        self.accepted = 0
        self.serve = serve
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # closed
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                self.serve(conn)
            except OSError:
                pass  # the agent let go

    def connections(self):
        with self.lock:
            return self.accepted

    def close(self):
        self.sock.close()


def flood(lines):
    """Reads a request, then sends a status line and a head without end: header
    lines of 64 bytes, or one header line that never ends."""

    def serve(conn):
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        if lines:
            chunk = b"".join(b"X-Flood-%012d: %-40s\r\n" % (i, b"padding") for i in range(1024))
        else:
            conn.sendall(b"X-Flood: ")
            chunk = b"a" * 65536
        while True:
            conn.sendall(chunk)

    return serve


def refuse(conn):
    """A proxy that answers nothing and closes: it only counts who came."""


class HostileHttp(harness.AgentCase):

    def settings(self, dashboard, token="tok-e2e-1"):
        with open(self.config, "w", encoding="utf-8", newline="\n") as f:
            f.write('{\n  "dashboard": "%s",\n  "token": "%s",\n  "name": "render-box",\n'
                    '  "ollama": "",\n  "comfy": ""\n}\n' % (dashboard, token))

    def start(self, env=None):
        full = {"VELMORA_AGENT_CONFIG": self.config, "TZ": TZ}
        full.update(env or {})
        agent = test_run.Running(full, self.tmp)
        self.addCleanup(agent.close)
        return agent

    def listener(self, serve):
        server = Listener(serve)
        self.addCleanup(server.close)
        return server

    def test_an_endless_head_fails_the_report_with_a_short_text(self):
        if harness.AGENT.windows:
            self.skipTest("Wine gap: WinHTTP's limits on an answer's head "
                          "(WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE) are stubs in Wine")
        for lines in (True, False):
            with self.subTest(lines=lines):
                dash = self.listener(flood(lines))
                self.settings(dash.base)
                agent = self.start()
                agent.await_line('Velmora agent %s reporting to %s as "render-box".'
                                 % (test_run.VERSION, dash.base), START)
                # The first report is sent once the loop runs, and so takes Ctrl+C: an
                # interrupt before that ends the process as it starts.
                deadline = time.monotonic() + START
                while not dash.connections():
                    self.assertLess(time.monotonic(), deadline, "no report came")
                    time.sleep(0.05)
                agent.interrupt()
                self.assertEqual(agent.finish(), 0)
                messages = agent.messages(self)
                failure = ('POST "%s/api/agents/report": response headers exceed 65536 bytes'
                           % dash.base)
                self.assertIn("warning: " + STOP_FAILED + failure, messages)
                self.assertEqual(messages[-1], "Stopped.")
                # Every word about the dashboard is that one.
                for m in messages:
                    if dash.base in m and "reporting to" not in m:
                        self.assertTrue(m.endswith(": " + failure), m)

    def test_a_proxy_in_the_environment_never_carries_a_report_to_loopback(self):
        names = ("HTTP_PROXY", "http_proxy") if harness.AGENT.windows else ("http_proxy",
                                                                             "ALL_PROXY")
        for name in names:
            with self.subTest(variable=name):
                proxy = self.listener(refuse)
                dash = test_run.DevDash(self.tmp, 5)
                self.addCleanup(dash.close)
                token, _ = dash.new_token("render-box")
                self.settings(dash.base, token)
                agent = self.start({name: proxy.base})
                # Whichever comes first: the report at the dashboard, or a knock at
                # the proxy.
                deadline = time.monotonic() + START
                while not dash.reports() and not proxy.connections():
                    self.assertLess(time.monotonic(), deadline, "no report anywhere")
                    time.sleep(0.05)
                self.assertEqual(proxy.connections(), 0)
                report = dash.reports()[0]
                self.assertEqual(test_run.header(report, "Authorization"), "Bearer " + token)
                agent.interrupt()
                self.assertEqual(agent.finish(), 0)
                self.assertEqual(proxy.connections(), 0)
                self.assertEqual(agent.messages(self)[-1], "Stopped.")
