"""The built agent against a hostile dashboard and hostile settings files: the
token echoed back in every text a dashboard sends, line feeds and terminal control
sequences in them, a name and password in a hand-edited dashboard address, and
settings paths that are no settings file (a FIFO, a device, a folder, a huge file).
"""

import json
import os
import signal
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness

# Long enough for a Windows exe to start under Wine on a busy machine.
SOON = 60

TOKEN = "Zq7/tok+X9="
TOKEN_ENCODED = urllib.parse.quote(TOKEN, safe="")  # Zq7%2Ftok%2BX9%3D
TOKEN_ENCODED_LOWER = "Zq7%2ftok%2bX9%3d"  # its hex digits in lower case
# A text that would forge a log line, clear the screen and set the window title.
FORGED = "x\n12:00:00 Reporting to the dashboard again.\x1b[2J\x1b]0;owned\x07\x9b"
FORGED_SHOWN = ("x\\n12:00:00 Reporting to the dashboard again.\\x1b[2J\\x1b]0;owned\\x07"
                "\\u009b")


class HostileDashboard:
    """Answers every report with one scripted answer: (status, headers, body)."""

    def __init__(self, status, body=b"", headers=()):
        self.reports = 0
        self.lock = threading.Lock()
        dash = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with dash.lock:
                    dash.reports += 1
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Hostile(harness.AgentCase):

    def write_settings(self, dashboard, token=TOKEN):
        with open(self.config, "w", encoding="utf-8", newline="\n") as f:
            json.dump({"dashboard": dashboard, "token": token, "name": "pc",
                       "ollama": "", "comfy": ""}, f)

    def run_until(self, wanted):
        """`run` until a line of standard error holds wanted, then Ctrl+C; gives
        the exit status and all of standard error."""
        proc = subprocess.Popen(harness.AGENT.command("run"),
                                env=harness.AGENT.environment({"VELMORA_AGENT_CONFIG":
                                                                self.config}),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        err, seen = [], threading.Event()

        def read():
            for line in iter(proc.stderr.readline, b""):
                err.append(line)
                if wanted in line:
                    seen.set()
            seen.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        seen.wait(SOON + 30)
        os.kill(proc.pid, signal.SIGINT)
        status = proc.wait(timeout=SOON)
        reader.join(timeout=10)
        proc.stderr.close()
        return status, b"".join(err)

    def assertShownSafely(self, err, want):
        text = err.decode("utf-8")
        self.assertNotIn(TOKEN, text)
        self.assertNotIn(TOKEN_ENCODED, text)
        self.assertNotIn(TOKEN_ENCODED_LOWER, text)
        self.assertNotIn("\x1b", text)
        self.assertNotIn("\x9b", text)
        self.assertNotIn("\r", text)
        self.assertNotIn("12:00:00 Reporting", [line[9:] for line in text.splitlines()])
        self.assertIn(want, text)
        self.assertTrue(text.endswith(" Stopped.\n"), text)

    def test_error_texts_show_the_token_masked_and_controls_escaped(self):
        body = json.dumps({"error": "bad token " + TOKEN + " " + FORGED,
                           "issues": [TOKEN_ENCODED_LOWER, "ok"]}).encode()
        cases = [
            (400, body, "warning: the dashboard answered 400: bad token *** " + FORGED_SHOWN
             + " (***; ok)\n"),
            (429, body, "warning: the dashboard answered 429: bad token *** " + FORGED_SHOWN
             + " (***; ok)\n"),
        ]
        for status, answer, want in cases:
            with self.subTest(status=status):
                dash = HostileDashboard(status, answer)
                self.addCleanup(dash.close)
                self.write_settings(dash.base)
                status_code, err = self.run_until(b"the dashboard answered")
                self.assertEqual(status_code, 0, err)
                self.assertShownSafely(err, want)

    def test_a_redirect_to_the_token_is_shown_masked(self):
        # Told at the third failure in a row: after 5 and 10 seconds of back-off.
        location = "https://evil.example/?t=" + TOKEN_ENCODED + "&x=" + TOKEN
        dash = HostileDashboard(302, headers=[("Location", location)])
        self.addCleanup(dash.close)
        self.write_settings(dash.base)
        status, err = self.run_until(b"sent the agent to")
        self.assertEqual(status, 0, err)
        self.assertShownSafely(err, f"warning: Can't reach the dashboard at {dash.base}: "
                               "the dashboard sent the agent to https://evil.example/?t=***&x=***:"
                               " pair it with that address instead\n")

    def test_a_name_and_password_in_the_dashboard_address_are_refused(self):
        self.write_settings("http://user:secret@127.0.0.1:9")
        r = self.run_agent("run")
        self.assertRun(r, 1, b"", f"error: {self.config} isn't readable: the dashboard's "
                       "address can't hold a name or password\n")

    def test_what_is_no_settings_file_is_refused_at_once(self):
        fifo = os.path.join(self.tmp, "fifo.json")
        os.mkfifo(fifo)
        folder = os.path.join(self.tmp, "folder.json")
        os.mkdir(folder)
        big = os.path.join(self.tmp, "big.json")
        with open(big, "wb") as f:
            f.truncate(3 << 20)
        # Under Wine the FIFO and the device are a pipe and a character device.
        paths = [(folder, "not a regular file"), (big, "larger than 1048576 bytes"),
                 (fifo, "not a regular file"), ("/dev/zero", "not a regular file")]
        for path, why in paths:
            with self.subTest(path=path):
                start = time.monotonic()
                r = AGENT_RUN(path)
                self.assertRun(r, 1, b"", f"error: {path} isn't readable: {why}\n")
                self.assertLess(time.monotonic() - start, SOON)


def AGENT_RUN(path):
    return harness.AGENT.run("run", env={"VELMORA_AGENT_CONFIG": path})
