"""The way every real PC reports: HTTPS with the certificate checked against the
system's roots, and through the environment's proxy when there is one.

The development dashboard (tools/devdash.py) serves https with certificates made
for this run by openssl, in a folder of its own: a test CA, a good certificate
for localhost, 127.0.0.1 and dash.velmora.test, and bad ones (expired, for another
name, self-signed, from a CA nobody trusts). The test CA is trusted only inside a
mount namespace of the agent's own (unshare -m, as root): there a copy of the
system bundle with the CA added is bound over /etc/ssl/certs/ca-certificates.crt,
a hosts file that maps dash.velmora.test to 127.0.0.2 over /etc/hosts, and a
resolv.conf that names only 127.0.0.1 over /etc/resolv.conf, so no lookup leaves
the machine. Wine's crypt32 reads the same bundle, in the agent's own process;
the Windows exe runs in a Wine prefix of these tests alone (wineprefix-tls beside
the build's shared one). After each test the system's files are as they were and
neither the shared nor the default Wine prefix knows the test CA.

The proxy is tinyproxy, started by the test on a loopback port with a
configuration of its own, and stopped by its pid; a recording relay of the
test's own sits in front of it, so the test sees every byte the proxy got.
"""

import atexit
import datetime
import fcntl
import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import harness
import test_run
from harness import settings_text

OFF = "Ollama: not watched.\nComfyUI: not watched.\n"
OLD = settings_text("https://old.example.com", "old-token", "old-pc", "", "")
DASH_NAME = "dash.velmora.test"  # .test: a name no resolver outside answers

# What the system has that the tests bind over, inside their namespace only.
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_FILES = (SYSTEM_BUNDLE, "/etc/hosts", "/etc/resolv.conf")
PROXY_VARIABLES = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}

# Binds the test's files over the system's, in the namespace that unshare made
# for this command alone, then runs the command there.
BIND = ('mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && mount --bind "$2" /etc/hosts'
        ' && { [ ! -e /etc/resolv.conf ] || mount --bind "$3" /etc/resolv.conf; }'
        ' && shift 3 && exec "$@"')

UNTRUSTED = "the server's certificate isn't from an authority this PC trusts"
OTHER_NAME = "the server's certificate is for another name"
EXPIRED = "the server's certificate has expired or isn't valid yet"
# Wine reports every refused certificate as ERROR_WINHTTP_SECURE_CHANNEL_ERROR,
# without the secure-failure flags that tell Windows' failures apart.
WINE_REFUSED = "the TLS connection failed (WinHTTP error 12157)"


def openssl(folder, *args):
    subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True,
                   timeout=60)


def stamp(t):
    return t.strftime("%Y%m%d%H%M%SZ")


