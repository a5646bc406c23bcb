#!/usr/bin/env python3
"""What the built agent costs while it runs: `velmora-agent run` reporting every 2 s
to the development dashboard, with fake Ollama and ComfyUI servers answering the
recorded bodies of tests/data, all on loopback.

Prints, for the steady run:
  CPU per cycle       utime+stime of all the agent's threads (the process CPU clock,
                      which keeps the time of threads that have ended), from the
                      first report to the stop, divided by the reports in between
  switches per cycle  voluntary + involuntary context switches of all threads (the
                      live threads' /proc counts at the first report, the totals
                      wait4 gives at the end), divided the same way
  threads, RSS, private memory   between two reports (/proc/PID/status,
                      smaps_rollup Private_Clean + Private_Dirty)
and then the peak resident memory over idle (VmHWM, reset through clear_refs) for
one cycle with a 16 MiB ComfyUI /history answer and one with two million tiny
values on Ollama's /api/ps.

  bench/footprint/footprint.py [--agent PATH] [--wine] [--seconds 60] [--no-peaks]

--agent defaults to the native-release build, else the native one; --wine runs
build/windows/src/main/velmora-agent.exe through tools/wine-run (the figures are
then those of the Wine process, Wine's own work in it included; the wineserver's
share is not). Not a test: it measures and checks nothing.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data")
HISTORY = "/history?max_items=8"
CAP = 16 * 1024 * 1024
MAX_VALUES = 2_000_000  # the JSON reader's limit per answer


def data(*parts):
    with open(os.path.join(DATA, *parts), "rb") as f:
        return f.read()


class App:
    """A local application on 127.0.0.1: one answer (bytes) per path and query,
    404 otherwise; kept-alive connections, as the real servers keep them. Counts
    what it has served per path."""

    def __init__(self, answers):
        self.answers = dict(answers)
        self.served = {}
        self.cond = threading.Condition()
        app = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                with app.cond:
                    body = app.answers.get(self.path)
                status = 200 if body is not None else 404
                body = body if body is not None else b"404: Not Found"
                # Head and body in one write, as Ollama's and ComfyUI's servers send
                # an answer of this size (the handler's own methods would send the
                # head apart, which costs the reader a wake-up more per answer).
                head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=utf-8\r\n"
                        "Content-Length: %d\r\n\r\n"
                        % (status, "OK" if status == 200 else "Not Found", len(body)))
                self.wfile.write(head.encode("ascii") + body)
                self.wfile.flush()
                with app.cond:
                    app.served[self.path] = app.served.get(self.path, 0) + 1
                    app.cond.notify_all()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def count(self, path):
        with self.cond:
            return self.served.get(path, 0)

    def serve_once(self, path, body, timeout):
        """Answers path with body until it has been served once, then goes back to
        the answer it had."""
        with self.cond:
            before = self.served.get(path, 0)
            usual = self.answers[path]
            self.answers[path] = body
            ok = self.cond.wait_for(lambda: self.served.get(path, 0) > before, timeout)
            self.answers[path] = usual
        if not ok:
            raise RuntimeError("the agent never asked for %s" % path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Dashboard:
    """tools/devdash.py on a port of its own, answering the given interval."""

    def __init__(self, folder, interval):
        port_file = os.path.join(folder, "devdash.port")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools", "devdash.py"), "--port", "0",
             "--port-file", port_file, "--interval", str(interval)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not self.proc.stderr.readline():
            raise RuntimeError("devdash.py didn't start")
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()
        with open(port_file, encoding="ascii") as f:
            self.base = "http://127.0.0.1:%d" % int(f.read())

    def call(self, method, path, body=None):
        req = urllib.request.Request(self.base + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def report_times(self):
        return [r["at"] for r in self.call("GET", "/dev/requests")
                if r["path"] == "/api/agents/report"]

    def reports(self):
        return len(self.report_times())

    def await_report(self, after, timeout):
        """Waits until more than `after` reports have arrived; gives their number."""
        deadline = time.monotonic() + timeout
        while True:
            n = self.reports()
            if n > after:
                return n
            if time.monotonic() > deadline:
                raise RuntimeError("no report %d within %d s" % (after + 1, timeout))
            time.sleep(0.02)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def history_16mib():
    """A ComfyUI history of finished jobs in the shape ComfyUI writes them (a prompt
    graph of twelve nodes each), padded with blanks to the 16 MiB cap."""
    node = ('"%d":{"inputs":{"seed":156680208700286,"steps":20,"cfg":8,"sampler_name":"euler",'
            '"scheduler":"normal","denoise":1,"model":["4",0],"text":"beautiful scenery nature '
            'glass bottle landscape, purple galaxy bottle"},"class_type":"KSampler",'
            '"_meta":{"title":"KSampler"}}')
    nodes = ",".join(node % k for k in range(1, 13))
    parts, size, n = [], 2, 0
    while True:
        job = "00000000-0000-4000-8000-%012d" % n
        ms = 1700000000000 + n * 1000
        entry = (
            f'"{job}":{{"prompt":[{n},"{job}",{{{nodes}}},'
            '{"client_id":"0b7e1f9c2d3a4b5c8d9e0f1a2b3c4d5e"},["9"]],'
            '"outputs":{"9":{"images":[{"filename":"ComfyUI_00001_.png","subfolder":"",'
            '"type":"output"},{"filename":"ComfyUI_00002_.png","subfolder":"","type":"output"}]}},'
            '"status":{"status_str":"success","completed":true,"messages":['
            f'["execution_start",{{"prompt_id":"{job}","timestamp":{ms}}}],'
            f'["execution_success",{{"prompt_id":"{job}","timestamp":{ms + 500}}}]]}},'
            '"meta":{"9":{"node_id":"9","display_node":"9","parent_node":null,"real_node_id":"9"}}}')
        if size + len(entry) + 1 > CAP:
            break
        parts.append(entry)
        size += len(entry) + 1
        n += 1
    body = ("{" + ",".join(parts) + "}").encode()
    return body + b" " * (CAP - len(body)), n


def many_values():
    """Ollama's /api/ps with as many empty models as the reader takes."""
    n = MAX_VALUES - 2  # the object and the list are values too
    return b'{"models":[' + b",".join([b"{}"] * n) + b"]}", n


