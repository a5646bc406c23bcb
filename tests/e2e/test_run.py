"""The run command: the built agent reporting to the development dashboard
(tools/devdash.py) with fake Ollama and ComfyUI servers, all on loopback.

The dashboard keeps every request it received under /dev/requests; the tests look
there for what the agent sent, and take the times of the reports from the
dashboard's own clock ("at"). The dashboard can't tell anyone that a request came
in, so waiting for a report means asking it again every few milliseconds until a
generous deadline.
"""

import datetime
import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import termios
import threading
import time

import harness

VERSION = "0.1.0"
NOT_PAIRED = "error: this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first\n"
TOKEN_AGAIN = "Using the token from pairing again."
RECOVERED = "Reporting to the dashboard again."
STOP_FAILED = "Couldn't tell the dashboard the agent is stopping: "

# Long enough for a Windows exe to start under Wine on a busy machine.
START = 60
SOON = 20

# The agent's clock zone in these tests: an offset of hours and minutes that no
# build machine has, so a line stamped in UTC or in the machine's zone shows up.
TZ = "VLM-05:30"
TZ_OFFSET = datetime.timedelta(hours=5, minutes=30)

LINE = re.compile(r"(\d\d):(\d\d):(\d\d) (.*)")


def no_gpu_warning():
    lib = "nvml.dll" if harness.AGENT.windows else "libnvidia-ml.so.1"
    return f"warning: No GPU readings: no NVIDIA driver ({lib} not found)"


has_nvidia_driver = harness.has_nvidia_driver


# ---------------------------------------------------------------- fake applications

OLLAMA = {
    "/api/version": '{"version":"0.5.7"}',
    "/api/ps": json.dumps({"models": [
        {"name": "llama3.1:8b", "model": "llama3.1:8b", "size": 6654289920,
         "digest": "46e0c10c039e019119339687c3c1757cc81b9da49709a3b3924863ba87ca666e",
         "details": {"parent_model": "", "format": "gguf", "family": "llama",
                     "families": ["llama"], "parameter_size": "8.0B",
                     "quantization_level": "Q4_K_M"},
         "expires_at": "2026-05-01T14:38:31.837460914+02:00", "size_vram": 6654289920,
         "context_length": 8192},
        {"name": "", "model": "nomic-embed-text:latest", "size": 849530880,
         "digest": "0a109f422b47e3a30ba2b10eca18548e944e8a23073ee3f3e947efcf3c45e59f",
         "details": {"parent_model": "", "format": "gguf", "family": "nomic-bert",
                     "families": ["nomic-bert"], "parameter_size": "137M",
                     "quantization_level": "F16"},
         "expires_at": "2026-05-01T12:43:31Z", "size_vram": 0},
    ]}),
    "/api/tags": json.dumps({"models": [
        {"name": n, "model": n, "modified_at": "2026-04-28T09:12:44.211436+02:00",
         "size": s, "digest": d * 64, "details": {"format": "gguf"}}
        for n, s, d in (("llama3.1:8b", 4920753328, "4"), ("nomic-embed-text:latest", 274302450, "0"),
                        ("qwen2.5-coder:14b", 8988124069, "3"))]}),
}

OLLAMA_RECORD = (
    '{"reachable":true,"error":null,"version":"0.5.7","loaded":['
    '{"name":"llama3.1:8b","sizeBytes":6654289920,"vramBytes":6654289920,'
    '"expiresAt":"2026-05-01T12:38:31Z","contextLength":8192},'
    '{"name":"nomic-embed-text:latest","sizeBytes":849530880,"vramBytes":0,'
    '"expiresAt":"2026-05-01T12:43:31Z","contextLength":null}],"installed":3}')

JOB_A = "3f9d2c4e-8b1a-4c7e-9f0d-2a6b5e8c1d47"
JOB_B = "b7e4a1c9-2d3f-4e5a-8b6c-7d8e9f0a1b2c"
JOB_C = "c8f5b2d0-3e4a-4f6b-9c7d-8e9f0a1b2c3d"
DONE_OK = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"
DONE_ERR = "d4e5f6a7-b8c9-4d0e-9f1a-2b3c4d5e6f7a"


