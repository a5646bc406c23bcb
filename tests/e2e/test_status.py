"""The status command of the built binary: the settings, the service's state and one
fresh reading, with fake Ollama and ComfyUI servers on loopback and, for GPUs, the
fake NVML library in place of NVIDIA's."""

import os
import re
import shutil
import subprocess

import harness
from harness import COMFY_ANSWERS, OLLAMA_ANSWERS, App, settings_text

DOT = " \u00b7 "
ABSENT = "\u2014"
# Part of the fake NVML library's script: two GPUs, the second without load,
# temperature and power (NVML answers "not supported", 3).
FAKE_GPUS = ("count=2;name=0,Fake RTX 4090;value=0,util,37;value=0,temp,65;value=0,power,71500;"
             "code=nvmlDeviceGetUtilizationRates,1,3;code=nvmlDeviceGetTemperature,1,3;"
             "code=nvmlDeviceGetPowerUsage,1,3")
HOST_LINE = re.compile("  (.+)" + DOT + "(.*)" + DOT + r"CPU (\d+%|" + ABSENT + ")")


def no_driver():
    lib = "nvml.dll" if harness.AGENT.windows else "libnvidia-ml.so.1"
    return f"  No GPU readings: no NVIDIA driver ({lib} not found)"


has_nvidia_driver = harness.has_nvidia_driver


class Status(harness.AgentCase):

    def app(self, answers):
        app = App(answers)
        self.addCleanup(app.close)
        return app

    def paired(self, ollama="", comfy=""):
        with open(self.config, "wb") as f:
            f.write(settings_text("https://velmora.example.com", "SECRET-token", "render-box",
                                  ollama, comfy))
        return ("Dashboard: https://velmora.example.com\nName there: render-box\n"
                f"Ollama: {ollama or 'off'}\nComfyUI: {comfy or 'off'}\n"
                "Service: not installed\n\nReading now:\n")

    def readings(self, result, head):
        """The reading lines after the host line, once the rest has been checked."""
        self.assertEqual((result.status, result.err), (0, b""))
        out = result.out.decode("utf-8")
        self.assertTrue(out.startswith(head), out)
        self.assertTrue(out.endswith("\n"), out)
        lines = out[len(head):].splitlines()
        m = HOST_LINE.fullmatch(lines[0])
        self.assertIsNotNone(m, lines[0])
        self.assertNotEqual(m.group(1), "")
        return lines[1:]

    def test_both_applications_answering(self):
        if has_nvidia_driver():
            self.skipTest("this machine has an NVIDIA driver")
        ollama, comfy = self.app(OLLAMA_ANSWERS), self.app(COMFY_ANSWERS)
        head = self.paired(ollama.base, comfy.base + "/")
        r = self.run_agent("status", "--ignored")
        self.assertEqual(self.readings(r, head),
                         [no_driver(), "  Ollama 0.5.7: 2 models loaded",
                          "  ComfyUI 0.3.27: 1 running, 2 waiting"])
        # Two readings, one second apart.
        self.assertEqual(ollama.paths(), ["/api/version", "/api/ps", "/api/tags"] * 2)
        self.assertEqual(comfy.paths(), ["/system_stats", "/queue", "/history?max_items=8"] * 2)
        self.assertNotIn(b"SECRET", r.out)

    def test_one_not_answering_and_one_not_watched(self):
        if has_nvidia_driver():
            self.skipTest("this machine has an NVIDIA driver")
        head = self.paired(ollama="http://127.0.0.1:%d" % harness.free_port())
        r = self.run_agent("status")
        self.assertEqual(self.readings(r, head),
                         [no_driver(), "  Ollama: not answering (connection refused)"])

    def test_never_paired(self):
        self.assertRun(self.run_agent("status"), 1, "",
                       "error: this PC isn't paired yet: run velmora-agent pair <dashboard> "
                       "<code> first\n")

    def test_settings_with_bytes_that_are_not_utf8(self):
        with open(self.config, "wb") as f:
            f.write(b'{"dashboard":"https://d.example.com","token":"SECRET\xfe",'
                    b'"name":"PC \xff","ollama":"","comfy":""}')
        r = self.run_agent("status")
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(r.out.startswith(b"Dashboard: https://d.example.com\nName there: PC \\xff\n"
                                         b"Ollama: off\nComfyUI: off\nService: "), r.out)
        self.assertNotIn(b"SECRET", r.out + r.err)

    def test_gpus_from_the_fake_nvidia_library(self):
        build = os.environ.get("VELMORA_BUILD_DIR")
        name = "fake_nvml.dll" if harness.AGENT.windows else "fake_nvml.so"
        fake = os.path.join(build or "", "tests", "collect", name)
        if not build or not os.path.exists(fake):
            self.skipTest("the fake NVML library isn't built (VELMORA_BUILD_DIR: %r)" % build)
        head = self.paired()
        env = {"FAKE_NVML_SCRIPT": FAKE_GPUS}
        if harness.AGENT.windows:
            env["VELMORA_BUILD_DIR"] = self.prefix_with_nvml(build, fake)
        else:
            libs = os.path.join(self.tmp, "lib")
            os.mkdir(libs)
            os.symlink(fake, os.path.join(libs, "libnvidia-ml.so.1"))
            env["LD_LIBRARY_PATH"] = libs
        gpus = ["  GPU 0: Fake RTX 4090" + DOT + "load 37%" + DOT + "65 \u00b0C" + DOT + "71.5 W",
                "  GPU 1: Fake GPU 1" + DOT + "load " + ABSENT + DOT + ABSENT + " \u00b0C" + DOT
                + ABSENT + " W"]
        self.assertEqual(self.readings(self.run_agent("status", env=env), head), gpus)
        # In a console window (code page 437 under Wine) the same characters show.
        env["VELMORA_AGENT_CONFIG"] = self.config
        self.assertEqual(self.readings(harness.AGENT.run_in_console("status", env=env), head),
                         gpus)

    def prefix_with_nvml(self, build, fake):
        """A build folder of its own whose Wine prefix has nvml.dll where older NVIDIA
        drivers put it. Wine sets %ProgramFiles% from its registry and the agent
        takes nvml.dll only from System32 or from there, so the fake can't come in
        through the environment, and the build's own prefix must stay without it.
        The prefix is the build's, hard-linked: nothing in it is written in place
        (the registry is saved by rename), and the test's own Wine server ends by
        itself once the test's processes have."""
        top = os.path.join(self.tmp, "wine")
        os.mkdir(top)
        open(os.path.join(top, "CMakeCache.txt"), "w").close()
        prefix = os.path.join(top, "wineprefix")
        subprocess.run(["cp", "-al", os.path.join(build, "wineprefix"), prefix], check=True)
        for reg in ("system.reg", "user.reg", "userdef.reg"):
            path = os.path.join(prefix, reg)
            if os.path.exists(path):
                os.remove(path)
                shutil.copy2(os.path.join(build, "wineprefix", reg), path)
        nvsmi = os.path.join(prefix, "drive_c", "Program Files", "NVIDIA Corporation", "NVSMI")
        os.makedirs(nvsmi, exist_ok=True)
        shutil.copy(fake, os.path.join(nvsmi, "nvml.dll"))
        self.addCleanup(self.end_wine, prefix)
        return top

    @staticmethod
    def end_wine(prefix):
        # Waits for this prefix's own server (started by the test) to end, so the
        # folder can go.
        env = dict(os.environ, WINEPREFIX=prefix)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60, check=False,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
