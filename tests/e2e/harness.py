"""What the end-to-end tests share: running the built agent and a test case with a
folder of its own.

The same tests run against the native binary and against the Windows exe under
Wine; `AGENT` is set once by run_e2e.py before any test runs.
"""

import dataclasses
import fcntl
import os
import re
import struct
import subprocess
import termios
import tempfile
import unittest


@dataclasses.dataclass
class Result:
    status: int
    out: bytes
    err: bytes


class Agent:
    """The binary under test, natively or through tools/wine-run."""

    def __init__(self, exe, wine=None, timeout=120):
        self.exe = os.path.abspath(exe)
        self.wine = os.path.abspath(wine) if wine else None
        self.timeout = timeout

    @property
    def windows(self):
        return self.wine is not None

    # The longest single argument the platform passes on. Windows caps the whole
    # command line at 32,767 UTF-16 units (the program's path included); a longer
    # one does not start the process at all, under Wine as on Windows.
    @property
    def max_arg(self):
        return 32000 if self.windows else 100000

    def _env(self, env):
        full_env = dict(os.environ)
        if self.windows:
            # Wine turns the Linux arguments into UTF-16 by the locale's charset.
            full_env["LC_ALL"] = "C.UTF-8"
        return with_overrides(full_env, env)

    def _cmd(self, args):
        return ([self.wine] if self.wine else []) + [self.exe] + list(args)

    def command(self, *args):
        """The command line that runs the agent with args."""
        return self._cmd(args)

    def environment(self, env=None):
        """This process's environment with the changes of env, as run() uses it."""
        return self._env(env)

    def run(self, *args, env=None, cwd=None, stdin=b""):
        """Runs the agent with args and gives its exit status and both streams.

        env: variables added to (or, with the value None, removed from) this
        process's environment.
        """
        p = subprocess.run(self._cmd(args), input=stdin, capture_output=True,
                           env=self._env(env), cwd=cwd, timeout=self.timeout, check=False)
        return Result(p.returncode, p.stdout, p.stderr)

    def run_in_console(self, *args, env=None, cwd=None):
        """Runs the agent in a terminal (a console window under Wine) 200 columns
        wide, so nothing wraps. Both streams land in `out` as the screen shows them:
        with Wine's cursor codes taken out and line ends as bare line feeds.
        """
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
        try:
            p = subprocess.Popen(self._cmd(args), stdin=slave, stdout=slave, stderr=slave,
                                 env=self._env(env), cwd=cwd, start_new_session=True)
        finally:
            os.close(slave)
        chunks = []
        try:
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: every holder of the terminal is gone
                    break
                if not chunk:
                    break
                chunks.append(chunk)
        finally:
            os.close(master)
        status = p.wait(timeout=self.timeout)
        return Result(status, screen_text(b"".join(chunks)), b"")


def screen_text(raw):
    """The text of terminal output: cursor show/hide and erase-line codes dropped,
    cursor-forward codes as the blanks they skip, carriage returns dropped."""
    text = re.sub(rb"\x1b\[\?25[lh]|\x1b\[K", b"", raw)
    text = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), text)
    return text.replace(b"\r", b"")


AGENT = None


# The texts that tell a person what to type, in each platform's own words.
def needs_admin(action):
    """The error line of a command that needs elevation."""
    if AGENT.windows:
        return (f"error: {action} needs PowerShell run as administrator "
                "(right-click \u203a Run as administrator)\n")
    return f"error: {action} needs root: run it with sudo\n"


def install_next():
    """Pairing's last line while no service is installed."""
    if AGENT.windows:
        return "Now start it as a service: .\\velmora-agent.exe install\n"
    return "Now start it as a service: sudo velmora-agent install\n"


def only_admins_read(path):
    """The error line of a settings file that only an administrator may read."""
    if AGENT.windows:
        return f"error: only administrators can read {path}: run PowerShell as administrator\n"
    return f"error: only root can read {path}: run it with sudo\n"


def with_overrides(full_env, env):
    """full_env with env's variables added, or removed where their value is None."""
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    return full_env