def _queued(number, job):
    return [number, job, {"3": {"inputs": {"seed": 156680208700286, "steps": 20, "cfg": 7,
                                           "sampler_name": "euler", "model": ["4", 0]},
                                "class_type": "KSampler"}},
            {"client_id": "6f1c0b2a9e3d4f58a7b6c5d4e3f2a1b0"}, ["9"]]


def _done(job, number, status, events, outputs):
    return {"prompt": _queued(number, job), "outputs": outputs,
            "status": {"status_str": status, "completed": status == "success",
                       "messages": [[name, {"prompt_id": job, "timestamp": ms}]
                                    for name, ms in events]},
            "meta": {"9": {"node_id": "9", "display_node": "9"}}}


COMFY = {
    "/system_stats": json.dumps({
        "system": {"os": "nt", "ram_total": 68614635520, "ram_free": 41347731456,
                   "comfyui_version": "0.3.27",
                   "python_version": "3.12.9 (tags/v3.12.9:fdb8142, Feb  4 2025, 15:27:58) "
                                     "[MSC v.1942 64 bit (AMD64)]",
                   "pytorch_version": "2.6.0+cu126", "embedded_python": True,
                   "argv": ["ComfyUI\\main.py", "--windows-standalone-build"]},
        "devices": [{"name": "cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync", "type": "cuda",
                     "index": 0, "vram_total": 25756696576, "vram_free": 24110956544,
                     "torch_vram_total": 1073741824, "torch_vram_free": 1052770304}]}),
    # The queue moves on between two looks: B starts, C still waits.
    "/queue": [
        json.dumps({"queue_running": [_queued(12, JOB_A)],
                    "queue_pending": [_queued(13, JOB_B), _queued(14, JOB_C)]}),
        json.dumps({"queue_running": [_queued(12, JOB_A), _queued(13, JOB_B)],
                    "queue_pending": [_queued(14, JOB_C)]}),
    ],
    "/history?max_items=8": json.dumps({
        DONE_ERR: _done(DONE_ERR, 10, "error",
                        [("execution_start", 1777629900000),
                         ("execution_error", 1777629901500)], {}),
        DONE_OK: _done(DONE_OK, 11, "success",
                       [("execution_start", 1777630000000), ("execution_cached", 1777630000002),
                        ("execution_success", 1777630004321)],
                       {"9": {"images": [
                           {"filename": "ComfyUI_00042_.png", "subfolder": "", "type": "output"},
                           {"filename": "ComfyUI_00043_.png", "subfolder": "", "type": "output"}]}}),
    }),
}

COMFY_RECENT = (
    f'[{{"id":"{DONE_OK}","finishedAt":"2026-05-01T10:06:44Z","ok":true,"outputs":2}},'
    f'{{"id":"{DONE_ERR}","finishedAt":"2026-05-01T10:05:01Z","ok":false,"outputs":0}}]')
# The first look: a job that was already running has no start time.
COMFY_RECORD = (
    '{"reachable":true,"error":null,"version":"0.3.27","vramBytes":1073741824,'
    f'"running":[{{"id":"{JOB_A}","startedAt":null}}],"pending":2,"recent":{COMFY_RECENT}}}')


def closed_port():
    """A loopback port on which nothing listens."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the dashboard

class DevDash(harness.Dashboard):
    """tools/devdash.py with the calls of the run tests: tokens, scripts, reports."""

    def new_token(self, hostname):
        answer = self._call("POST", "/dev/tokens", {"hostname": hostname})
        return answer["token"], answer["name"]

    def script(self, **how):
        self._call("POST", "/dev/script", how)

    def reports(self):
        return [r for r in self._call("GET", "/dev/requests") if r["path"] == "/api/agents/report"]

    def await_reports(self, n, timeout=SOON):
        """The first n reports, once the dashboard has had them."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.reports()
            if len(got) >= n:
                return got[:n]
            if time.monotonic() > deadline:
                raise AssertionError("the dashboard had %d reports, not %d, after %g s"
                                     % (len(got), n, timeout))
            time.sleep(0.02)


