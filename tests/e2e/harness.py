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
        for name, value in (env or {}).items():
            if value is None:
                full_env.pop(name, None)
            else:
                full_env[name] = value
        return full_env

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
