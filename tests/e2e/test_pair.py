"""The pair command of the built binary against the development dashboard
(tools/devdash.py), with fake Ollama and ComfyUI servers on loopback.

Tests that probe the usual addresses of Ollama and ComfyUI, or serve on them, hold
harness.usual_ports for their whole run.
"""

import os
import subprocess

import harness
from harness import COMFY_ANSWERS, OLLAMA_ANSWERS, App, Dashboard, settings_text

OFF = "Ollama: not watched.\nComfyUI: not watched.\n"
USAGE_LINE = ("error: give the dashboard's address and the pairing code: velmora-agent pair "
              "https://velmora.example.com J4WN-8TQC\n")
PAIR_USAGE = ("Usage of pair:\n  -allow-http\n    \tallow an http dashboard address\n"
              "  -comfy value\n    \twhere ComfyUI is, or off\n"
              "  -ollama value\n    \twhere Ollama is, or off\n")
OLLAMA_FOUND = "Ollama: found at http://127.0.0.1:11434, so it's watched.\n"
OLLAMA_DOWN = ("Ollama: not answering on http://127.0.0.1:11434, so it isn't watched. If it runs "
               "on this PC, start it, then run velmora-agent config --ollama "
               "http://127.0.0.1:11434\n")
COMFY_DOWN = ("ComfyUI: not answering on http://127.0.0.1:8188, so it isn't watched. If it runs "
              "on this PC, start it, then run velmora-agent config --comfy "
              "http://127.0.0.1:8188\n")
# A settings file from an earlier pairing, whose bytes a failed pairing keeps.
OLD = settings_text("https://old.example.com", "old-token", "old-pc",
                    "http://127.0.0.1:1", "http://127.0.0.1:2")