def header(request, name):
    values = [v for k, v in request["headers"] if k.lower() == name.lower()]
    return values[0] if len(values) == 1 else values


def report_of(request):
    return json.loads(request["body"])


# ---------------------------------------------------------------- the running agent

# Makes the terminal on stdin the controlling terminal of the new session, so ^C
# typed into it interrupts the program, as in a console window.
TAKE_TERMINAL = ("import fcntl, os, sys, termios\n"
                 "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
                 "os.execvp(sys.argv[1], sys.argv[1:])\n")


class Running:
    """`velmora-agent run` in the background. Standard error is read as it comes,
    line by line, with the moment each line arrived.

    With terminal=True the agent has a terminal of its own as its console (its
    standard input), and its two output streams go to files, read once it has
    ended: under Wine the console's conhost.exe inherits the agent's streams and at
    times outlives it, so a pipe of them would never reach its end.
    """

    def __init__(self, env, folder, terminal=False, agent=None):
        agent = agent or harness.AGENT  # or one run another way (test_https.py's)
        cmd = agent.command("run")
        self.terminal = None
        self.files = None
        stdin, stdout, stderr = subprocess.DEVNULL, subprocess.PIPE, subprocess.PIPE
        if terminal:
            self.terminal, slave = os.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, b"\x32\x00\xc8\x00\x00\x00\x00\x00")
            cmd = [sys.executable, "-c", TAKE_TERMINAL] + cmd
            self.files = (os.path.join(folder, "agent.out"), os.path.join(folder, "agent.err"))
            stdin, stdout, stderr = slave, open(self.files[0], "wb"), open(self.files[1], "wb")
        self.started = time.time()
        self.ended = None
        try:
            # Unbuffered: closing a buffered pipe would wait for a reader blocked on it.
            self.proc = subprocess.Popen(cmd, env=agent.environment(env), stdin=stdin,
                                         stdout=stdout, stderr=stderr, bufsize=0,
                                         start_new_session=True)
        finally:
            if terminal:
                os.close(slave)
                stdout.close()
                stderr.close()
        self.cond = threading.Condition()
        self.lines = []  # (arrival time or None when read at the end, raw line)
        self.out = b""
        self.err_done = False
        self.readers = []
        if terminal:
            # What the terminal shows is of no interest; it only must not fill up.
            threading.Thread(target=self._drain_terminal, args=(self.terminal,),
                             daemon=True).start()
        else:
            self.readers = [threading.Thread(target=self._read_err, daemon=True),
                            threading.Thread(target=self._read_out, daemon=True)]
            for t in self.readers:
                t.start()

    def _read_err(self):
        for raw in iter(self.proc.stderr.readline, b""):
            with self.cond:
                self.lines.append((time.time(), raw))
                self.cond.notify_all()
        with self.cond:
            self.err_done = True
            self.cond.notify_all()

    def _read_out(self):
        self.out = self.proc.stdout.read()

    @staticmethod
    def _drain_terminal(fd):
        try:
            while os.read(fd, 4096):
                pass
        except OSError:  # EIO once nothing holds the terminal, EBADF once it's closed
            pass

    def await_line(self, text, timeout=SOON):
        """The arrival time of the first line whose message is text."""
        assert self.terminal is None, "lines in a file are read at the end"
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for at, raw in self.lines:
                    m = LINE.fullmatch(raw.decode("utf-8", "replace").rstrip("\n"))
                    if m and m.group(4) == text:
                        return at
                left = deadline - time.monotonic()
                if self.err_done or left <= 0:
                    raise AssertionError("no line %r; standard error so far: %r"
                                         % (text, b"".join(r for _, r in self.lines)))
                self.cond.wait(left)

    def interrupt(self):
        """Ctrl+C: typed into the terminal, or else SIGINT to the process (which Wine
        turns into the console's Ctrl+C event)."""
        if self.terminal is not None:
            os.write(self.terminal, b"\x03")
        else:
            os.kill(self.proc.pid, signal.SIGINT)

    def finish(self, timeout=SOON):
        """Waits for the end and for all of the output; gives the exit status."""
        status = self.proc.wait(timeout=timeout)
        self.ended = time.time()
        self._close_terminal()
        for t in self.readers:
            t.join(timeout=10)
            if t.is_alive():
                raise AssertionError("the agent has ended, but its output stays open: a "
                                     "process that it started holds it")
        if self.files:
            with open(self.files[0], "rb") as f:
                self.out = f.read()
            with open(self.files[1], "rb") as f:
                self.lines = [(None, raw) for raw in f.read().splitlines(keepends=True)]
        return status

    def _close_terminal(self):
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self._close_terminal()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()

    def messages(self, case):
        """The messages of all lines, after checking that every line is
        "HH:MM:SS message" in the agent's local time, stamped when it was written
        (or, for lines read at the end, while the agent ran)."""

        def second_of_day(t):
            local = datetime.datetime.fromtimestamp(t, datetime.timezone.utc) + TZ_OFFSET
            return local.hour * 3600 + local.minute * 60 + local.second

        texts = []
        for at, raw in self.lines:
            line = raw.decode("utf-8")
            case.assertTrue(line.endswith("\n") and not line.endswith("\r\n"), repr(line))
            m = LINE.fullmatch(line[:-1])
            case.assertIsNotNone(m, repr(line))
            stamp = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
            if at is not None:
                first, last = at - 3, at + 3
            else:
                first, last = self.started - 2, (self.ended or time.time()) + 2
            # Seconds after the first moment it may carry, across midnight too.
            after = (stamp - second_of_day(first)) % 86400
            window = (datetime.datetime.fromtimestamp(first, datetime.timezone.utc) + TZ_OFFSET)
            case.assertLessEqual(after, last - first, f"{line!r} wasn't written within "
                                 f"{last - first:.0f} s from {window:%H:%M:%S} (agent's zone)")
            texts.append(m.group(4))
        return texts


