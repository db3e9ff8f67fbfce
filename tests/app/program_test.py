"""Black-box tests of the quarrydesk-client program.

Usage: program_test.py PROGRAM GROUP [TOOL...]   (GROUP: a TestCase class of this file;
       FailureReports needs the qdk-decode tool)

Every run gets a home directory of its own (configuration file, log file).
The start-address tests serve pages from this process over HTTP and HTTPS
(a self-signed certificate made at test time); the program is ended with
SIGTERM once it has reached its event loop, which closes its windows.
"""
import os
import random
import re
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROGRAM = None
TOOLS = []  # further programs a group needs (FailureReports: qdk-decode)
MARKER = "<!-- MY_UUID=808620FE-0605-4C04-B3A5-95AA4EE9F435 -->"
TIMEOUT = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def require_own_network_namespace(test):
    """Fails the test unless it runs in a network namespace of its own
    (tests/support/own-namespaces.sh): only there is a fixed address such as
    127.0.0.7:80 sure to be free for the test's own server."""
    if os.environ.get("QDK_OWN_NETWORK_NAMESPACE") != "1":
        test.fail("this test listens at a fixed address and runs only in a network namespace of its own: "
                  "run it as root through ctest or tests/support/own-namespaces.sh")


# A user configuration that switches both stream decoders off.
NO_DECODERS_CONFIG = ("<config><Client><Decoder><OpenH264><enabled>false</enabled></OpenH264>"
                      "<LibAVH264><enabled>false</enabled></LibAVH264></Decoder></Client></config>")


class Home:
    """A temporary home directory and the environment of one program run."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = self.dir.name
        runtime = os.path.join(self.path, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, HOME=self.path, XDG_RUNTIME_DIR=runtime, SHELL="/bin/sh",
                        QTWEBENGINE_DISABLE_SANDBOX="1")

    def file(self, name):
        return os.path.join(self.path, name)

    def log(self):
        try:
            with open(self.file("quarrydesk-client.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def run(self, *args):
        return subprocess.run([PROGRAM, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=TIMEOUT)

    def run_until_ui(self, *args, level="debug"):
        """Starts the program at the level (debug or finer), waits for its main
        window, sends SIGTERM; returns (exit code, console output)."""
        process = subprocess.Popen([PROGRAM, "--logLevel=" + level, *args], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        ready = threading.Event()
        shown = []

        def reader():
            for line in process.stdout:
                lines.append(line)
                if "Starting native client UI" in line:
                    shown.append(True)
                    ready.set()
            ready.set()  # ended before its window was shown

        thread = threading.Thread(target=reader, daemon=True)
        thread.start()
        if ready.wait(TIMEOUT) and shown:
            time.sleep(0.5)
            process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            code = process.wait()
        thread.join(10)
        return code, "".join(lines)


class PageServer:
    """A local web server: a server page with the marker, a broker that answers
    its alive probe, or an ordinary page. Over TLS when a certificate is given."""

    def __init__(self, kind, certificate=None, address=("127.0.0.1", 0)):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/index.pl?action=is_alive":
                    body = "CB_IS_OKAY 1.0" if kind == "broker" else "nothing here"
                elif self.path == "/":
                    body = "<html><head>" + (MARKER if kind == "server" else "") + "</head><body>x</body></html>"
                else:
                    self.send_error(404)
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(address, Handler)
        scheme = "http"
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        host, port = self.server.server_address
        default = (scheme == "http" and port == 80) or (scheme == "https" and port == 443)
        self.url = "%s://%s/" % (scheme, host) if default else "%s://%s:%d/" % (scheme, host, port)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def self_signed_certificate(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


# Stands in for init in a PID namespace of its own (it is pid 1 there): its
# child, the shell, starts the program in a session of its own without a
# terminal and exits at once; the program waits until it has been handed to
# pid 1 before it starts. Exits with the program's exit code.
ORPHANED_START = r"""
import os, sys, time
shell = os.fork()
if shell == 0:
    if os.fork() == 0:
        os.setsid()
        os.dup2(os.open("/dev/null", os.O_RDONLY), 0)
        output = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(output, 1)
        os.dup2(output, 2)
        while os.getppid() != 1:
            time.sleep(0.01)
        os.execv(sys.argv[2], sys.argv[2:])
    os._exit(0)