class Pair(harness.AgentCase):

    def setUp(self):
        super().setUp()
        self.dash = Dashboard(self.tmp)
        self.addCleanup(self.dash.close)

    def app(self, answers):
        app = App(answers)
        self.addCleanup(app.close)
        return app

    def write(self, data):
        with open(self.config, "wb") as f:
            f.write(data)

    def assertPaired(self, result, lines, ollama, comfy, sent):
        """A pairing that worked: the lines, then "Paired", and the new settings."""
        pc = self.dash.paired()[-1]
        self.assertEqual(pc["code"], sent)
        self.assertRun(result, 0, lines + f'Paired: this PC is "{pc["name"]}" on the dashboard.\n'
                       + harness.install_next(), "")
        self.assertEqual(self.settings(),
                         settings_text(self.dash.base, pc["token"], pc["name"], ollama, comfy))

    def assertRefused(self, result, out, err):
        """A pairing that failed: nothing of the old settings changed."""
        self.assertRun(result, 1, out, err)
        self.assertEqual(self.settings(), OLD)

    # -- choosing the applications

    def test_both_applications_found(self):
        serve = {harness.OLLAMA_USUAL: OLLAMA_ANSWERS, harness.COMFY_USUAL[0]: COMFY_ANSWERS}
        with harness.usual_ports(self, serve) as apps:
            code = self.dash.new_code()
            r = self.run_agent("pair", self.dash.base, code, "--allow-http")
            ollama, comfy = apps.values()
        self.assertPaired(r, OLLAMA_FOUND
                          + "ComfyUI: found at http://127.0.0.1:8188, so it's watched.\n",
                          "http://127.0.0.1:11434", "http://127.0.0.1:8188", code)
        self.assertEqual(ollama.paths(), ["/api/version"])
        self.assertEqual(comfy.paths(), ["/system_stats"])
        (asked,) = self.dash.pair_requests()
        self.assertEqual(list(asked), ["agentVersion", "code", "hostname"])
        self.assertEqual(asked["agentVersion"], "0.1.0")
        self.assertNotEqual(asked["hostname"], "")

    def test_only_comfyuis_second_address_answers(self):
        with harness.usual_ports(self, {harness.COMFY_USUAL[1]: COMFY_ANSWERS}) as apps:
            code = self.dash.new_code()
            r = self.run_agent("pair", "--allow-http", self.dash.base, code)
            (comfy,) = apps.values()
        self.assertPaired(r, OLLAMA_DOWN
                          + "ComfyUI: found at http://127.0.0.1:8000, so it's watched.\n",
                          "", "http://127.0.0.1:8000", code)
        self.assertEqual(comfy.paths(), ["/system_stats"])

    def test_nothing_answers_and_a_damaged_file_counts_as_none(self):
        self.write(b'{"ollama": "http://127.0.0.1:1", "token": "\xff')
        with harness.usual_ports(self):
            code = self.dash.new_code()
            r = self.run_agent("pair", self.dash.base, code, "--allow-http")
        self.assertPaired(r, OLLAMA_DOWN + COMFY_DOWN, "", "", code)

    def test_pairing_again_keeps_the_stored_addresses_and_probes_an_empty_one(self):
        ollama = self.app(OLLAMA_ANSWERS)
        self.write(settings_text("https://old.example.com", "old-token", "old-pc",
                                 ollama.base, ""))
        with harness.usual_ports(self):
            code = self.dash.new_code()
            r = self.run_agent("pair", self.dash.base, code, "--allow-http")
        self.assertPaired(r, COMFY_DOWN, ollama.base, "", code)
        self.assertEqual(ollama.paths(), [])

    def test_flags_before_between_and_after_the_words(self):
        # No probe at all: neither the usual addresses nor the flag's address.
        comfy = self.app(COMFY_ANSWERS)
        lines = "Ollama: not watched.\nComfyUI: watched at %s.\n" % comfy.base
        flags = ["--ollama", "off", "-comfy=" + comfy.base + "/", "--allow-http"]
        for n, words in enumerate([flags + ["D", "C"], ["D"] + flags + ["C"], ["D", "C"] + flags,
                                   ["-allow-http=true", "D", "--ollama=", "C", "--comfy",
                                    comfy.base + "//"]]):
            with self.subTest(words=words):
                code = self.dash.new_code("TEST-%04d" % n)
                words = [self.dash.base if w == "D" else code if w == "C" else w for w in words]
                self.assertPaired(self.run_agent("pair", *words), lines, "", comfy.base, code)
        self.assertEqual(comfy.paths(), [])

    def test_the_code_as_sent(self):
        for typed, sent in [("j4wn 8tqc", "J4WN8TQC"), ("j4wn-8tqc", "J4WN-8TQC"),
                            ("\tJ4wn\u00a08TQC\u3000 ", "J4WN8TQC")]:
            with self.subTest(typed=typed):
                self.dash.new_code("J4WN-8TQC")
                r = self.run_agent("pair", self.dash.base, typed, "--allow-http", "--ollama",
                                   "off", "--comfy", "off")
                self.assertPaired(r, OFF, "", "", sent)
                self.assertEqual(self.dash.pair_requests()[-1]["code"], sent)

    # -- failures, each leaving the old settings as they were

    def test_off_in_capitals_is_no_address(self):
        self.write(OLD)
        self.assertRefused(
            self.run_agent("pair", self.dash.base, self.dash.new_code(), "--allow-http",
                           "--ollama", "OFF", "--comfy", "off"),
            "", 'error: --ollama: "OFF" isn\'t an address like http://127.0.0.1:11434 (or off)\n')
        self.assertEqual(self.dash.pair_requests(), [])

    def test_a_code_the_dashboard_refuses(self):
        self.write(OLD)
        self.assertRefused(
            self.run_agent("pair", self.dash.base, "NOPE-NOPE", "--allow-http", "--ollama=off",
                           "--comfy=off"),
            OFF, "error: the dashboard answered 404: that pairing code is unknown or used up\n")

    def test_a_dashboard_that_does_not_answer(self):
        self.write(OLD)
        down = "http://127.0.0.1:%d" % harness.free_port()
        r = self.run_agent("pair", down + "/", "J4WN-8TQC", "--allow-http", "--ollama=off",
                           "--comfy=off")
        prefix = f"error: couldn't reach the dashboard at {down}: ".encode()
        self.assertEqual((r.status, r.out), (1, OFF.encode()))
        self.assertTrue(r.err.startswith(prefix) and r.err.endswith(b"\n"), r.err)
        self.assertGreater(len(r.err), len(prefix) + 1)
        self.assertEqual(r.err.count(b"\n"), 1)
        self.assertEqual(self.settings(), OLD)

    def test_words_and_flags_that_do_not_fit(self):
        self.write(OLD)
        long_word = "h" * (harness.AGENT.max_arg - 100)
        cases = [
            ([], "", USAGE_LINE),
            (["https://velmora.example.com"], "", USAGE_LINE),
            (["https://velmora.example.com", "J4WN", "8TQC"], "", USAGE_LINE),
            (["-h"], "", PAIR_USAGE + "error: flag: help requested\n"),
            (["--allow-http=maybe", "D", "C"], "",
             'invalid boolean value "maybe" for -allow-http: parse error\n' + PAIR_USAGE
             + 'error: invalid boolean value "maybe" for -allow-http: parse error\n'),
            (["D", "C", "--comfy"], "",
             "flag needs an argument: -comfy\n" + PAIR_USAGE
             + "error: flag needs an argument: -comfy\n"),
            (["http://" + self.dash.base[7:], "C"], "",
             f"error: {self.dash.base[7:]} is http, so the PC's token would cross the network "
             "unencrypted: use the dashboard's https address (or add --allow-http if you mean "
             "it)\n"),
            ([long_word, "C"], "",
             f'error: "{long_word}" isn\'t the dashboard\'s address: give it like '
             "https://velmora.example.com\n"),
        ]
        for words, out, err in cases:
            with self.subTest(words=[w[:40] for w in words]):
                words = [self.dash.base if w == "D" else w for w in words]
                self.assertRefused(self.run_agent("pair", *words), out, err)
        self.assertEqual(self.dash.pair_requests(), [])

    def test_bytes_that_are_not_utf8(self):
        if harness.AGENT.windows:
            self.skipTest("Wine turns a Linux argument into UTF-16 by the locale's charset, so "
                          "no invalid byte reaches the exe; the unit tests cover them")
        self.write(OLD)
        self.assertRefused(
            self.run_agent("pair", b"\xff\xfe://x", b"J4\xffWN", "--ollama", b"\xc3("),
            "", 'error: "\\xff\\xfe://x" isn\'t the dashboard\'s address: give it like '
            "https://velmora.example.com\n")
        self.assertRefused(
            self.run_agent("pair", self.dash.base, b"J4\xffWN", "--allow-http", "--ollama",
                           b"\xc3(", "--comfy=off"),
            "", 'error: --ollama: "\\xc3(" isn\'t an address like http://127.0.0.1:11434 '
            "(or off)\n")

    def test_needs_an_administrator(self):
        if harness.AGENT.windows:
            self.skipTest("under Wine every process is elevated; the refusal is decided by "
                          "NeedAdmin, whose unit tests give it both answers")
        cmd = harness.as_other_user(harness.AGENT.command("pair", self.dash.base, "C",
                                                          "--allow-http"))
        if cmd is None:
            self.skipTest("no setpriv to run the agent as a user that isn't root")
        env = harness.AGENT.environment({"VELMORA_AGENT_CONFIG": self.config})
        p = subprocess.run(cmd, capture_output=True, env=env, timeout=60, check=False)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, b"", harness.needs_admin("Pairing").encode()))
        # The usage comes first.
        p = subprocess.run(cmd[:-2], capture_output=True, env=env, timeout=60, check=False)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, b"", USAGE_LINE.encode()))
        self.assertFalse(os.path.exists(self.config))