# ---------------------------------------------------------------- the tests

class Run(harness.AgentCase):

    def dashboard(self, interval=5):
        dash = DevDash(self.tmp, interval)
        self.addCleanup(dash.close)
        return dash

    def apps(self):
        ollama, comfy = harness.App(OLLAMA), harness.App(COMFY)
        self.addCleanup(ollama.close)
        self.addCleanup(comfy.close)
        return ollama, comfy

    def write_settings(self, dashboard, token, name, ollama="", comfy=""):
        """The settings file as pairing leaves it, replaced in one rename."""
        values = [("dashboard", dashboard), ("token", token), ("name", name),
                  ("ollama", ollama), ("comfy", comfy)]
        text = "{\n" + ",\n".join(f"  {json.dumps(k)}: {json.dumps(v)}" for k, v in values) + "\n}\n"
        with open(self.config + ".new", "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        os.replace(self.config + ".new", self.config)

    def start(self, terminal=False):
        agent = Running({"VELMORA_AGENT_CONFIG": self.config, "TZ": TZ}, self.tmp,
                        terminal=terminal)
        self.addCleanup(agent.close)
        return agent

    def paired(self, dash, name="render-box", **apps):
        token, name = dash.new_token(name)
        self.write_settings(dash.base, token, name, **apps)
        return token, name

    def start_line(self, dash, name):
        return f'Velmora agent {VERSION} reporting to {dash.base} as "{name}".'

    def assertFirstLines(self, messages, dash, name):
        if has_nvidia_driver():
            self.skipTest("this machine has an NVIDIA driver")
        self.assertEqual(messages[:2], [no_gpu_warning(), self.start_line(dash, name)])

    def stop(self, agent):
        agent.interrupt()
        self.assertEqual(agent.finish(), 0)
        self.assertEqual(agent.out, b"")

    # -- start-up

    def test_not_paired(self):
        with open(os.path.join(self.tmp, "unpaired.json"), "w", encoding="utf-8") as f:
            f.write('{\n  "dashboard": "http://127.0.0.1:1",\n  "token": "",\n  "name": "x",\n'
                    '  "ollama": "",\n  "comfy": ""\n}\n')
        for path in (self.config, os.path.join(self.tmp, "unpaired.json")):
            with self.subTest(path=os.path.basename(path)):
                self.assertRun(self.run_agent("run", env={"VELMORA_AGENT_CONFIG": path}),
                               1, "", NOT_PAIRED)

    def test_first_report_at_once_as_the_dashboard_reads_it(self):
        dash = self.dashboard()
        ollama, comfy = self.apps()
        token, name = self.paired(dash, ollama=ollama.base, comfy=comfy.base + "/")
        agent = self.start()
        started = agent.await_line(self.start_line(dash, name), START)
        (first,) = dash.await_reports(1)
        # The next one would come 5 s later: this one didn't wait for an interval.
        self.assertLess(first["at"] - started, 3)

        self.assertEqual((first["method"], first["path"]), ("POST", "/api/agents/report"))
        self.assertEqual(
            {k: header(first, k) for k in
             ("Authorization", "Content-Type", "Accept", "User-Agent", "Content-Length", "Host")},
            {"Authorization": "Bearer " + token, "Content-Type": "application/json",
             "Accept": "application/json", "User-Agent": "velmora-agent/" + VERSION,
             "Content-Length": str(len(first["body"].encode())),
             "Host": dash.base[len("http://"):]})

        body = first["body"]
        masked = re.sub(r'^(\{"v":1,"state":"running","sentAt":)"[^"]*"', r'\1"<T>"', body)
        masked = re.sub(r'("host":)\{[^{}]*\}', r'\1<H>', masked, count=1)
        masked = re.sub(r'("gpus":)\[[^\[\]]*\]', r'\1<G>', masked, count=1)
        self.assertEqual(masked, '{"v":1,"state":"running","sentAt":"<T>","agent":{"version":"'
                         + VERSION + '"},"host":<H>,"gpus":<G>,"ollama":' + OLLAMA_RECORD
                         + ',"comfy":' + COMFY_RECORD + '}')

        rep = json.loads(body, object_pairs_hook=lambda pairs: pairs)
        fields = dict(rep)
        sent = datetime.datetime.strptime(fields["sentAt"], "%Y-%m-%dT%H:%M:%SZ")
        sent = sent.replace(tzinfo=datetime.timezone.utc).timestamp()
        self.assertLessEqual(sent, first["at"])
        self.assertLess(first["at"] - sent, 3)
        host = fields["host"]
        self.assertEqual([k for k, _ in host],
                         ["hostname", "os", "cpuModel", "cpuPercent", "memUsedBytes",
                          "memTotalBytes", "uptimeSeconds"])
        host = dict(host)
        self.assertIsInstance(host["hostname"], str)
        self.assertNotEqual(host["hostname"], "")
        for key in ("os", "cpuModel"):
            self.assertIsInstance(host[key], str)
        self.assertTrue(host["cpuPercent"] is None or 0 <= host["cpuPercent"] <= 100)
        self.assertLess(0, host["memUsedBytes"])
        self.assertLess(host["memUsedBytes"], host["memTotalBytes"])
        self.assertLessEqual(0, host["uptimeSeconds"])
        if not has_nvidia_driver():
            self.assertEqual(fields["gpus"], [])

        # Each reader asked its server in its own order, as a JSON client.
        self.assertEqual(ollama.paths(), ["/api/version", "/api/ps", "/api/tags"])
        self.assertEqual(comfy.paths(), ["/system_stats", "/queue", "/history?max_items=8"])
        self.assertEqual({r[2] for r in ollama.requests + comfy.requests}, {"application/json"})

        self.stop(agent)
        messages = agent.messages(self)
        self.assertFirstLines(messages, dash, name)
        self.assertEqual(messages[2:], ["Stopped."])

    def test_applications_off_or_down(self):
        down = "http://127.0.0.1:%d" % closed_port()
        cases = [
            ("off", "", "", "null", "null"),
            ("down", down, down + "/",
             '{"reachable":false,"error":"connection refused","version":null,"loaded":[],'
             '"installed":null}',
             '{"reachable":false,"error":"connection refused","version":null,"vramBytes":null,'
             '"running":[],"pending":0,"recent":[]}'),
        ]
        dash = self.dashboard()
        for what, ollama, comfy, ollama_json, comfy_json in cases:
            with self.subTest(what):
                before = len(dash.reports())
                self.paired(dash, what, ollama=ollama, comfy=comfy)
                agent = self.start()
                rep = dash.await_reports(before + 1, START)[-1]["body"]
                self.assertRegex(rep, r',"gpus":\[[^\[\]]*\],"ollama":')
                self.assertTrue(rep.endswith(f',"ollama":{ollama_json},"comfy":{comfy_json}}}'),
                                rep)
                self.stop(agent)

    # -- the loop's timing

    def test_interval_of_one_second_gives_two(self):
        dash = self.dashboard(interval=1)
        ollama, comfy = self.apps()
        self.paired(dash, ollama=ollama.base, comfy=comfy.base)
        agent = self.start()
        reports = dash.await_reports(3, START)
        for before, after in zip(reports, reports[1:]):
            self.assertTrue(1.9 <= after["at"] - before["at"] <= 4.5,
                            after["at"] - before["at"])
        self.stop(agent)

        # The ComfyUI reader lives as long as the run: a job seen at the second
        # look for the first time has the time of that look.
        second = report_of(reports[1])
        self.assertEqual(second["comfy"]["running"][0], {"id": JOB_A, "startedAt": None})
        job_b = second["comfy"]["running"][1]
        self.assertEqual(job_b["id"], JOB_B)
        self.assertIsNotNone(job_b["startedAt"])
        started = datetime.datetime.strptime(job_b["startedAt"], "%Y-%m-%dT%H:%M:%SZ")
        sent = datetime.datetime.strptime(second["sentAt"], "%Y-%m-%dT%H:%M:%SZ")
        self.assertTrue(datetime.timedelta(0) <= sent - started <= datetime.timedelta(seconds=2),
                        (started, sent))
        self.assertEqual(second["comfy"]["pending"], 1)
        self.assertEqual(agent.messages(self)[2:], ["Stopped."])

    def test_refused_token_while_the_file_holds_a_new_one(self):
        dash = self.dashboard(interval=1)
        old, name = self.paired(dash)
        agent = self.start()
        dash.await_reports(1, START)
        # Paired again meanwhile: the dashboard forgot the old token, the file has
        # the new one.
        new, _ = dash.new_token(name)
        self.write_settings(dash.base, new, name)
        dash.script(revoke=old)
        again_at = agent.await_line(TOKEN_AGAIN)
        reports = dash.await_reports(3)
        self.assertEqual([header(r, "Authorization") for r in reports],
                         ["Bearer " + old, "Bearer " + old, "Bearer " + new])
        # At once, not after the interval of 2 s.
        self.assertLess(reports[2]["at"] - reports[1]["at"], 1.5)
        self.assertTrue(reports[1]["at"] <= again_at <= reports[2]["at"] + 1)
        self.stop(agent)
        reports = dash.reports()
        self.assertEqual(report_of(reports[-1])["state"], "stopping")
        self.assertEqual(header(reports[-1], "Authorization"), "Bearer " + new)
        messages = agent.messages(self)
        self.assertFirstLines(messages, dash, name)
        self.assertEqual(messages[2:], [TOKEN_AGAIN, "Stopped."])

    def test_dashboard_down_is_told_at_the_third_failure(self):
        # The first answer sets the interval to 2 s; then three failures in a row
        # come after 2, 2 and 4 s, and the report after them 8 s later.
        dash = self.dashboard(interval=1)
        _, name = self.paired(dash)
        agent = self.start()
        dash.await_reports(1, START)
        dash.script(status=503, body="", count=3)
        reports = dash.await_reports(5, 40)
        gaps = [b["at"] - a["at"] for a, b in zip(reports, reports[1:])]
        for gap, want in zip(gaps, (2, 2, 4, 8)):
            self.assertTrue(want - 0.1 <= gap <= want + 1.5, gaps)
        warning = (f"warning: Can't reach the dashboard at {dash.base}: "
                   "the dashboard answered 503: Service Unavailable")
        warned = agent.await_line(warning)
        recovered = agent.await_line(RECOVERED)
        # Written with the third failure, not before it.
        self.assertTrue(reports[3]["at"] <= warned <= reports[4]["at"], (reports, warned))
        self.assertTrue(reports[4]["at"] <= recovered)
        self.stop(agent)
        messages = agent.messages(self)
        self.assertFirstLines(messages, dash, name)
        self.assertEqual(messages[2:], [warning, RECOVERED, "Stopped."])

    # -- stopping

    def test_interrupt_says_stopping_and_ends_well(self):
        dash = self.dashboard()
        ollama, comfy = self.apps()
        token, name = self.paired(dash, ollama=ollama.base, comfy=comfy.base)
        agent = self.start()
        dash.await_reports(1, START)
        self.stop(agent)
        reports = dash.reports()
        self.assertEqual([report_of(r)["state"] for r in reports], ["running", "stopping"])
        last = report_of(reports[1])
        self.assertEqual((last["v"], last["ollama"], last["comfy"]), (1, None, None))
        self.assertEqual(list(last), ["v", "state", "sentAt", "agent", "host", "gpus", "ollama",
                                      "comfy"])
        self.assertEqual(last["agent"], {"version": VERSION})
        self.assertEqual(header(reports[1], "Authorization"), "Bearer " + token)
        # The applications aren't asked for the last report.
        self.assertEqual(len(ollama.paths()), 3)
        messages = agent.messages(self)
        self.assertFirstLines(messages, dash, name)
        self.assertEqual(messages[2:], ["Stopped."])

    def test_ctrl_c_in_the_console_and_a_second_one_during_the_last_report(self):
        dash = self.dashboard()
        _, name = self.paired(dash)
        agent = self.start(terminal=True)
        dash.await_reports(1, START)
        dash.script(status=200, body='{"ok":true}', delay=1.5)
        agent.interrupt()
        reports = dash.await_reports(2)
        self.assertEqual(report_of(reports[1])["state"], "stopping")
        agent.interrupt()  # while the dashboard still holds the last report
        self.assertEqual(agent.finish(), 0)
        messages = agent.messages(self)
        self.assertFirstLines(messages, dash, name)
        self.assertEqual(messages[2:], ["Stopped."])

    def test_interrupt_abandons_the_report_in_flight(self):
        dash = self.dashboard(interval=1)
        _, name = self.paired(dash)
        agent = self.start()
        dash.await_reports(1, START)
        dash.script(status=200, body='{"ok":true}', delay=8)
        dash.await_reports(2)  # which the dashboard now holds for 8 s
        asked = time.time()
        agent.interrupt()
        reports = dash.await_reports(3)
        self.assertEqual([report_of(r)["state"] for r in reports],
                         ["running", "running", "stopping"])
        self.assertLess(reports[2]["at"] - asked, 2)
        self.assertEqual(agent.finish(), 0)
        self.assertLess(time.time() - asked, 4)
        messages = agent.messages(self)
        self.assertFirstLines(messages, dash, name)
        self.assertEqual(messages[2:], ["Stopped."])

    def test_last_report_unanswered(self):
        dash = self.dashboard()
        _, name = self.paired(dash)
        agent = self.start()
        dash.await_reports(1, START)
        dash.script(status=200, body='{"ok":true}', delay=8)
        asked = time.time()
        self.stop(agent)
        # The last report gets 3 s.
        self.assertTrue(2.9 <= time.time() - asked <= 7, time.time() - asked)
        messages = agent.messages(self)
        self.assertFirstLines(messages, dash, name)
        self.assertEqual(len(messages), 4, messages)
        self.assertTrue(messages[2].startswith("warning: " + STOP_FAILED), messages[2])
        self.assertGreater(len(messages[2]), len("warning: " + STOP_FAILED))
        self.assertEqual(messages[3], "Stopped.")
