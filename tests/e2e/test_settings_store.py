"""The settings store of the built binary against what a user of the same PC, a
killed save, a Windows tool or a dashboard can leave in its way: a settings folder
that is a link, a shared folder, a temporary file with the token, a byte order
mark, a token the agent can't use and a name of any length.

Under Wine a Unix symbolic link is a reparse point, as a junction is on Windows.
"""

import json
import os
import stat

import harness
from harness import Dashboard, settings_text
from test_hostile import HostileDashboard

OFF = "Ollama: not watched.\nComfyUI: not watched.\n"
OLD = settings_text("https://old.example.com", "old-token", "old-pc")


class SettingsStore(harness.AgentCase):

    def pair(self, dashboard, code, config):
        return harness.AGENT.run("pair", dashboard, code, "--allow-http", "--ollama=off",
                                 "--comfy=off", env={"VELMORA_AGENT_CONFIG": config})

    def dashboard(self):
        dash = Dashboard(self.tmp)
        self.addCleanup(dash.close)
        return dash

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def assertPairsAfterwards(self, dash, code):
        """The code was not spent: it pairs this PC now."""
        config = os.path.join(self.tmp, "own", "config.json")
        r = self.pair(dash.base, code, config)
        self.assertEqual((r.status, r.err), (0, b""))
        (pc,) = dash.paired()
        self.assertEqual(self.read(config), settings_text(dash.base, pc["token"], pc["name"]))

    def test_a_linked_settings_folder_is_refused_before_the_code_is_spent(self):
        theirs = os.path.join(self.tmp, "theirs")
        self.write(os.path.join(theirs, "config.json"), OLD)
        folder = os.path.join(self.tmp, "agent")
        os.symlink(theirs, folder)
        dash = self.dashboard()
        code = dash.new_code()
        r = self.pair(dash.base, code, os.path.join(folder, "config.json"))
        self.assertRun(r, 1, "", f"error: couldn't make {folder} private: {folder} is a link to "
                       "somewhere else: remove it and pair again\n")
        self.assertEqual(os.listdir(theirs), ["config.json"])
        self.assertEqual(self.read(os.path.join(theirs, "config.json")), OLD)
        self.assertEqual(dash.pair_requests(), [])
        self.assertPairsAfterwards(dash, code)

    def test_a_path_that_cant_be_saved_is_found_before_the_code_is_spent(self):
        afile = os.path.join(self.tmp, "afile")
        self.write(afile, b"x")
        folder = os.path.join(self.tmp, "folder.json")
        os.mkdir(folder)
        dash = self.dashboard()
        code = dash.new_code()
        cases = [
            # It said "mkdir .../afile/: File exists".
            (os.path.join(afile, "sub", "config.json"),
             f"error: couldn't make {os.path.join(afile, 'sub')} private: {afile} isn't a "
             "folder\n"),
            (folder, f"error: {folder} is a folder, not a settings file\n"),
        ]
        for config, err in cases:
            with self.subTest(config=config):
                self.assertRun(self.pair(dash.base, code, config), 1, "", err)
        self.assertEqual(dash.pair_requests(), [])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["afile", "devdash.port", "folder.json"])
        self.assertPairsAfterwards(dash, code)

    def test_a_shared_folder_keeps_its_mode(self):
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        dash = self.dashboard()
        config = os.path.join(shared, "config.json")
        r = self.pair(dash.base, dash.new_code(), config)
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertEqual(stat.S_IMODE(os.stat(shared).st_mode), 0o1777)
        if not harness.AGENT.windows:
            self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)
        # A folder the agent makes is its own, and private.
        made = os.path.join(shared, "made")
        r = self.pair(dash.base, dash.new_code(), os.path.join(made, "config.json"))
        self.assertEqual((r.status, r.err), (0, b""))
        if not harness.AGENT.windows:
            self.assertEqual(stat.S_IMODE(os.stat(made).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(shared).st_mode), 0o1777)

    def test_a_killed_saves_copy_of_the_token_goes_with_the_next_save(self):
        self.write(self.config, OLD)
        left = os.path.join(self.tmp, ".config-1234.json")
        self.write(left, OLD)
        others = [".config-.json", ".config-1.json.bak", "config-1.json", ".config-x1.json"]
        for name in others:
            self.write(os.path.join(self.tmp, name), b"not the agent's")
        r = self.run_agent("config", "--comfy", "off")
        self.assertRun(r, 0, OFF, "")
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(others + ["config.json"]))

    def test_a_token_this_agent_cant_use_is_not_stored(self):
        self.write(self.config, OLD)
        for token in ["tok\r\nX-Injected: 1", "tok\x00", "t" * 4097]:
            with self.subTest(token=token[:20]):
                dash = HostileDashboard(200, json.dumps({"token": token, "name": "pc"}).encode())
                self.addCleanup(dash.close)
                r = self.pair(dash.base, "J4WN-8TQC", self.config)
                self.assertRun(r, 1, OFF, "error: the dashboard sent a token this agent can't "
                               "use\n")
                self.assertEqual(self.settings(), OLD)

    def test_a_byte_order_mark_from_a_windows_tool_is_skipped(self):
        # As PowerShell 5.1's Set-Content -Encoding UTF8 writes it, with CRLF.
        text = settings_text("https://velmora.example.com", "t0k3n", "pc").replace(b"\n", b"\r\n")
        self.write(self.config, b"\xef\xbb\xbf" + text)
        self.assertRun(self.run_agent("config"), 0, "Dashboard: https://velmora.example.com\n"
                       "Name there: pc\nOllama: off\nComfyUI: off\n", "")
        # The agent itself writes none.
        self.assertRun(self.run_agent("config", "--comfy", "off"), 0, OFF, "")
        self.assertEqual(self.settings(),
                         settings_text("https://velmora.example.com", "t0k3n", "pc"))

    def test_the_dashboards_name_for_the_pc_is_shown_escaped_and_cut(self):
        name = "evil\u202egpj.exe" + "n" * 60000
        dash = HostileDashboard(200, json.dumps({"token": "t0k3n", "name": name}).encode())
        self.addCleanup(dash.close)
        shown = "evil\\u202egpj.exe" + "n" * 244 + "\u2026"
        r = self.pair(dash.base, "J4WN-8TQC", self.config)
        self.assertRun(r, 0, OFF + f'Paired: this PC is "{shown}" on the dashboard.\n'
                       + harness.install_next(), "")
        self.assertRun(self.run_agent("config"), 0, f"Dashboard: {dash.base}\n"
                       f"Name there: {shown}\nOllama: off\nComfyUI: off\n", "")
        # Stored whole.
        self.assertEqual(json.loads(self.settings())["name"], name)