code = 125
while True:
    try:
        pid, status = os.wait()
    except ChildProcessError:
        break
    if pid != shell:
        code = os.waitstatus_to_exitcode(status) % 256
sys.exit(code)
"""


class CommandLine(unittest.TestCase):
    def test_help_and_version_touch_no_log(self):
        home = Home()
        result = home.run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^qdk-client \(x64\), version 14\.0\.0-[0-9a-f]{8}\n\n")
        self.assertIn("usage: qdk-client [OPTIONS] [URI]", result.stdout)
        self.assertIn("--ignoreSSLError[=true|false]", result.stdout)
        result = home.run("--version")
        self.assertEqual((result.returncode, result.stdout), (0, "14.0.0.0\n"))
        result = home.run("-V")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^Version: 14\.0\.0\.0, build on '.+'\nOS: .+\n$")
        self.assertFalse(os.path.exists(home.file("quarrydesk-client.log")))

    def test_option_errors_and_aborts(self):
        home = Home()
        cases = [
            (["--bogus"], 253, "Caught exception: 'bogus'"),
            (["--user=a", "--user=b"], 253, "Caught exception"),
            (["--ignoreSSLError=maybe"], 253, "takes true or false"),
            (["--nativeDecodingEnabled=ture"], 253, "takes true or false"),
            (["--user=a", "qdk://h/?user=b"], 254, "Only one username argument is allowed at a time"),
            (["--server=http://a/", "http://b/"], 254, "Only one server URI argument is allowed at a time"),
            (["qdk://h/?secure=maybe"], 254, "URI's 'secure' argument must be 'true' or 'false'."),
        ]
        for args, code, message in cases:
            result = home.run(*args)
            self.assertEqual(result.returncode, code, args)
            self.assertIn(message, result.stderr, args)
        # An option error shows the help under the program's own name.
        self.assertIn("usage: quarrydesk-client [OPTIONS] [URI]", home.run("--bogus").stdout)

    def test_started_through_path_the_program_knows_its_own_directory(self):
        # argv[0] is then a bare name; the working directory is elsewhere.
        home = Home()
        directory = os.path.dirname(PROGRAM)
        env = dict(home.env, PATH=directory + os.pathsep + home.env.get("PATH", ""))
        result = subprocess.run([os.path.basename(PROGRAM), "--logLevel=trace", "--nativeDecodingEnabled=false",
                                 "--writeConfig=" + home.file("out.xml")], cwd=home.path, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Bin path  : %s/\n" % directory, home.log())

    def run_orphaned_as_root(self, home, env, *args):
        """Runs the program as root with parent pid 1 and no terminal;
        returns (exit code, console output)."""
        self.assertEqual(os.geteuid(), 0, "needs root")
        output = home.file("console.txt")
        result = subprocess.run(["unshare", "--pid", "--fork", "/usr/bin/python3", "-c", ORPHANED_START, output,
                                 PROGRAM, *args], cwd=home.path, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=TIMEOUT)
        with open(output, encoding="utf-8", errors="replace") as f:
            return result.returncode, f.read() + result.stdout + result.stderr

    def test_only_the_service_manager_starts_a_service(self):
        # A root start from a shell that has gone is a user's: its log also
        # goes to the console and it works in the folder it was started in.
        # A start by systemd (INVOCATION_ID) is a service's: no console log,
        # and it works in the program's folder.
        cases = [
            ("shell has gone", None, True, None),
            ("systemd unit", "0123456789abcdef0123456789abcdef", False, os.path.dirname(PROGRAM)),
        ]
        for name, invocation, console_log, folder in cases:
            with self.subTest(name):
                home = Home()
                env = dict(home.env)
                env.pop("INVOCATION_ID", None)
                if invocation:
                    env["INVOCATION_ID"] = invocation
                code, console = self.run_orphaned_as_root(home, env, "--logLevel=trace",
                                                          "--nativeDecodingEnabled=false",
                                                          "--writeConfig=" + home.file("out.xml"))
                self.assertEqual(code, 0, console)
                banner = "Quarrydesk Client 14.0.0 started with PID "
                self.assertIn(banner, home.log())
                self.assertEqual(banner in console, console_log, console)
                self.assertIn("Current working directory: %s/\n" % (folder or home.path), home.log())

    def test_a_mistyped_password_option_is_not_echoed(self):
        result = Home().run("--passwrd=Sup3rSecretValue")
        self.assertEqual(result.returncode, 253)
        self.assertNotIn("Sup3rSecretValue", result.stdout + result.stderr)

    def test_usb_diagnosis_lists_this_machines_devices(self):
        home = Home()
        result = home.run("--debugUSB")
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = [line for line in result.stdout.splitlines() if line.startswith("VirtualHere device ")]
        devices = "/sys/bus/usb/devices"
        attached = [name for name in (os.listdir(devices) if os.path.isdir(devices) else [])
                    if ":" not in name and not name.startswith("usb")]
        if not attached:
            self.assertEqual(listed, [])
        for line in listed:
            self.assertRegex(line, r"^VirtualHere device \d+: .+ @ '[0-9.-]+', VendorID: 0x[0-9a-f]+ ProdID : ")


class ConfigWrite(unittest.TestCase):
    def write(self, home, option, path, *extra):
        result = home.run("--nativeDecodingEnabled=false", option + "=" + path, *extra)
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        subprocess.run(["xmllint", "--noout", path], check=True)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, encoding="utf-8") as f:
            return f.read()

    def check_round_trip(self, option):
        home = Home()
        first = self.write(home, option, home.file("first.xml"), "--user=bob", "--kiosk", "--profile=high")
        root = ElementTree.fromstring(first)
        self.assertEqual(root.findtext("Client/Username"), "bob")
        self.assertEqual(root.findtext("Client/nativeDecoding"), "false")
        self.assertIsNone(root.find("openSSL"), "a written file holds no TLS keys")
        # The written file as the user's configuration gives the same file.
        os.replace(home.file("first.xml"), home.file("qdk-client.xml"))
        second = self.write(home, option, home.file("second.xml"))
        self.assertEqual(second, first)

    def test_write_config_reads_back(self):
        self.check_round_trip("--writeConfig")

    def test_write_full_config_reads_back(self):
        self.check_round_trip("--writeFullConfig")

    def test_a_value_a_file_cannot_hold_is_refused_and_the_rest_is_saved(self):
        home = Home()
        path = home.file("qdk-client.xml")
        result = home.run("--nativeDecodingEnabled=false", "--user=bob\x01", "--profile=high",
                          "--writeConfig=" + path)
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        self.assertIn("WW: Username value 'bob\\x01' holds a control character, which a configuration file "
                      "cannot hold.", result.stdout)
        subprocess.run(["xmllint", "--noout", path], check=True)
        self.assertEqual(ElementTree.parse(path).getroot().findtext("Client/h264Profile"), "high")
        # The next start reads the file.
        result = home.run("--logLevel=debug", "--nativeDecodingEnabled=false", "--writeConfig=" + home.file("2.xml"))
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        self.assertNotIn("could not be read", result.stdout)
        self.assertIn("Config file loaded: '%s'" % path, result.stdout)

    def test_write_config_without_a_name_writes_the_file_the_client_reads(self):
        home = Home()
        result = home.run("--nativeDecodingEnabled=false", "--user=bob", "--writeConfig")
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        root = ElementTree.parse(home.file("qdk-client.xml")).getroot()
        self.assertEqual(root.findtext("Client/Username"), "bob")
        self.assertFalse(os.path.exists(home.file(".config")))

    def test_a_failed_write_is_an_error(self):
        home = Home()
        with open(home.file("plain"), "w") as f:
            f.write("x")
        result = home.run("--nativeDecodingEnabled=false", "--writeConfig=" + home.file("plain/sub/out.xml"))
        self.assertEqual(result.returncode, 255)
        self.assertIn("Can't write the configuration file '" + home.file("plain/sub/out.xml") + "'", result.stderr)


class StartAddress(unittest.TestCase):
    """Needs a display: the program goes on to its main window."""

    @classmethod
    def setUpClass(cls):
        cls.certificates = tempfile.TemporaryDirectory()
        cls.certificate = self_signed_certificate(cls.certificates.name)

    def probe(self, kind, tls=False, *extra):
        # A broker answers its alive probe at the scheme's default port.
        address = ("127.0.0.7", 443 if tls else 80) if kind == "broker" else ("127.0.0.1", 0)
        if kind == "broker":
            require_own_network_namespace(self)
        try:
            server = PageServer(kind, self.certificate if tls else None, address)
        except OSError as error:
            self.fail("cannot listen at %s:%d: %s" % (address + (error,)))
        try:
            home = Home()
            code, console = home.run_until_ui("--nativeDecodingEnabled=false", *extra, server.url)
        finally:
            server.close()
        self.assertEqual(code, 0, console)
        self.assertNotIn("(y,n)", console)
        return server.url, console

    def test_server_over_http(self):
        url, console = self.probe("server")
        self.assertIn("NN: Using URL '%s' to connect to remote server" % url, console)
        self.assertNotIn("Initializing connect dialog", console)

    def test_broker_over_http(self):
        url, console = self.probe("broker")
        self.assertIn("NN: Using connection broker, URL '%s'" % url, console)

    def test_page_that_is_neither(self):
        url, console = self.probe("plain")
        self.assertIn("EE: URL '%s' can't be reached." % url, console)
        self.assertIn("Initializing connect dialog", console)

    def test_server_over_https(self):
        url, console = self.probe("server", True, "--ignoreSSLError")
        self.assertIn("WW: Warning: Client is ignoring SSL Certificate errors.", console)
        self.assertIn("NN: Using URL '%s' to connect to remote server" % url, console)

    def test_broker_over_https(self):
        url, console = self.probe("broker", True, "--ignoreSSLError=true")
        self.assertIn("NN: Using connection broker, URL '%s'" % url, console)

    def test_untrusted_certificate_is_accepted_without_a_question(self):
        # The start address is only classified here; the browser checks
        # the certificate when it shows the page.
        url, console = self.probe("server", True)
        self.assertIn("WW: Received invalid ssl certificate notification", console)
        self.assertIn("NN: Using URL '%s' to connect to remote server" % url, console)

    def test_unreachable_address_and_no_password_in_the_log(self):
        port = free_port()
        home = Home()
        url = "http://bob:Pw0rdInUrl@127.0.0.1:%d/" % port
        code, console = home.run_until_ui("--nativeDecodingEnabled=false", "--password=Pw0rdOption",
                                          "--components-debug=ALL", "--components-trace=ALL", url, level="trace")
        self.assertEqual(code, 0, console)
        self.assertIn("Can't access server, URL 'http://bob:***@127.0.0.1:%d/'" % port, console)
        for secret in ("Pw0rdInUrl", "Pw0rdOption"):
            self.assertNotIn(secret, console)
            self.assertNotIn(secret, home.log())


class GuiRun(unittest.TestCase):
    """Needs a display."""

    def test_start_to_event_loop_and_end_on_close(self):
        server = PageServer("server")
        home = Home()
        try:
            code, console = home.run_until_ui("--nativeDecodingEnabled=false", server.url)
        finally:
            server.close()
        self.assertEqual(code, 0, console)
        log = home.log()
        first = log.split("\n", 1)[0]
        self.assertRegex(first, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}:II:\(\d+\):"
                                r"Quarrydesk Client 14\.0\.0 started with PID \d+$")
        for text in ("Started without config file", "The ROOT cert store was opened", ":II:(", "OpenSSL 3.",
                     "Using URL '%s' to connect to remote server" % server.url, "Starting native client UI",
                     "Event loop ended with 0"):
            self.assertIn(text, log)
        self.assertEqual(stat.S_IMODE(os.stat(home.file("quarrydesk-client.log")).st_mode), 0o600)

    def test_without_decoders_the_ui_still_starts(self):
        home = Home()
        with open(home.file("qdk-client.xml"), "w", encoding="utf-8") as f:
            f.write(NO_DECODERS_CONFIG)
        code, console = home.run_until_ui()
        self.assertEqual(code, 0, console)
        self.assertIn("NativeClient: Can't register a single decoder, giving up", console)
        self.assertIn("II: No native decoding available", console)
        self.assertIn("Initializing connect dialog", console)

    def test_kiosk_without_address_uses_the_connect_dialog(self):
        code, console = Home().run_until_ui("--nativeDecodingEnabled=false", "--kiosk")
        self.assertEqual(code, 0, console)
        self.assertIn("NN: Running in kiosk mode", console)
        self.assertIn("No URL defined, using connect dialog.  Please specify server URL or broker URL.", console)
        self.assertIn("Initializing connect dialog", console)

    def test_quick_opengl_test(self):
        result = Home().run("--runOpenGLTest")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("NN: Running quick OpenGL tests", result.stdout)
        self.assertIn("NN: No OpenGL problems detected", result.stdout)


class FailureReports(unittest.TestCase):
    """What the programs say, and their exit codes, where they cannot do
    what was asked: the client without a display or without systemd, the
    daemon asked to remove a service that is not there, the decoding tool
    given a file without H.264. The client's runs that need no display
    still work without one."""

    def test_exit_codes_and_texts(self):
        home = Home()
        no_systemd = tempfile.TemporaryDirectory()  # a system root without systemd or units
        with open(home.file("notes.txt"), "w", encoding="utf-8") as f:
            f.write("no video in here\n" * 100)
        open(home.file("empty.h264"), "w").close()
        # A start code and random bytes behind it, and a real stream in an
        # MP4 file: each holds start codes, but neither a picture.
        with open(home.file("startcode.h264"), "wb") as f:
            f.write(b"\x00\x00\x01" + random.Random(5000).randbytes(5000))
        demo_stream = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "demo-server",
                                   "make-demo-stream.sh")
        subprocess.run([demo_stream, home.file("demo.h264"), "320x180", "1"], check=True, timeout=TIMEOUT)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", home.file("demo.h264"),
                        "-c:v", "copy", home.file("demo.mp4")], check=True, timeout=TIMEOUT)
        no_picture = "qdk-decode: no picture decoded from '%s': it holds no H.264 Annex-B stream that %s can decode"
        daemon = os.path.join(os.path.dirname(PROGRAM), "vhproxy")
        systemd_hint = ("run the daemon by hand as root (sudo %s/vhproxy --service), or switch USB sharing off "
                        "(Client.VirtualHere.Enabled false in ~/qdk-client.xml)." % os.path.dirname(PROGRAM))
        display_hint = "set DISPLAY to the X display (for example DISPLAY=:0"
        headless = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "WAYLAND_SOCKET": None, "QT_QPA_PLATFORM": None,
                    "XDG_SESSION_TYPE": None}
        cases = [
            # (what, command, environment changes, exit code, texts said, texts not said)
            ("no display variable", [PROGRAM], headless, 255,
             ["No display could be opened: DISPLAY is not set.", display_hint], ["Reinstalling"]),
            ("an X display that is not there", [PROGRAM], dict(headless, DISPLAY=":97"), 255,
             ["No display could be opened: the X display DISPLAY=:97 can't be opened.", display_hint],
             ["Reinstalling"]),
            ("a Wayland session without its compositor", [PROGRAM],
             dict(headless, WAYLAND_DISPLAY="wayland-9", XDG_SESSION_TYPE="wayland"), 255,
             ["No display could be opened: DISPLAY is not set, and the Wayland display WAYLAND_DISPLAY=wayland-9 "
              "can't be reached (", display_hint], ["Reinstalling"]),
            ("Wayland asked for without a display", [PROGRAM], dict(headless, QT_QPA_PLATFORM="wayland"), 255,
             ["No display could be opened: WAYLAND_DISPLAY is not set.", display_hint], ["Reinstalling"]),
            ("help without a display", [PROGRAM, "--help"], headless, 0, ["usage: qdk-client [OPTIONS] [URI]"], []),
            ("version without a display", [PROGRAM, "--version"], headless, 0, ["14.0.0.0"], []),
            ("USB listing without a display", [PROGRAM, "--debugUSB"], headless, 0, ["USB"], ["No display"]),
            ("configuration written without a display", [PROGRAM, "--writeConfig=" + home.file("out.xml")], headless,
             0, ["Writing config file"], ["No display"]),
            ("service status without systemd or a display", [PROGRAM, "--vhProxy=status"],
             dict(headless, QDK_TEST_SYSTEM_ROOT=no_systemd.name), 255,
             ["EE: Can't query VHProxy service, error systemd is not running on this machine", systemd_hint],
             ["windows", "No display"]),
            ("service installation without systemd", [PROGRAM, "--vhProxy=install"],
             dict(headless, QDK_TEST_SYSTEM_ROOT=no_systemd.name), 255,
             ["EE: Can't install VHProxy service, error systemd is not running on this machine", systemd_hint],
             ["windows", "query"]),
            ("removal of a service that is not installed", [daemon, "--unregisterService"],
             {"QDK_TEST_SYSTEM_ROOT": no_systemd.name}, 0,
             ["vhproxy: The service vhproxy.service is not installed (no %s/etc/systemd/system/vhproxy.service): "
              "nothing to remove" % no_systemd.name], ["Removed"]),
            ("a file without H.264", [TOOLS[0], home.file("notes.txt")], {}, 1,
             ["qdk-decode: no access unit found in '%s'" % home.file("notes.txt")], ["0 access units"]),
            ("an empty file", [TOOLS[0], home.file("empty.h264")], {}, 1,
             ["qdk-decode: no access unit found in '%s'" % home.file("empty.h264")], ["0 access units"]),
        ] + [
            ("%s with %s" % (what, decoder), [TOOLS[0], "-d", decoder, home.file(name)], {}, 1,
             [" 0 pictures, ", no_picture % (home.file(name), decoder)], [])
            for what, name in (("a start code and random bytes", "startcode.h264"), ("an MP4 file", "demo.mp4"))
            for decoder in ("OpenH264", "LibAVH264")
        ] + [
            ("the MP4 file's stream with %s" % decoder, [TOOLS[0], "-d", decoder, home.file("demo.h264")], {}, 0,
             ["25 access units, 25 pictures, 0 without picture, decoder %s" % decoder], ["no picture decoded"])
            for decoder in ("OpenH264", "LibAVH264")
        ]
        for what, command, changes, code, said, not_said in cases:
            with self.subTest(what):
                env = dict(home.env)
                for name, value in changes.items():
                    if value is None:
                        env.pop(name, None)
                    else:
                        env[name] = value
                result = subprocess.run(command, env=env, cwd=home.path, stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=TIMEOUT)
                output = result.stdout + result.stderr
                # A signal (an abort, with its core dump) shows as a negative code.
                self.assertEqual(result.returncode, code, output)
                for text in said:
                    self.assertIn(text, output)
                for text in not_said:
                    self.assertNotIn(text, output)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    TOOLS = sys.argv[3:]
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[2], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
