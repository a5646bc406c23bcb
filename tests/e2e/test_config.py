"""The config command of the built binary: showing the settings and changing the
watched applications."""

import os
import subprocess

import harness
from harness import settings_text

NOT_PAIRED = "error: this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first\n"
# A PC that watches Ollama only; its token must never show.
OLLAMA_ONLY = settings_text("https://velmora.example.com", "SECRET-token", "render-box",
                            "http://127.0.0.1:11434", "")
SHOWN = ("Dashboard: https://velmora.example.com\nName there: render-box\n"
         "Ollama: http://127.0.0.1:11434\nComfyUI: off\n")


class Config(harness.AgentCase):

    def write(self, data, mode=None):
        with open(self.config, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(self.config, mode)

    def assertNoToken(self, result):
        self.assertNotIn(b"SECRET", result.out + result.err)

    def test_shows_the_settings(self):
        self.write(OLLAMA_ONLY)
        for words in ([], ["extra", "words"], ["-", "--", "--ollama"]):
            with self.subTest(words=words):
                r = self.run_agent("config", *words)
                self.assertRun(r, 0, SHOWN, "")
                self.assertEqual(self.settings(), OLLAMA_ONLY)

    def test_comfyui_off(self):
        self.write(settings_text("https://velmora.example.com", "SECRET-token", "render-box",
                                 "http://127.0.0.1:11434", "http://127.0.0.1:8188"))
        r = self.run_agent("config", "word", "--comfy", "off", "more")
        self.assertRun(r, 0, "Ollama: watched at http://127.0.0.1:11434.\nComfyUI: not watched.\n",
                       "")
        self.assertEqual(self.settings(), OLLAMA_ONLY)

    def test_both_changed_without_a_probe(self):
        self.write(OLLAMA_ONLY)
        down = "http://127.0.0.1:%d" % harness.free_port()
        r = self.run_agent("config", "--ollama=", "-comfy", down + "///")
        self.assertRun(r, 0, f"Ollama: not watched.\nComfyUI: watched at {down}.\n", "")
        self.assertEqual(self.settings(), settings_text(
            "https://velmora.example.com", "SECRET-token", "render-box", "", down))
        self.assertRun(self.run_agent("config"), 0,
                       "Dashboard: https://velmora.example.com\nName there: render-box\n"
                       f"Ollama: off\nComfyUI: {down}\n", "")

    def test_never_paired(self):
        for words in ([], ["--comfy", "off"]):
            with self.subTest(words=words):
                self.assertRun(self.run_agent("config", *words), 1, "", NOT_PAIRED)
                self.assertFalse(os.path.exists(self.config))

    def test_what_it_does_not_take(self):
        hand_edited = settings_text("https://velmora.example.com", "SECRET-token", "render-box",
                                    "ftp://127.0.0.1:11434", "")
        usage = ("Usage of config:\n  -comfy value\n    \twhere ComfyUI is, or off\n"
                 "  -ollama value\n    \twhere Ollama is, or off\n")
        long_word = "x" * (harness.AGENT.max_arg - 100)
        # Ollama is decided, and its line written, before ComfyUI's flag fails.
        ollama = "Ollama: watched at http://127.0.0.1:11434.\n"
        cases = [
            (OLLAMA_ONLY, ["--comfy", "OFF"], ollama,
             'error: --comfy: "OFF" isn\'t an address like http://127.0.0.1:11434 (or off)\n'),
            (OLLAMA_ONLY, ["--comfy", long_word], ollama,
             f'error: --comfy: "{long_word}" isn\'t an address like http://127.0.0.1:11434 '
             "(or off)\n"),
            (OLLAMA_ONLY, ["--ollama"], "",
             "flag needs an argument: -ollama\n" + usage
             + "error: flag needs an argument: -ollama\n"),
            (OLLAMA_ONLY, ["--allow-http"], "",
             "flag provided but not defined: -allow-http\n" + usage
             + "error: flag provided but not defined: -allow-http\n"),
            # A stored address that no longer passes fails under its flag's name.
            (hand_edited, ["--comfy", "off"], "",
             'error: --ollama: "ftp://127.0.0.1:11434" isn\'t an address like '
             "http://127.0.0.1:11434 (or off)\n"),
        ]
        for before, words, out, err in cases:
            with self.subTest(words=[w[:40] for w in words]):
                self.write(before)
                r = self.run_agent("config", *words)
                self.assertRun(r, 1, out, err)
                self.assertEqual(self.settings(), before)

    def test_bytes_that_are_not_utf8_in_the_file(self):
        damaged = (b'{"dashboard":"https://d.example.com","token":"SECRET\xfe",'
                   b'"name":"PC \xff\xc3(","ollama":"http://127.0.0.1:1\xff","comfy":""}')
        self.write(damaged)
        r = self.run_agent("config")
        # Bytes that aren't UTF-8 are written out, as in the error line's quoted form.
        self.assertRun(r, 0, b"Dashboard: https://d.example.com\nName there: PC \\xff\\xc3(\n"
                       b"Ollama: http://127.0.0.1:1\\xff\nComfyUI: off\n", b"")
        r = self.run_agent("config", "--comfy", "off")
        self.assertRun(r, 1, b"", b'error: --ollama: "http://127.0.0.1:1\\xff" isn\'t an address '
                       b"like http://127.0.0.1:11434 (or off)\n")
        self.assertNoToken(r)
        self.assertEqual(self.settings(), damaged)

    def test_without_an_administrator(self):
        if harness.AGENT.windows:
            self.skipTest("under Wine every process is elevated; the refusal is decided by "
                          "NeedAdmin, whose unit tests give it both answers")
        if harness.as_other_user(["true"]) is None:
            self.skipTest("no setpriv to run the agent as a user that isn't root")

        def run(*words):
            cmd = harness.as_other_user(harness.AGENT.command("config", *words))
            env = harness.AGENT.environment({"VELMORA_AGENT_CONFIG": self.config})
            p = subprocess.run(cmd, capture_output=True, env=env, timeout=60, check=False)
            return harness.Result(p.returncode, p.stdout, p.stderr)

        # A file the agent saved can't be read: the reading fails first.
        self.write(OLLAMA_ONLY)
        self.assertRun(self.run_agent("config", "--comfy", "http://127.0.0.1:8188"), 0,
                       "Ollama: watched at http://127.0.0.1:11434.\n"
                       "ComfyUI: watched at http://127.0.0.1:8188.\n", "")
        saved = self.settings()
        if os.geteuid() == 0:
            denied = harness.only_admins_read(self.config)
            for words in ([], ["--comfy", "off"]):
                self.assertRun(run(*words), 1, "", denied)
        # A file anyone may read is shown, but not changed.
        os.chmod(self.tmp, 0o755)
        self.write(OLLAMA_ONLY, 0o644)
        self.assertRun(run(), 0, SHOWN, "")
        self.assertRun(run("--comfy", "off"), 1, "", harness.needs_admin("Changing the settings"))
        self.assertEqual(self.settings(), OLLAMA_ONLY)
        self.assertNotEqual(saved, OLLAMA_ONLY)