class AgentCase(unittest.TestCase):
    """A test with a temporary folder of its own, where the settings file lives.

    Tests run in parallel threads: keep state in the instance, and use no class or
    module fixtures (setUpClass and setUpModule are not called).
    """

    maxDiff = None

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="velmora-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        self.config = os.path.join(self.tmp, "config.json")

    def run_agent(self, *args, env=None, **kwargs):
        """Runs the agent with the settings file in this test's folder."""
        full_env = {"VELMORA_AGENT_CONFIG": self.config}
        full_env.update(env or {})
        return AGENT.run(*args, env=full_env, **kwargs)

    def assertRun(self, result, status, out, err):
        """Compares the whole run: exit status and the exact bytes of both streams."""
        if isinstance(out, str):
            out = out.encode()
        if isinstance(err, str):
            err = err.encode()
        self.assertEqual((result.status, result.out, result.err), (status, out, err))

    def settings(self):
        """The settings file's bytes, or None when there is none."""
        try:
            with open(self.config, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


# ------------------------------------------- shared by the pair, config and status tests

import contextlib  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import urllib.request  # noqa: E402
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Where pairing looks for Ollama and ComfyUI when it isn't told.
OLLAMA_USUAL = 11434
COMFY_USUAL = (8188, 8000)


def settings_text(dashboard, token, name, ollama="", comfy=""):
    """The settings file exactly as the agent writes it."""
    values = [("dashboard", dashboard), ("token", token), ("name", name),
              ("ollama", ollama), ("comfy", comfy)]
    return ("{\n" + ",\n".join(f"  {json.dumps(k)}: {json.dumps(v)}" for k, v in values)
            + "\n}\n").encode()


def free_port():
    """A loopback port on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


@contextlib.contextmanager
def usual_ports(case, serve=None):
    """The usual ports of Ollama and ComfyUI, for this test alone: every test that
    probes them or serves on them takes this lock, machine-wide, so that parallel
    runs (and both builds' runs) don't see each other's fake applications. Skips
    the test when something else listens there. serve maps usual ports to the
    answers of an App to run there while the lock is held; gives {port: App}."""
    path = os.path.join(tempfile.gettempdir(), "velmora-e2e-usual-ports.lock")
    with open(path, "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        apps = {}
        try:
            for port in (OLLAMA_USUAL,) + COMFY_USUAL:
                if listening(port):
                    case.skipTest(f"something outside these tests listens on 127.0.0.1:{port}")
            for port, answers in (serve or {}).items():
                apps[port] = App(answers, port)
            yield apps
        finally:
            for app in apps.values():
                app.close()
            fcntl.flock(lock, fcntl.LOCK_UN)


class App:
    """A local application's HTTP interface on 127.0.0.1, on the given port (0: any):
    for each path and query a body with status 200, a (status, body) pair, or a list
    of those given in turn (the last one then kept); 404 otherwise. Records every
    request as (method, target, Accept header)."""

    def __init__(self, answers, port=0):
        self.answers = answers
        self.lock = threading.Lock()
        self.requests = []
        app = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                with app.lock:
                    n = sum(1 for r in app.requests if r[1] == self.path)
                    app.requests.append((self.command, self.path, self.headers.get("Accept")))
                answer = app.answers.get(self.path, (404, "404: Not Found"))
                if isinstance(answer, list):
                    answer = answer[min(n, len(answer) - 1)]
                status, body = answer if isinstance(answer, tuple) else (200, answer)
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def paths(self):
        with self.lock:
            return [r[1] for r in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


OLLAMA_ANSWERS = {
    "/api/version": '{"version":"0.5.7"}',
    "/api/ps": json.dumps({"models": [
        {"name": "llama3.1:8b", "model": "llama3.1:8b", "size": 6654289920,
         "size_vram": 6654289920, "expires_at": "2026-05-01T14:38:31+02:00",
         "context_length": 8192},
        {"name": "nomic-embed-text:latest", "model": "nomic-embed-text:latest",
         "size": 849530880, "size_vram": 0, "expires_at": "2026-05-01T12:43:31Z"}]}),
    "/api/tags": json.dumps({"models": [{"name": "llama3.1:8b"}, {"name": "qwen2.5:14b"}]}),
}

COMFY_ANSWERS = {
    "/system_stats": json.dumps({
        "system": {"os": "nt", "comfyui_version": "0.3.27"},
        "devices": [{"name": "cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync", "type": "cuda",
                     "index": 0, "vram_total": 25756696576, "vram_free": 24110956544,
                     "torch_vram_total": 1073741824, "torch_vram_free": 1052770304}]}),
    "/queue": json.dumps({"queue_running": [[12, "3f9d2c4e-8b1a-4c7e-9f0d-2a6b5e8c1d47", {}, {}, []]],
                          "queue_pending": [[13, "b7e4a1c9", {}, {}, []],
                                            [14, "c8f5b2d0", {}, {}, []]]}),
    "/history?max_items=8": "{}",
}


def has_nvidia_driver():
    if AGENT.windows:
        return False  # the test's own Wine prefix never holds nvml.dll
    import ctypes
    try:
        ctypes.CDLL("libnvidia-ml.so.1")
        return True
    except OSError:
        return False


class Dashboard:
    """tools/devdash.py as a process of the test, on a port of its own."""

    def __init__(self, folder, interval=None, options=()):
        port_file = os.path.join(folder, "devdash.port")
        cmd = [sys.executable, os.path.join(ROOT, "tools", "devdash.py"), "--port", "0",
               "--port-file", port_file]
        if interval is not None:
            cmd += ["--interval", str(interval)]
        cmd += list(options)  # more of devdash.py's options
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The line comes once the port file is in place; reading on keeps the pipe
        # from filling up.
        if not self.proc.stderr.readline():
            raise RuntimeError("devdash.py didn't start: status %s" % self.proc.wait())
        self.drain = threading.Thread(target=self.proc.stderr.read, daemon=True)
        self.drain.start()
        with open(port_file, encoding="ascii") as f:
            self.base = "http://127.0.0.1:%d" % int(f.read())
        # Where the test's own calls go, and how: the agent's address (base) may
        # name the dashboard otherwise.
        self.dev = self.base
        self.context = None

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.drain.join(timeout=10)
        self.proc.stderr.close()

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.dev + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10, context=self.context) as r:
            return json.loads(r.read())

    def new_code(self, code=None):
        """A pairing code that the dashboard takes once: a fresh one, or this one."""
        return self._call("POST", "/dev/codes", {"code": code} if code else {})["code"]

    def paired(self):
        """The PCs paired so far: {"token", "name", "code"} each."""
        return self._call("GET", "/dev/pcs")

    def pair_requests(self):
        """The bodies of the pairing requests received, parsed."""
        return [json.loads(r["body"]) for r in self._call("GET", "/dev/requests")
                if r["path"] == "/api/agents/pair"]


def as_other_user(cmd):
    """cmd run as a user that isn't root, or None when that can't be done here. A
    test run as such a user runs cmd as it is."""
    if os.geteuid() != 0:
        return cmd
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    return [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"] + cmd


class WinePrefix:
    """A Wine prefix of a test's own, for what changes the machine: its service
    control manager, its registry and its C: drive. Its wineserver stays up until
    close(), because under Wine a service process ends with the wineserver, which
    otherwise goes 3 s after the last ordinary process.

    Wine keeps no events, but its own debug channels print each ReportEventW call;
    the prefix's services (and so the agent's service) write them to `log`.
    """

    DEBUG = "-all,fixme+advapi,trace+eventlog,warn+eventlog,err+eventlog"

    def __init__(self, folder):
        self.path = os.path.join(folder, "wineprefix")
        self.log = os.path.join(folder, "wine.log")
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all", WINEARCH="win64",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
        self.env.pop("VELMORA_AGENT_CONFIG", None)

    def boot(self):
        """Makes the prefix and starts its wineserver; close() ends it, also after a
        boot that failed half-way."""
        os.mkdir(self.path)
        # Made first, and left to settle: while wineboot's set-up runs, the service
        # manager's database stays locked.
        subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=300)
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=300)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=60)
        # The first process of the server starts the prefix's services, which keep
        # its standard error and debug channels.
        with open(self.log, "wb") as log:
            subprocess.run(["wine", "cmd", "/c", "exit"], env=dict(self.env, WINEDEBUG=self.DEBUG),
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True,
                           timeout=300)

    def close(self):
        if os.path.isdir(self.path):
            subprocess.run(["wineserver", "-k"], env=self.env, timeout=60, check=False)

    def unix(self, windows_path):
        """The Linux path of a path on the prefix's C: drive."""
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(self.path, "drive_c", *windows_path[3:].split("\\"))

    def run(self, *cmd, env=None, timeout=120):
        """Runs a Windows program of the prefix (or a .exe by its Linux path)."""
        full_env = dict(self.env)
        full_env.update(env or {})
        p = subprocess.run(["wine"] + list(cmd), stdin=subprocess.DEVNULL, capture_output=True,
                           env=full_env, timeout=timeout, check=False)
        return Result(p.returncode, p.stdout, p.stderr)

    def events(self):
        """The events written so far: (type, ID, message) as Wine's ReportEventW
        traces name them, e.g. ("0x0001", "0x00000003", "Can't start: ...")."""
        with open(self.log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        found = []
        call = re.compile(r"fixme:advapi:ReportEventW \([0-9A-F]+,(0x[0-9a-f]+),0x[0-9a-f]+,"
                          r"(0x[0-9a-f]+),[0-9A-F]+,0x0001,")
        message = re.compile(r"[a-z]+:eventlog:ReportEventW L\"(.*)\"$")
        lines = text.splitlines()
        for i, line in enumerate(lines):
            m = call.search(line)
            if not m:
                continue
            # The message follows in a line of the same thread.
            thread = line.split(":", 1)[0] + ":"
            text_line = next((message.search(later) for later in lines[i + 1:]
                              if later.startswith(thread) and message.search(later)), None)
            found.append((m.group(1), m.group(2),
                          text_line.group(1).replace('\\"', '"') if text_line else None))
        return found
