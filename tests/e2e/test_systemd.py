"""The native agent as a systemd service, for real: systemd booted in a root of
the test's own (sandbox.Systemd), the development dashboard on that root's own
loopback, and the built binary and the Debian package (tools/package, made from
the same binary) installed, run, stopped, killed and removed in it.
"""

import json
import os
import subprocess
import sys

import harness
import sandbox
from test_run import NOT_PAIRED
from test_service import REMOVED

UNIT = "velmora-agent.service"
REMOVED_PACKAGED = ("Removed the token and stopped the service; apt remove velmora-agent removes "
                    "the rest. Remove the PC on the dashboard too, so its token stops working "
                    "there.\n")
# Everything the test waits for comes well within this; the restart after a kill
# alone takes the unit's 10 s.
BOUND = 60
DROP_IN = f"/etc/systemd/system/{UNIT}.d"

# Asks the development dashboard inside the root (its loopback isn't this one's).
ASK = """
import json, sys, urllib.request
method, url, body = sys.argv[1], sys.argv[2], sys.argv[3]
req = urllib.request.Request(url, data=body.encode() if body else None, method=method)
with urllib.request.urlopen(req, timeout=10) as r:
    sys.stdout.write(r.read().decode())
"""


def installed(path):
    return (f"Installed at {path} and running as {UNIT}: it reports to the dashboard every 5 "
            "seconds, and starts at boot.\n")


