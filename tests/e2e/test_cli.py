"""The command line of the built binary: help, version and unknown words."""

import harness

HELP = """\
velmora-agent 0.1.0: reports this PC's GPU, Ollama and ComfyUI to the velmora dashboard.

On the dashboard, AI machines \u203a Add a PC gives a pairing code. Then, in
PowerShell as administrator:

  .\\velmora-agent.exe pair https://velmora.example.com <code>
  .\\velmora-agent.exe install

Commands:
  pair <dashboard> <code>  pair this PC with the dashboard, using a code from it
      --ollama <url|off>   where Ollama is (found by itself if not given)
      --comfy <url|off>    where ComfyUI is (found by itself if not given)
      --allow-http         allow a dashboard address that isn't https
  install                  install and start the service (again: updates it)
  uninstall                stop and remove the service, the agent and its token
  status                   what it's set to, and what it reads right now
  config                   change what it watches, like pair's --ollama and --comfy
  run                      report in this window (what the service runs); Ctrl+C stops
  version                  the agent's version
"""


def no_command(quoted):
    return f"error: there's no {quoted} command: see velmora-agent help\n"


# name, words, exit status, standard output, standard error
CASES = [
    ("no_word", [], 0, HELP, ""),
    ("help", ["help"], 0, HELP, ""),
    ("dash_h", ["-h"], 0, HELP, ""),
    ("dash_dash_help_with_more_words", ["--help", "pair", "--nope", "x"], 0, HELP, ""),
    ("help_with_more_words", ["help", "version"], 0, HELP, ""),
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

    def test_very_long_word(self):
        word = "w" * harness.AGENT.max_arg
        self.assertRun(self.run_agent(word), 1, "", no_command(f'"{word}"'))

    def test_console_window_shows_every_character(self):
        # Under Wine the console's code page is 437: only text written as UTF-16
        # shows \u203a and \u00e9 right.
        self.assertRun(harness.AGENT.run_in_console("help"), 0, HELP, "")
        self.assertRun(harness.AGENT.run_in_console("x\u203a\u00e9"), 1,
                       no_command('"x\u203a\u00e9"'), "")

    def test_settings_path_does_not_matter(self):
        with open(self.config, "w", encoding="utf-8") as f:
            f.write("{damaged")
        for env in ({}, {"VELMORA_AGENT_CONFIG": ""}, {"VELMORA_AGENT_CONFIG": None},
                    {"VELMORA_AGENT_CONFIG": "/no/such/folder/config.json"}):
            with self.subTest(env=env):
                self.assertRun(self.run_agent("help", env=env), 0, HELP, "")
                self.assertRun(self.run_agent("version", env=env), 0, "0.1.0\n", "")


def _case(words, status, out, err):
    def test(self):
        self.assertRun(self.run_agent(*words), status, out, err)
    return test


for _name, _words, _status, _out, _err in CASES:
    setattr(CommandLine, "test_" + _name, _case(_words, _status, _out, _err))