def status_fields(pid, tid=None):
    out = {}
    path = "/proc/%d/status" % pid if tid is None else "/proc/%d/task/%s/status" % (pid, tid)
    with open(path) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def kib(v):
    return int(v.split()[0])


def private_kib(pid):
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += kib(line.split(":", 1)[1])
    return total


def live_switches(pid):
    """Context switches of the threads alive now."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            s = status_fields(pid, tid)
        except FileNotFoundError:
            continue  # ended meanwhile
        total += int(s["voluntary_ctxt_switches"]) + int(s["nonvoluntary_ctxt_switches"])
    return total


def cpu_ns(pid):
    """The process CPU clock of pid: all its threads, ended ones included."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)  # CPUCLOCK_SCHED of the process


class Agent:
    """The agent's run command as a child of this script."""

    def __init__(self, cmd, env, log):
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=log, start_new_session=True)
        self.pid = self.proc.pid

    def stop(self):
        """Ctrl+C, then the wait for the end; gives the resources it used (wait4)."""
        self.proc.send_signal(signal.SIGINT)
        deadline = time.monotonic() + 15
        while True:
            done, status, usage = os.wait4(self.pid, os.WNOHANG)
            if done:
                self.proc.returncode = status
                return usage
            if time.monotonic() > deadline:
                raise RuntimeError("the agent did not stop within 15 s")
            time.sleep(0.05)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.returncode is None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def settings(dashboard, token, name, ollama, comfy):
    values = [("dashboard", dashboard), ("token", token), ("name", name), ("ollama", ollama),
              ("comfy", comfy)]
    return ("{\n" + ",\n".join(f"  {json.dumps(k)}: {json.dumps(v)}" for k, v in values)
            + "\n}\n").encode()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", help="the binary to run")
    ap.add_argument("--wine", action="store_true", help="run the Windows exe under Wine")
    ap.add_argument("--seconds", type=float, default=60, help="length of the steady run")
    ap.add_argument("--interval", type=int, default=2, help="the dashboard's interval")
    ap.add_argument("--no-peaks", action="store_true", help="skip the large answers")
    args = ap.parse_args()

    if args.wine:
        agent = args.agent or os.path.join(ROOT, "build", "windows", "src", "main",
                                           "velmora-agent.exe")
        cmd = [os.path.join(ROOT, "tools", "wine-run"), agent, "run"]
    else:
        agent = args.agent
        if agent is None:
            for build in ("native-release", "native"):
                agent = os.path.join(ROOT, "build", build, "src", "main", "velmora-agent")
                if os.path.exists(agent):
                    break
        cmd = [agent, "run"]
    if not os.path.exists(agent):
        sys.exit("no agent at %s: build it first" % agent)

    tmp = tempfile.TemporaryDirectory(prefix="velmora-footprint-")
    ollama = App({"/api/version": data("ollama", "version.json"),
                  "/api/ps": data("ollama", "ps.json"),
                  "/api/tags": data("ollama", "tags.json")})
    comfy = App({"/system_stats": data("comfy", "system_stats.json"),
                 "/queue": data("comfy", "queue_first.json"),
                 HISTORY: data("comfy", "history.json")})
    dash = Dashboard(tmp.name, args.interval)
    pc = dash.call("POST", "/dev/tokens", {"hostname": "footprint"})
    config = os.path.join(tmp.name, "config.json")
    with open(config, "wb") as f:
        f.write(settings(dash.base, pc["token"], pc["name"], ollama.base, comfy.base))
    env = dict(os.environ, VELMORA_AGENT_CONFIG=config, LC_ALL="C.UTF-8")
    log = open(os.path.join(tmp.name, "agent.log"), "wb")
    figures, peaks = {}, []
    try:
        # The steady run, in a process of its own so that the totals at its end
        # hold nothing else: from the first report for the given time, then on to
        # the next report, so the window holds whole cycles.
        with Agent(cmd, env, log) as a:
            first = dash.await_report(dash.reports(), 120)
            figures["process"] = os.readlink("/proc/%d/exe" % a.pid)
            cpu0, switches0, t0 = cpu_ns(a.pid), live_switches(a.pid), time.monotonic()
            threads = []
            while time.monotonic() - t0 < args.seconds:
                threads.append(int(status_fields(a.pid)["Threads"]))
                time.sleep(0.25)
            n = dash.await_report(dash.reports(), 3 * args.interval + 30)
            cpu1, t1 = cpu_ns(a.pid), time.monotonic()
            time.sleep(args.interval / 2)  # between two reports
            st = status_fields(a.pid)
            figures.update(cycles=n - first, seconds=t1 - t0,
                           cpu_ms=(cpu1 - cpu0) / 1e6 / (n - first), threads=int(st["Threads"]),
                           threads_max=max(threads), rss_kib=kib(st["VmRSS"]),
                           private_kib=private_kib(a.pid))
            usage = a.stop()
            # From the first report to the end, the stopping report counted as a cycle.
            figures["switches"] = ((usage.ru_nvcsw + usage.ru_nivcsw - switches0)
                                   / (dash.reports() - first))

        if not args.no_peaks:
            with Agent(cmd, env, log) as a:
                dash.await_report(dash.reports(), 120)
                for label, app, path, (body, count) in (
                        ("16 MiB /history", comfy, HISTORY, history_16mib()),
                        ("2M values /api/ps", ollama, "/api/ps", many_values())):
                    before = dash.await_report(dash.reports(), 3 * args.interval + 30)
                    time.sleep(args.interval / 2)
                    idle = kib(status_fields(a.pid)["VmRSS"])
                    with open("/proc/%d/clear_refs" % a.pid, "w") as f:
                        f.write("5")  # VmHWM from here on
                    app.serve_once(path, body, 3 * args.interval + 30)
                    after = dash.await_report(before, 60)
                    peak = kib(status_fields(a.pid)["VmHWM"])
                    at = dash.report_times()
                    took = at[after - 1] - at[after - 2]  # the gap that held the large answer
                    peaks.append((label, len(body), count, idle, peak, took))
                a.stop()
    finally:
        log.close()
        dash.close()
        ollama.close()
        comfy.close()

    print("agent: %s%s" % (agent, " (under Wine, process %s)" % figures["process"]
                            if args.wine else ""))
    print("steady run: %d cycles in %.1f s (interval %d s)"
          % (figures["cycles"], figures["seconds"], args.interval))
    print("  CPU per cycle:      %.2f ms" % figures["cpu_ms"])
    print("  switches per cycle: %.1f" % figures["switches"])
    print("  threads:            %d between reports, at most %d seen"
          % (figures["threads"], figures["threads_max"]))
    print("  RSS:                %.1f MiB" % (figures["rss_kib"] / 1024))
    print("  private memory:     %.1f MiB" % (figures["private_kib"] / 1024))
    for label, size, count, idle, peak, took in peaks:
        print("peak for %s (%.1f MB, %d %s): %.1f MiB over idle (%.1f -> %.1f MiB, %.2f x the "
              "body); %.1f s between the reports around it"
              % (label, size / 1e6, count, "jobs" if "history" in label else "values",
                 (peak - idle) / 1024, idle / 1024, peak / 1024, (peak - idle) * 1024 / size, took))


if __name__ == "__main__":
    main()