class Booted(harness.AgentCase):
    """One booted root per test, with its dashboard."""

    def setUp(self):
        why = sandbox.Systemd.unavailable()
        if why:
            self.skipTest(why)
        super().setUp()
        os.chmod(self.tmp, 0o755)
        self.system = sandbox.Systemd(self.tmp)
        self.addCleanup(self.system.close)
        self.system.boot(BOUND)
        port_file = os.path.join(self.tmp, "devdash.port")
        self.system.popen(sys.executable, os.path.join(harness.ROOT, "tools", "devdash.py"),
                                 "--port", "0", "--port-file", port_file,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sandbox.wait_for("the dashboard", lambda: os.path.exists(port_file), BOUND)
        with open(port_file, encoding="ascii") as f:
            self.dashboard = "http://127.0.0.1:%d" % int(f.read())

    # ---- inside the root

    def sh(self, *cmd):
        return self.system.run(*cmd)

    def ok(self, *cmd):
        r = self.sh(*cmd)
        self.assertEqual(r.status, 0, (cmd, r))
        return r.out.decode()

    def ask(self, method, path, body=None):
        out = self.ok(sys.executable, "-c", ASK, method, self.dashboard + path,
                      json.dumps(body) if body is not None else "")
        return json.loads(out)

    def show(self, *props):
        out = self.ok("systemctl", "show", "--property=" + ",".join(props), UNIT)
        return dict(line.split("=", 1) for line in out.splitlines())

    def exists(self, path):
        return self.sh("test", "-e", path).status == 0

    def account(self):
        r = self.sh("getent", "passwd", "velmora-agent")
        return r.out.decode().strip() if r.status == 0 else None

    def reports(self, state=None):
        """The reports the dashboard got: (token, report) each."""
        found = []
        for r in self.ask("GET", "/dev/requests"):
            if r["path"] != "/api/agents/report":
                continue
            auth = dict((k.lower(), v) for k, v in r["headers"]).get("authorization", "")
            report = json.loads(r["body"])
            if state is None or report["state"] == state:
                found.append((auth.removeprefix("Bearer "), report))
        return found

    def pair(self, exe):
        code = self.ask("POST", "/dev/codes", {})["code"]
        r = self.sh(exe, "pair", self.dashboard, code, "--allow-http", "--ollama", "off",
                    "--comfy", "off")
        self.assertEqual((r.status, r.err), (0, b""), r)
        token = self.ask("GET", "/dev/pcs")[-1]["token"]
        return r.out.decode(), token

    def drop_in(self):
        """The test's own drop-in for the unit: one GPU scripted for the fake NVML
        library, and, for the sanitizers' build, no leak check at the end (it needs
        to stop the process's threads the way a debugger does, which the unit
        forbids)."""
        self.ok("mkdir", "-p", DROP_IN)
        self.ok("sh", "-c", "printf '[Service]\\nEnvironment=FAKE_NVML_SCRIPT=count=1 "
                f"ASAN_OPTIONS=detect_leaks=0\\n' >{DROP_IN}/test.conf")

    def fake_gpu(self):
        """The fake NVML library where the service's loader finds the driver's."""
        build = os.environ.get("VELMORA_BUILD_DIR") or os.path.dirname(
            os.path.dirname(os.path.dirname(harness.AGENT.exe)))
        lib = os.path.join(build, "tests", "collect", "fake_nvml.so")
        if not os.path.exists(lib):
            return False
        self.ok("install", "-m", "0644", lib, "/usr/lib/libnvidia-ml.so.1")
        return True

    def active(self):
        return self.show("ActiveState")["ActiveState"] == "active"

    def wait_report(self, token, state="running", after=0):
        def arrived():
            got = self.reports(state)
            return got[after:] if len(got) > after and all(t == token for t, _ in got) else None
        return sandbox.wait_for(f"a {state} report", arrived, BOUND)


class Service(Booted):
    """The built binary, installed by itself."""

    def test_install_run_stop_restart_and_uninstall(self):
        exe = harness.AGENT.exe
        out, token = self.pair(exe)
        self.assertTrue(out.endswith('on the dashboard.\n' + harness.install_next()), out)
        self.assertEqual(self.ok("stat", "-c", "%a %U:%G", "/etc/velmora-agent",
                                 "/etc/velmora-agent/config.json"),
                         "700 root:root\n600 root:root\n")

        # What isn't the agent's to take stops install before anything changes.
        self.ok("useradd", "--uid", "1500", "--shell", "/bin/bash", "velmora-agent")
        self.assertRun(self.sh(exe, "install"), 1, "",
                       "error: the user name velmora-agent is taken by an account that can log "
                       "in (uid 1500, shell /bin/bash): the service won't run as it; remove or "
                       "rename that account first\n")
        self.ok("userdel", "velmora-agent")
        self.ok("sh", "-c", f"printf '[Service]\\nExecStart=/bin/true\\n' >/etc/systemd/system/{UNIT}")
        self.assertRun(self.sh(exe, "install"), 1, "",
                       f"error: /etc/systemd/system/{UNIT} is there already and isn't this "
                       "agent's: move it away first\n")
        self.ok("rm", f"/etc/systemd/system/{UNIT}")
        self.assertFalse(self.exists("/usr/local/bin/velmora-agent"))
        self.assertIsNone(self.account())

        gpu = self.fake_gpu()
        self.drop_in()
        self.assertRun(self.sh(exe, "install"), 0, installed("/usr/local/bin/velmora-agent"), "")
        self.assertTrue(self.active())
        self.assertEqual(self.ok("systemctl", "is-enabled", UNIT), "enabled\n")
        user = self.account().split(":")
        self.assertLess(int(user[2]), 1000, user)
        self.assertEqual(user[6], "/usr/sbin/nologin")
        # Root's settings, which the service's group may read.
        self.assertEqual(self.ok("stat", "-c", "%a %U:%G", "/etc/velmora-agent",
                                 "/etc/velmora-agent/config.json"),
                         "750 root:velmora-agent\n640 root:velmora-agent\n")
        with open(os.path.join(harness.ROOT, "src", "service", "velmora-agent.service.in")) as f:
            self.assertEqual(self.ok("cat", f"/etc/systemd/system/{UNIT}"),
                             f.read().replace("@EXEC@", "/usr/local/bin/velmora-agent"))

        _, report = self.wait_report(token)[0]
        if gpu:
            self.assertEqual([g["name"] for g in report["gpus"]], ["Fake GPU 0"])
        status = self.ok(exe, "status")
        self.assertIn("\nService: running\n", status)
        # systemd's own view: ready, the status line, the lines in the journal with
        # their priority and without a time.
        props = self.show("StatusText", "MainPID", "User")
        self.assertEqual(props["StatusText"], f"Reporting to {self.dashboard} every 5 s.")
        self.assertEqual(props["User"], "velmora-agent")
        journal = [json.loads(line) for line in self.ok(
            "journalctl", "-u", UNIT, "-o", "json", "--output-fields=MESSAGE,PRIORITY,_PID"
        ).splitlines()]
        lines = [(e["PRIORITY"], e["MESSAGE"]) for e in journal if e.get("_PID") == props["MainPID"]]
        self.assertIn(("6", f'Velmora agent 0.1.0 reporting to {self.dashboard} as "{self.ask("GET", "/dev/pcs")[-1]["name"]}".'), lines)

        # Again: updated in place (the old process said it was stopping), a new
        # process.
        self.assertRun(self.sh(exe, "install"), 0, installed("/usr/local/bin/velmora-agent"), "")
        self.assertNotEqual(self.show("MainPID")["MainPID"], props["MainPID"])
        self.assertTrue(self.active())
        self.assertEqual(len(self.reports("stopping")), 1)

        # A stop brings one "stopping" report, and nothing after it.
        self.wait_report(token, after=len(self.reports("running")))
        before = self.reports()
        self.ok("systemctl", "stop", UNIT)
        self.assertEqual(self.show("ActiveState")["ActiveState"], "inactive")
        after = self.reports()
        self.assertEqual([r["state"] for _, r in after[len(before):]], ["stopping"])
        self.assertEqual(after[-1][0], token)
        self.assertIn("\nService: stopped\n", self.ok(exe, "status"))

        # A killed service comes back, 10 s later, by the unit's own restart.
        self.ok("systemctl", "start", UNIT)
        killed = self.show("MainPID")["MainPID"]
        self.ok("kill", "-KILL", killed)
        sandbox.wait_for("the restart to be planned", lambda: self.show(
            "SubState")["SubState"] == "auto-restart", BOUND)
        self.assertIn("\nService: activating (auto-restart)\n", self.ok(exe, "status"))
        sandbox.wait_for("the restart", lambda: self.active() and self.show(
            "MainPID")["MainPID"] not in ("0", killed), BOUND)

        self.ok("rm", "-r", DROP_IN)
        self.assertRun(self.sh(exe, "uninstall"), 0, REMOVED, "")
        self.assertEqual(self.show("LoadState")["LoadState"], "not-found")
        for path in (f"/etc/systemd/system/{UNIT}", "/usr/local/bin/velmora-agent",
                     "/etc/velmora-agent", f"/etc/systemd/system/multi-user.target.wants/{UNIT}"):
            self.assertFalse(self.exists(path), path)
        self.assertIsNone(self.account())
        self.assertEqual(self.sh("getent", "group", "velmora-agent").status, 2)
        self.assertRun(self.sh(exe, "status"), 1, "", NOT_PAIRED)


class Package(Booted):
    """The Debian package, made from the same binary by tools/package."""

    def test_package_install_pair_install_uninstall_purge(self):
        deb_dir = os.path.join(self.tmp, "deb")
        p = subprocess.run([os.path.join(harness.ROOT, "tools", "package"), "--exe",
                            harness.AGENT.exe, deb_dir], capture_output=True, timeout=300,
                           check=False)
        self.assertEqual(p.returncode, 0, p)
        deb = os.path.join(deb_dir, "velmora-agent_0.1.0_amd64.deb")
        self.drop_in()
        self.ok("dpkg", "-i", deb)
        # Installed, but not started nor enabled until the PC is paired.
        self.assertEqual(self.show("LoadState", "ActiveState", "UnitFileState"),
                         {"LoadState": "loaded", "ActiveState": "inactive",
                          "UnitFileState": "disabled"})
        self.assertIsNotNone(self.account())

        exe = "/usr/bin/velmora-agent"
        out, token = self.pair(exe)
        self.assertTrue(out.endswith(harness.install_next()), out)
        self.assertRun(self.sh(exe, "install"), 0, installed(exe), "")
        self.assertTrue(self.active())
        self.assertFalse(self.exists(f"/etc/systemd/system/{UNIT}"))
        self.assertFalse(self.exists("/usr/local/bin/velmora-agent"))
        self.wait_report(token)
        self.assertIn("\nService: running\n", self.ok(exe, "status"))

        self.assertRun(self.sh(exe, "uninstall"), 0, REMOVED_PACKAGED, "")
        self.assertEqual(self.show("ActiveState", "UnitFileState"),
                         {"ActiveState": "inactive", "UnitFileState": "disabled"})
        self.assertFalse(self.exists("/etc/velmora-agent"))
        self.assertEqual(len(self.reports("stopping")), 1)

        self.ok("rm", "-r", DROP_IN)
        self.ok("dpkg", "--purge", "velmora-agent")
        self.assertEqual(self.show("LoadState")["LoadState"], "not-found")
        for path in (exe, f"/lib/systemd/system/{UNIT}", "/etc/velmora-agent",
                     f"/etc/systemd/system/multi-user.target.wants/{UNIT}"):
            self.assertFalse(self.exists(path), path)
        self.assertIsNone(self.account())
