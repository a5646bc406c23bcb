"""The service: the install and uninstall commands of both binaries, and, under
Wine, the real velmora-agent.exe run as the service VelmoraAgent by Wine's
service control manager, reporting to the development dashboard.

Natively there is no service manager: install answers with the stand-in's error,
uninstall finds nothing to remove but the settings. Under Wine every test that
changes the machine has a Wine prefix of its own (harness.WinePrefix), so its
service manager, registry and C: drive are the test's.
"""

import json
import os
import subprocess
import time

import harness
from test_run import DevDash, NOT_PAIRED, START, SOON, no_gpu_warning

VERSION = "0.1.0"
REMOVED = ("Removed the service, the agent and its token. Remove the PC on the dashboard too, "
           "so its token stops working there.\n")
NEEDS_ADMIN = ("error: %s needs PowerShell run as administrator "
               "(right-click \u203a Run as administrator)\n")
INSTALLED = r"C:\Program Files\VelmoraAgent\velmora-agent.exe"

# Event types and IDs as ReportEventW takes them.
ERROR, WARNING, INFORMATION = "0x0001", "0x0002", "0x0004"


def write_settings(path, dashboard="https://velmora.example.com", token="t0k3n", name="pc"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(harness.settings_text(dashboard, token, name))


class Commands(harness.AgentCase):
    """install and uninstall of the native binary, against its stand-ins."""

    def setUp(self):
        if harness.AGENT.windows:
            self.skipTest("the Windows exe has a service manager: see UnderWine")
        super().setUp()

    def test_install_needs_windows_but_a_paired_pc_first(self):
        self.assertRun(self.run_agent("install"), 1, "", NOT_PAIRED)
        write_settings(self.config)
        self.assertRun(self.run_agent("install", "--ignored"), 1, "",
                       "error: installing the service needs Windows\n")
        self.assertTrue(os.path.exists(self.config))

    def test_uninstall_removes_the_settings(self):
        write_settings(self.config)
        # A killed save's temporary file holds a copy of the token too.
        leftover = os.path.join(self.tmp, ".config-3141.json")
        write_settings(leftover)
        self.assertRun(self.run_agent("uninstall"), 0, REMOVED, "")
        self.assertFalse(os.path.exists(self.config))
        self.assertFalse(os.path.exists(leftover))
        # Nothing left to remove is no failure.
        self.assertRun(self.run_agent("uninstall"), 0, REMOVED, "")

    def test_both_need_an_administrator(self):
        write_settings(self.config)
        for word, action in (("install", "Installing the service"),
                             ("uninstall", "Removing the service")):
            with self.subTest(word):
                cmd = harness.as_other_user(harness.AGENT.command(word))
                if cmd is None:
                    self.skipTest("no way to run the agent as a user who isn't root")
                p = subprocess.run(cmd, capture_output=True, timeout=60, check=False,
                                   env=harness.AGENT.environment(
                                       {"VELMORA_AGENT_CONFIG": self.config}))
                self.assertRun(harness.Result(p.returncode, p.stdout, p.stderr), 1, "",
                               NEEDS_ADMIN % action)
        self.assertTrue(os.path.exists(self.config))


class UnderWine(harness.AgentCase):
    """The Windows exe against Wine's own service manager."""

    def setUp(self):
        if not harness.AGENT.windows:
            self.skipTest("natively there is no service manager")
        super().setUp()
        self.prefix = harness.WinePrefix(self.tmp)
        self.addCleanup(self.prefix.close)
        self.prefix.boot()
        build = os.environ.get("VELMORA_BUILD_DIR") or os.path.dirname(
            os.path.dirname(os.path.dirname(harness.AGENT.exe)))
        self.probe_exe = os.path.join(build, "tests", "service", "probe", "scm_probe.exe")

    def agent(self, *args, env=None):
        return self.prefix.run(harness.AGENT.exe, *args, env=env)

    def probe(self, what):
        """The service's status as scm_probe prints it."""
        r = self.prefix.run(self.probe_exe, what, "VelmoraAgent")
        return r.out.decode().strip()

    def await_state(self, want, timeout=SOON):
        deadline = time.monotonic() + timeout
        while True:
            got = self.probe("query")
            if got.startswith(want) or time.monotonic() > deadline:
                return got
            time.sleep(0.1)

    def test_install_and_uninstall(self):
        installed = self.prefix.unix(INSTALLED)
        env = {"VELMORA_AGENT_CONFIG": self.config}
        self.assertRun(self.agent("install", env=env), 1, b"", NOT_PAIRED.encode())
        self.assertFalse(os.path.exists(os.path.dirname(installed)))

        # Wine gap: ChangeServiceConfig2 refuses the service SID type, so the new
        # service is deleted again and install ends with the creation error.
        write_settings(self.config)
        self.assertRun(self.agent("install", env=env), 1, b"",
                       b"error: couldn't create the service: Invalid level\n")
        self.assertEqual(self.probe("query"), "error 1060")  # no such service
        # The copy came before: in place, whole, without its ".new" file.
        with open(installed, "rb") as got, open(harness.AGENT.exe, "rb") as built:
            self.assertTrue(got.read() == built.read())
        self.assertEqual(os.listdir(os.path.dirname(installed)), ["velmora-agent.exe"])

        leftover = os.path.join(self.tmp, ".config-3141.json")  # a killed save's copy
        write_settings(leftover)
        self.assertRun(self.agent("uninstall", env=env), 0, REMOVED.encode(), b"")
        self.assertFalse(os.path.exists(os.path.dirname(installed)))
        self.assertFalse(os.path.exists(self.config))
        self.assertFalse(os.path.exists(leftover))
        self.assertRun(self.agent("uninstall", env=env), 0, REMOVED.encode(), b"")

    def service_program_data(self):
        """%ProgramData% as the prefix's services see it. Wine gap: Wine 8 gives
        services C:\\users\\Public there, other processes C:\\ProgramData."""
        dump = self.prefix.unix(r"C:\velmora-service-env.txt")
        self.assertEqual(self.prefix.run(
            "sc", "create", "VelmoraEnv", "binPath=",
            r"C:\windows\system32\cmd.exe /c set > C:\velmora-service-env.txt").status, 0)
        self.prefix.run("sc", "start", "VelmoraEnv")
        deadline = time.monotonic() + START
        while not os.path.exists(dump) or b"ProgramData=" not in open(dump, "rb").read():
            self.assertLess(time.monotonic(), deadline, "the environment service didn't run")
            time.sleep(0.1)
        self.prefix.run("sc", "delete", "VelmoraEnv")
        for line in open(dump, "rb").read().decode().splitlines():
            if line.startswith("ProgramData="):
                return line[len("ProgramData="):].strip()
        raise AssertionError("no ProgramData in the services' environment")

    def test_the_service_runs_reports_and_stops(self):
        dash = DevDash(self.tmp, interval=1)
        self.addCleanup(dash.close)
        token, name = dash.new_token("wine-box")
        # The settings where the service looks by default: %ProgramData%, then
        # VelmoraAgent, then config.json.
        settings = self.prefix.unix(self.service_program_data() + r"\VelmoraAgent\config.json")
        write_settings(settings, dash.base, token, name)

        command = "Z:" + harness.AGENT.exe.replace("/", "\\") + " run"
        self.assertEqual(self.prefix.run("sc", "create", "VelmoraAgent", "binPath=", command,
                                         "obj=", "NT AUTHORITY\\LocalService").status, 0)
        self.assertEqual(self.prefix.run("sc", "start", "VelmoraAgent").status, 0)
        reports = dash.await_reports(2, START)
        self.assertEqual([json.loads(r["body"])["state"] for r in reports], ["running", "running"])
        self.assertEqual([dict(r["headers"]).get("Authorization") for r in reports],
                         ["Bearer " + token] * 2)

        self.assertEqual(self.probe("interrogate"), "state=4 accepts=0x45 exit=0 hint=0")
        self.assertRegex(self.probe("query"), r"^state=4 accepts=0x45 exit=0 hint=0 pid=[1-9]")

        stop = self.prefix.run("sc", "stop", "VelmoraAgent")
        self.assertEqual(stop.status, 0, stop)
        # The stop request is answered with stop pending and a hint of 5 s.
        self.assertIn(b"STOP_PENDING", stop.out)
        self.assertIn(b"WAIT_HINT          : 0x1388", stop.out)
        self.assertEqual(self.await_state("state=1"), "state=1 accepts=0x0 exit=0 hint=0 pid=0")
        last = dash.reports()[-1]
        self.assertEqual(json.loads(last["body"])["state"], "stopping")

        # Wine gap: ReportEventW stores nothing; its trace shows each event.
        start_line = f'Velmora agent {VERSION} reporting to {dash.base} as "{name}".'
        self.assertEqual(self.prefix.events(),
                         [(WARNING, "0x00000002", no_gpu_warning()[len("warning: "):]),
                          (INFORMATION, "0x00000001", start_line)])

        # Not paired any more: the start fails, with one error event and no report.
        os.remove(settings)
        before = len(dash.reports())
        self.assertNotEqual(self.prefix.run("sc", "start", "VelmoraAgent").status, 0)
        self.assertTrue(self.await_state("state=1").startswith("state=1 "))
        self.assertEqual(self.prefix.events()[2:],
                         [(ERROR, "0x00000003", "Can't start: " + NOT_PAIRED[len("error: "):-1])])
        self.assertEqual(len(dash.reports()), before)
        self.assertEqual(self.prefix.run("sc", "delete", "VelmoraAgent").status, 0)
