"""Roots of the tests' own for the native agent's commands that change the system
(the service's user, unit and binary), and a systemd booted in one of them.

Both are made by sandbox.sh in namespaces of their own: an overlay of / on a
tmpfs, fresh /tmp, /run and /var/tmp, its own network with loopback up. systemd
is never booted on the machine's own root (its tmpfiles would empty the real /tmp
and /var/tmp): only in such a root, with a cgroup of its own.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "sandbox.sh")
UNSHARE = ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--net", "--uts", "--ipc",
           "--propagation", "private"]
# What the commands inside see of the environment.
BASE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "LC_ALL": "C.UTF-8"}


def unavailable():
    """Why no sandbox can be made here, or None."""
    if harness.AGENT.windows:
        return "the sandbox is for the native binary"
    if os.geteuid() != 0:
        return "making a root of the tests' own needs root"
    for tool in ("unshare", "nsenter", "ip", "chroot"):
        if shutil.which(tool) is None:
            return f"{tool} isn't installed"
    return None


def env_of(env):
    full = dict(BASE_ENV)
    full.update(env or {})
    return full


class Sandbox:
    """One command at a time, each in a fresh root: what a command changes outside
    the shared folder is gone when it ends."""

    def __init__(self, shared):
        self.shared = shared

    def run(self, *cmd, env=None, timeout=120):
        base = tempfile.mkdtemp(prefix="velmora-sandbox-")
        try:
            p = subprocess.run(UNSHARE + [SCRIPT, base, self.shared, "--"] + list(cmd),
                               stdin=subprocess.DEVNULL, capture_output=True, env=env_of(env),
                               timeout=timeout, check=False)
        finally:
            os.rmdir(base)
        return harness.Result(p.returncode, p.stdout, p.stderr)


def cgroup2_root():
    """Where the machine's cgroup2 hierarchy is mounted, or None."""
    for path in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        with open("/proc/self/mounts", encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 2 and fields[1] == path and fields[2] == "cgroup2":
                    return path
    return None


def wait_for(what, check, bound):
    """Polls check until it gives something true, for at most bound seconds."""
    deadline = time.monotonic() + bound
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {bound} s waiting for {what}")
        time.sleep(0.1)


class Systemd:
    """systemd booted as PID 1 of a root of its own. run() runs a command inside
    it (nsenter into all its namespaces); close() ends it by the PID of the process
    that this test started, which takes everything inside along."""

    def __init__(self, shared, name="velmora-e2e"):
        self.shared = shared
        self.name = name
        self.proc = None
        self.pid = None
        self.cgroup = None
        self.base = None
        self.started = []  # processes started inside, which end with it

    @staticmethod
    def unavailable():
        why = unavailable()
        if why:
            return why
        if not os.path.exists("/lib/systemd/systemd"):
            return "systemd isn't installed"
        if cgroup2_root() is None:
            return "this machine has no cgroup2 hierarchy for the test's systemd"
        return None

    def boot(self, bound=60):
        self.base = tempfile.mkdtemp(prefix="velmora-systemd-")
        self.cgroup = os.path.join(cgroup2_root(), os.path.basename(self.base))
        os.mkdir(self.cgroup)
        # The cgroup first, so that the namespace's own cgroup hierarchy starts there.
        cmd = ["/bin/sh", "-c", 'echo $$ >"$0/cgroup.procs" && exec "$@"', self.cgroup] + \
            UNSHARE + ["--cgroup", SCRIPT, self.base, self.shared, "--boot", self.name]
        self.log = open(os.path.join(self.shared, "systemd.log"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env_of({}))

        def child():
            if self.proc.poll() is not None:
                raise AssertionError("the test's systemd ended at once: see systemd.log")
            try:
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    pids = f.read().split()
                if not pids:
                    return None
                with open(f"/proc/{pids[0]}/comm") as f:
                    return int(pids[0]) if f.read().strip() == "systemd" else None
            except OSError:
                return None

        self.pid = wait_for("systemd to start", child, bound)

        def up():
            state = self.run("systemctl", "is-system-running").out.strip()
            return state in (b"running", b"degraded")

        wait_for("systemd to finish booting", up, bound)

    def command(self, *cmd):
        return ["nsenter", "-t", str(self.pid), "-a", "-r", "-w", "--"] + list(cmd)

    def run(self, *cmd, env=None, timeout=120):
        p = subprocess.run(self.command(*cmd), stdin=subprocess.DEVNULL, capture_output=True,
                           env=env_of(env), timeout=timeout, check=False)
        return harness.Result(p.returncode, p.stdout, p.stderr)

    def popen(self, *cmd, env=None, **kwargs):
        """Starts a command inside that runs until the root ends."""
        p = subprocess.Popen(self.command(*cmd), stdin=subprocess.DEVNULL, env=env_of(env),
                             **kwargs)
        self.started.append(p)
        return p

    def close(self):
        if self.proc is not None:
            # unshare --kill-child takes systemd, and with it the PID namespace.
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=60)
            self.log.close()
            for p in self.started:
                p.wait(timeout=60)
        if self.cgroup:
            # The namespace's cgroups empty as its processes go; the deepest first.
            def removed():
                for top, dirs, _ in os.walk(self.cgroup, topdown=False):
                    try:
                        os.rmdir(top)
                    except OSError:
                        pass
                return not os.path.exists(self.cgroup)

            wait_for("the test's cgroups to empty", removed, 60)
        if self.base:
            os.rmdir(self.base)