class Pki:
    """The run's certificates and the files bound over the system's. Made once, by
    the first test that needs them, in a folder removed when the run ends."""

    CA_CONFIG = """
[ca]
default_ca = test
[test]
database = index.txt
serial = serial
new_certs_dir = .
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost, IP:127.0.0.1, DNS:{name}
[other]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.velmora.test
"""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="velmora-e2e-tls-")
        atexit.register(shutil.rmtree, self.folder, True)
        self.system = system_state()
        d = self.folder
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write(self.CA_CONFIG.replace("{name}", DASH_NAME))
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("1000\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        for ca, name in (("ca", "Velmora Test CA"), ("rogue-ca", "Velmora Rogue CA")):
            openssl(d, "req", "-x509", "-new", *ec, "-keyout", ca + ".key", "-out", ca + ".pem",
                    "-subj", "/CN=" + name, "-days", "3",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl(d, "req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=localhost")
        now = datetime.datetime.now(datetime.timezone.utc)
        valid = (stamp(now - datetime.timedelta(hours=1)), stamp(now + datetime.timedelta(days=2)))
        for out, ca, section, (start, end) in (
                ("good", "ca", "server", valid),
                ("expired", "ca", "server", ("20200101000000Z", "20200201000000Z")),
                ("other-name", "ca", "other", valid),
                ("rogue", "rogue-ca", "server", valid)):
            openssl(d, "ca", "-batch", "-notext", "-config", "ca.cnf", "-extensions", section,
                    "-cert", ca + ".pem", "-keyfile", ca + ".key", "-startdate", start,
                    "-enddate", end, "-in", "server.csr", "-out", out + ".pem")
        openssl(d, "req", "-x509", "-new", "-key", "server.key", "-out", "self-signed.pem",
                "-subj", "/CN=localhost", "-days", "2",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        with open(os.path.join(d, "ca.pem"), "rb") as f:
            ca_pem = f.read()
        der = ssl.PEM_cert_to_DER_cert(ca_pem.decode())
        self.ca_thumbprint = hashlib.sha1(der).hexdigest().upper()
        self.bundle = os.path.join(d, "ca-certificates.crt")
        with open(SYSTEM_BUNDLE, "rb") as f, open(self.bundle, "wb") as out:
            out.write(f.read().rstrip(b"\n") + b"\n" + ca_pem)
        self.hosts = os.path.join(d, "hosts")
        with open(self.hosts, "w") as f:
            f.write(f"127.0.0.1\tlocalhost\n127.0.0.2\t{DASH_NAME}\n")
        self.resolv = os.path.join(d, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")

    def cert(self, name):
        return os.path.join(self.folder, name + ".pem")

    def key(self):
        return os.path.join(self.folder, "server.key")

    def inside(self, cmd):
        """cmd run in a mount namespace of its own, with the test's files bound."""
        return (["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", BIND, "sh",
                 self.bundle, self.hosts, self.resolv] + list(cmd))


_lock = threading.Lock()
_pki = []
_prefix = []


def pki(case):
    """The run's Pki, or the test skipped where a mount namespace can't be made."""
    if os.geteuid() != 0:
        case.skipTest("binding the test CA over the system bundle in a mount namespace needs root")
    if not os.path.isfile(SYSTEM_BUNDLE):
        case.skipTest(f"no system bundle at {SYSTEM_BUNDLE} (tools/setup installs ca-certificates)")
    with _lock:
        if not _pki:
            made = Pki()
            probe = subprocess.run(made.inside(["true"]), capture_output=True, timeout=60)
            if probe.returncode != 0:
                case.skipTest("unshare -m doesn't work here: "
                              + probe.stderr.decode("utf-8", "replace").strip())
            _pki.append(made)
        return _pki[0]


def build_top():
    """The top of the build folder of the agent under test."""
    top = os.environ.get("VELMORA_BUILD_DIR") or os.path.dirname(harness.AGENT.exe)
    while not os.path.isfile(os.path.join(top, "CMakeCache.txt")) and top != "/":
        top = os.path.dirname(top)
    return top


def wine_env(prefix):
    return {"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "WINEARCH": "win64", "LC_ALL": "C.UTF-8"}


def tls_prefix():
    """The Wine prefix of these tests, made once beside the build's shared one.
    Wine keeps no root certificates in a prefix (crypt32 reads the system bundle
    in each process), so one made before still holds nothing of an earlier run's."""
    with _lock:
        if _prefix:
            return _prefix[0]
        top = build_top()
        path = os.path.join(top, "wineprefix-tls")
        env = dict(os.environ, **wine_env(path))
        with open(os.path.join(top, ".wineprefix-tls.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.isfile(os.path.join(path, ".velmora-ready")):
                subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                               check=False)
                subprocess.run(["wineserver", "-w"], env=env, timeout=300, check=True)
                open(os.path.join(path, ".velmora-ready"), "w").close()
        # Its wineserver (started inside some test's namespace) goes with the run.
        atexit.register(subprocess.run, ["wineserver", "-k"], env=env, timeout=60, check=False,
                        stderr=subprocess.DEVNULL)
        _prefix.append(path)
        return path


def system_state():
    """What must not change: the bytes of the files the tests bind over."""
    state = {}
    for path in SYSTEM_FILES:
        try:
            with open(path, "rb") as f:
                state[path] = hashlib.sha256(f.read()).hexdigest()
        except FileNotFoundError:
            state[path] = None
    return state


class Inside(harness.Agent):
    """The agent under test, run in the test's mount namespace, without the proxy
    variables of the environment the tests run in; the Windows exe in the tests'
    own Wine prefix."""

    def __init__(self, pki_):
        super().__init__(harness.AGENT.exe, harness.AGENT.wine, harness.AGENT.timeout)
        self.pki = pki_
        self.prefix = tls_prefix() if self.windows else None

    def _cmd(self, args):
        return self.pki.inside((["wine"] if self.windows else []) + [self.exe] + list(args))

    def _env(self, env):
        full_env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
        if self.windows:
            full_env.update(wine_env(self.prefix))
        return harness.with_overrides(full_env, env)


class TlsDashboard(test_run.DevDash):
    """tools/devdash.py serving https with one of the run's certificates, on a
    loopback address, known to the agent by a name."""

    def __init__(self, folder, pki_, cert, host="127.0.0.1", name="localhost", interval=1):
        super().__init__(folder, interval, ["--cert", pki_.cert(cert), "--key", pki_.key(),
                                            "--host", host])
        port = int(self.base.rsplit(":", 1)[1])
        self.port = port
        self.dev = f"https://{host}:{port}"  # the test's own calls
        self.base = f"https://{name}:{port}"
        # The test's own calls take any certificate: they check nothing of the agent.
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE

    def api_requests(self):
        """Every request that reached the dashboard's protocol (not the test's own)."""
        return [r for r in self._call("GET", "/dev/requests") if not r["path"].startswith("/dev/")]


class Recorder:
    """A relay on 127.0.0.1 in front of a loopback port that keeps, for each
    connection, the bytes each way."""

    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.connections = []  # [bytearray from the client, bytearray to it]
        self.sockets = []
        self.from_clients = []
        self.to_clients = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        self.accepting.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:  # shut down
                return
            upstream = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            upstream.settimeout(None)  # an idle keep-alive connection stays
            record = [bytearray(), bytearray()]
            with self.lock:
                self.connections.append(record)
                self.sockets += [client, upstream]
            for src, dst, got, threads in ((client, upstream, record[0], self.from_clients),
                                           (upstream, client, record[1], self.to_clients)):
                t = threading.Thread(target=self._pipe, args=(src, dst, got), daemon=True)
                t.start()
                threads.append(t)

    def _pipe(self, src, dst, got):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    got += data  # before it goes on: what the other end has, is here
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        """Once the clients have gone: takes in the last of what they sent, then
        ends every connection, whatever the other end still holds open."""
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        self.accepting.join(timeout=10)
        for t in self.from_clients:
            t.join(timeout=10)
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self.to_clients:
            t.join(timeout=10)
        with self.lock:
            for s in self.sockets:
                s.close()
            self.sockets = []

    def seen(self):
        with self.lock:
            return [(bytes(a), bytes(b)) for a, b in self.connections]


def tls_records(data):
    """The content types of the TLS records that data consists of, or None when it
    isn't records from one end to the other."""
    types = []
    while data:
        if len(data) < 5 or data[0] not in (20, 21, 22, 23) or data[1] != 3:
            return None
        length = int.from_bytes(data[3:5], "big")
        if len(data) < 5 + length:
            return None
        types.append(data[0])
        data = data[5 + length:]
    return types


class Tinyproxy:
    """tinyproxy on a loopback port, with a configuration of its own that lets only
    127.0.0.1 in and only CONNECT to `connect_port`; inside the test's namespace,
    so it finds the dashboard's name in the test's hosts file."""

    def __init__(self, pki_, folder, connect_port):
        self.log = os.path.join(folder, "tinyproxy.log")
        conf = os.path.join(folder, "tinyproxy.conf")
        for _ in range(5):  # a port taken between the look and the bind: another one
            self.port = harness.free_port()
            with open(conf, "w") as f:
                f.write(f'Port {self.port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n'
                        f'MaxClients 16\nConnectPort {connect_port}\nDisableViaHeader Yes\n'
                        f'LogFile "{self.log}"\nLogLevel Connect\n')
            open(self.log, "w").close()
            self.proc = subprocess.Popen(pki_.inside(["tinyproxy", "-d", "-c", conf]),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while self.proc.poll() is None and time.monotonic() < deadline:
                if harness.listening(self.port):
                    return
                time.sleep(0.02)
            self.close()
        raise AssertionError("tinyproxy didn't start; its log: " + self.lines().__repr__())

    def lines(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def requests(self):
        """The request lines that tinyproxy logged, as it logged them."""
        return [line.split("): ", 1)[1] for line in self.lines() if "]: Request (" in line]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=30)


class Https(harness.AgentCase):

    def setUp(self):
        super().setUp()
        self.pki = pki(self)
        self.addCleanup(self.assertMachineUntouched)  # the last cleanup but the folder's
        self.agent = Inside(self.pki)

    def assertMachineUntouched(self):
        self.assertEqual(system_state(), self.pki.system)
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
            self.assertNotIn(self.pki.folder, f.read())
        top = build_top()
        prefixes = [os.path.join(top, "wineprefix"), os.path.expanduser("~/.wine")]
        for prefix in prefixes:
            for name in ("system.reg", "user.reg", "userdef.reg"):
                path = os.path.join(prefix, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(self.pki.ca_thumbprint.encode(), f.read(), path)

    def dashboard(self, cert, **where):
        dash = TlsDashboard(self.tmp, self.pki, cert, **where)
        self.addCleanup(dash.close)
        return dash

    def run_inside(self, *args, env=None):
        return self.agent.run(*args, env=dict({"VELMORA_AGENT_CONFIG": self.config}, **(env or {})))

    def pair(self, dash, env=None):
        """Pairs with dash, not watching Ollama or ComfyUI; gives the PC's record."""
        code = dash.new_code()
        r = self.run_inside("pair", dash.base, code, "--ollama", "off", "--comfy", "off", env=env)
        pc = dash.paired()[-1]
        self.assertRun(r, 0, OFF + f'Paired: this PC is "{pc["name"]}" on the dashboard.\n'
                       + harness.install_next(), "")
        self.assertEqual(pc["code"], code)
        self.assertEqual(self.settings(), settings_text(dash.base, pc["token"], pc["name"]))
        return pc

    def start(self, env=None):
        agent = test_run.Running(dict({"VELMORA_AGENT_CONFIG": self.config, "TZ": test_run.TZ},
                                      **(env or {})), self.tmp, agent=self.agent)
        self.addCleanup(agent.close)
        return agent

    def stop(self, agent):
        agent.interrupt()
        self.assertEqual(agent.finish(), 0)
        self.assertEqual(agent.out, b"")

    def first_lines(self, dash, name):
        start = f'Velmora agent {test_run.VERSION} reporting to {dash.base} as "{name}".'
        return ([] if harness.has_nvidia_driver() else [test_run.no_gpu_warning()]) + [start]

    def assertReports(self, reports, token):
        for report in reports:
            self.assertEqual(test_run.header(report, "Authorization"), "Bearer " + token)
            self.assertEqual(test_run.report_of(report)["state"], "running")

    # -- the certificate checked against the system's roots

    def test_pairs_and_reports_over_https_by_name(self):
        dash = self.dashboard("good")
        pc = self.pair(dash)
        agent = self.start()
        self.assertReports(dash.await_reports(2, timeout=test_run.START), pc["token"])
        self.stop(agent)
        self.assertEqual(agent.messages(self), self.first_lines(dash, pc["name"]) + ["Stopped."])

    def test_pairs_with_a_dashboard_given_by_its_ip_address(self):
        if self.agent.windows:
            self.skipTest("Wine gap: crypt32 matches no IP-address entry of a certificate "
                          "(CERT_E_CN_NO_MATCH), Windows does")
        self.pair(self.dashboard("good", name="127.0.0.1"))

    def test_each_bad_certificate_is_refused_before_anything_is_sent(self):
        cases = (
            ("self-signed", UNTRUSTED + " (SSL certificate problem: self-signed certificate)"),
            ("rogue", UNTRUSTED + " (SSL certificate problem: unable to get local issuer "
                                  "certificate)"),
            ("expired", EXPIRED + " (SSL certificate problem: certificate has expired)"),
            ("other-name", OTHER_NAME + " (SSL: no alternative certificate subject name matches "
                                        "target host name 'localhost')"),
        )
        for cert, words in cases:
            with self.subTest(cert):
                with open(self.config, "wb") as f:
                    f.write(OLD)
                dash = self.dashboard(cert)
                code = dash.new_code()
                r = self.run_inside("pair", dash.base, code, "--ollama", "off", "--comfy", "off")
                cause = WINE_REFUSED if self.agent.windows else words
                self.assertRun(r, 1, OFF, f"error: couldn't reach the dashboard at {dash.base}: "
                                          f'POST "{dash.base}/api/agents/pair": {cause}\n')
                self.assertEqual(dash.api_requests(), [])
                self.assertEqual(self.settings(), OLD)

    def test_run_warns_when_the_certificate_has_gone_bad_and_never_sends_the_token(self):
        dash = self.dashboard("expired")
        token, name = dash.new_token("render-box")
        with open(self.config, "wb") as f:
            f.write(settings_text(dash.base, token, name))
        agent = self.start()
        cause = (WINE_REFUSED if self.agent.windows
                 else EXPIRED + " (SSL certificate problem: certificate has expired)")
        failed = f'POST "{dash.base}/api/agents/report": {cause}'
        agent.await_line(f"warning: Can't reach the dashboard at {dash.base}: {failed}",
                         timeout=test_run.START)
        self.stop(agent)
        self.assertEqual(agent.messages(self), self.first_lines(dash, name) + [
            f"warning: Can't reach the dashboard at {dash.base}: {failed}",
            "warning: " + test_run.STOP_FAILED + failed, "Stopped."])
        self.assertEqual(dash.api_requests(), [])

    # -- through the environment's proxy

    def test_a_proxy_for_a_dashboard_by_name_carries_only_a_tunnel(self):
        dash = self.dashboard("good", host="127.0.0.2", name=DASH_NAME)
        proxy = Tinyproxy(self.pki, self.tmp, dash.port)
        self.addCleanup(proxy.close)
        relay = Recorder(proxy.port)
        self.addCleanup(relay.close)
        env = {"https_proxy": "http://" + relay.address}
        pc = self.pair(dash, env=env)
        agent = self.start(env)
        self.assertReports(dash.await_reports(2, timeout=test_run.START), pc["token"])
        self.stop(agent)
        self.assertEqual(agent.messages(self), self.first_lines(dash, pc["name"]) + ["Stopped."])

        relay.close()  # every byte in, both ways
        tunnel = f"CONNECT {DASH_NAME}:{dash.port} HTTP/1.1"
        requests = proxy.requests()
        self.assertGreaterEqual(len(requests), 2)  # the pairing's and the run's
        self.assertEqual(requests, [tunnel] * len(requests))
        seen = relay.seen()
        self.assertEqual(len(seen), len(requests))
        secrets = {"code": pc["code"].encode(), "token": pc["token"].encode()}
        for sent, received in seen:
            head, _, after = sent.partition(b"\r\n\r\n")
            self.assertEqual(head.split(b"\r\n")[0], tunnel.encode())
            # A handshake first, then nothing but TLS records, both ways.
            self.assertEqual((tls_records(after) or [None])[0], 22)
            answer_head, _, answer = received.partition(b"\r\n\r\n")
            self.assertTrue(answer_head.startswith(b"HTTP/1.0 200 "), answer_head)
            self.assertEqual((tls_records(answer) or [None])[0], 22)
            for what, secret in secrets.items():
                self.assertNotIn(secret, after, what)
                self.assertNotIn(secret, received, what)
        for sent, _ in seen:
            head = sent.partition(b"\r\n\r\n")[0]
            self.assertNotIn(secrets["code"], head)
        with self.subTest("the CONNECT carries nothing of the requests"):
            if self.agent.windows:
                self.skipTest("Wine gap: WinHTTP's CONNECT carries the request's own headers, "
                              "Authorization with the token among them (Windows sends none)")
            for sent, _ in seen:
                head = sent.partition(b"\r\n\r\n")[0]
                self.assertNotIn(secrets["token"], head)
