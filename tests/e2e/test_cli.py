"""The command line of the built binary: help, version and unknown words."""

import harness

# The help text is pinned byte for byte in one place, the unit test of the command
# line (tests/main/cli_test.cpp); here the binary's help is its first line, the same
# text for every way of asking, and the same bytes in a console window as in a pipe.
HELP_FIRST_LINE = ("velmora-agent 0.1.0: reports this PC's GPU, Ollama and ComfyUI to the velmora "
                   "dashboard.\n")
HELP_WORDS = [[], ["help"], ["-h"], ["--help", "pair", "--nope", "x"], ["help", "version"]]


def no_command(quoted):
    return f"error: there's no {quoted} command: see velmora-agent help\n"


# name, words, exit status, standard output, standard error
CASES = [
    ("upper_case_help", ["HELP"], 1, "", no_command('"HELP"')),
    ("capital_version", ["Version"], 1, "", no_command('"Version"')),
    ("version", ["version"], 0, "0.1.0\n", ""),
    ("version_with_more_words", ["version", "extra", "--words"], 0, "0.1.0\n", ""),
    ("quote_backslash_non_ascii", ['a"b\\c\u203a\u00e9 d'], 1, "",
     no_command('"a\\"b\\\\c\u203a\u00e9 d"')),
    ("tab_is_escaped", ["a\tb"], 1, "", no_command('"a\\tb"')),
    ("empty_word", [""], 1, "", no_command('""')),
]


class CommandLine(harness.AgentCase):

    def help(self):
        """The help as the binary writes it into a pipe, after checking its start."""
        r = self.run_agent("help")
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertTrue(r.out.startswith(HELP_FIRST_LINE.encode()), r.out)
        self.assertTrue(r.out.endswith(b"\n"), r.out)
        return r.out.decode("utf-8")

    def test_help_for_every_way_of_asking(self):
        text = self.help()
        for words in HELP_WORDS:
            with self.subTest(words=words):
                self.assertRun(self.run_agent(*words), 0, text, "")

    def test_very_long_word(self):
        word = "w" * harness.AGENT.max_arg
        self.assertRun(self.run_agent(word), 1, "", no_command(f'"{word}"'))

    def test_console_window_shows_every_character(self):
        # Under Wine the console's code page is 437: only text written as UTF-16
        # shows \u203a and \u00e9 right.
        self.assertRun(harness.AGENT.run_in_console("help"), 0, self.help(), "")
        self.assertRun(harness.AGENT.run_in_console("x\u203a\u00e9"), 1,
                       no_command('"x\u203a\u00e9"'), "")

    def test_settings_path_does_not_matter(self):
        with open(self.config, "w", encoding="utf-8") as f:
            f.write("{damaged")
        text = self.help()
        for env in ({}, {"VELMORA_AGENT_CONFIG": ""}, {"VELMORA_AGENT_CONFIG": None},
                    {"VELMORA_AGENT_CONFIG": "/no/such/folder/config.json"}):
            with self.subTest(env=env):
                self.assertRun(self.run_agent("help", env=env), 0, text, "")
                self.assertRun(self.run_agent("version", env=env), 0, "0.1.0\n", "")


def _case(words, status, out, err):
    def test(self):
        self.assertRun(self.run_agent(*words), status, out, err)
    return test


for _name, _words, _status, _out, _err in CASES:
    setattr(CommandLine, "test_" + _name, _case(_words, _status, _out, _err))
