#!/usr/bin/env python3
"""End-to-end checks of the Windows build under Wine.

The Wine prefix's COM1 is a Linux pseudo-terminal this driver holds the other end of. Every server
listens on 127.0.0.1 only. Checks:
  help    kivonet.exe --help names the parts this build lacks (--simulate) and why, and the service options
  road    kivonet-config.exe writes c:\\KIVONetCFG.txt (the default place) for COM1; kivonet.exe
          --headless reads it, sets the line to 9600 8N1 (read back with stty) and a client's Set5
          puts FE 01 05 and, 50 ms or more later, FE 02 05 on the line; a router-protocol client's
          selection of input 7 for output 2 puts FE 02 07 on the line and is acknowledged
  web     the same server's web page (--http-port 0): a login, the state, a label, a route from the
          API puts FE 02 07 on the line, a preset saved and recalled, /healthz and /metrics, the push
          stream shows a selection made by a line client
  in-use  a second server on the same COM1 reports "Port is in use" and still serves its clients
  unplug  COM1's pseudo-terminal closed and its link removed (the adapter pulled): the server says the
          line is lost; a new pseudo-terminal linked as COM1 (plugged back): the server says it is
          back and restores the routing (FE 01 05 FE 02 07), then serves the next selection
  stop    Ctrl-C (SIGINT to the Wine process) ends the server with status 0
  service kivonet.exe --install-service registers KIVONet; Wine's service manager starts it (net start):
          start-up frames, a client's selection, then sc stop: no frame after the stop, the state file
          and the log under C:\\ProgramData\\KIVONet, exit code 0; --uninstall-service removes it
  installer  kivonet-<version>-setup.exe /S with the service's options installs into Program Files
          (programs, Start-menu entries, the record, the service with its options, the password in a
          file of its own); its uninstaller /S removes program, entries and service, keeps ProgramData
  window  under Xvfb the window is titled "KIVONet"; a click on input button 16 puts FE 01 10 and
          FE 02 10 on the line; a screenshot is saved
Usage: e2e.py BUILD_DIR [--screenshot FILE] [--only help,road,web,in-use,unplug,stop,service,installer,window]
Needs: WINEPREFIX set up (scripts/run-windows-tests does it), python3, stty, Xvfb, xdotool, import.
"""
import argparse
import glob
import http.client
import json
import os
import re
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
FAILURES = []
PASSED = []


def check(condition, what):
    print(("ok      " if condition else "FAILED  ") + what, flush=True)
    (PASSED if condition else FAILURES).append(what)
    return condition


class Line:
    """The selector's end of COM1: a pseudo-terminal whose other end the prefix's com1 names."""

    def __init__(self, prefix):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        # Raw, but with settings the server has to change: 38400 bit/s, 2 stop bits, RTS/CTS.
        tty.setraw(self.master)
        attrs = termios.tcgetattr(self.master)
        attrs[4] = attrs[5] = termios.B38400
        attrs[2] |= termios.CSTOPB | termios.CRTSCTS
        termios.tcsetattr(self.master, termios.TCSANOW, attrs)
        # Wine links the COM ports to the machine's serial devices whenever it starts, unless the
        # registry names a device for the port; the link is also set here for the Wine already running.
        subprocess.run([WINE, "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", "COM1", "/d", self.path,
                        "/f"], capture_output=True, timeout=120, check=True)
        link = os.path.join(prefix, "dosdevices", "com1")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(self.path, link)

    def read(self, count, seconds=10.0):
        """Up to count bytes as (value, arrival time), as many as came in time."""
        got = []
        deadline = time.monotonic() + seconds
        while len(got) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            chunk = os.read(self.master, count - len(got))
            now = time.monotonic()
            got.extend((b, now) for b in chunk)
        return got

    def drain(self):
        """Drops what the line holds, such as another server's start-up frames."""
        while self.read(64, 0.5):
            pass

    def stty(self):
        return subprocess.run(["stty", "-F", self.path, "-a"], capture_output=True, text=True).stdout

    def close(self):
        if self.master is not None:  # once: a pulled line is closed already
            os.close(self.master)
            os.close(self.slave)
            self.master = self.slave = None

    def pull(self, prefix):
        """The adapter pulled: the line hangs up and COM1 names no device."""
        self.close()
        os.remove(os.path.join(prefix, "dosdevices", "com1"))


class Server:
    """kivonet.exe under Wine; its console lines are collected by a reader thread."""

    def __init__(self, build, args, env=None):
        self.failures_before = len(FAILURES)
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([WINE, os.path.join(build, "kivonet.exe")] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env or os.environ.copy(),
                                     cwd=build)  # its state file, kivonet.state, goes there
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("latin-1").rstrip("\r\n"))

    def console(self):
        with self.lock:
            return list(self.lines)

    def wait_for(self, text, seconds=60.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(text in line for line in self.console()):
                return True
            if self.proc.poll() is not None:
                time.sleep(0.2)
                return any(text in line for line in self.console())
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        if len(FAILURES) > self.failures_before:
            print("        console of kivonet.exe %s:" % " ".join(self.proc.args[2:]), flush=True)
            for line in self.console():
                print("        | " + line, flush=True)


class Client:
    """A client of the line protocol: lines end with CR LF."""

    def __init__(self, port, seconds=30.0):
        deadline = time.monotonic() + seconds
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.buffer = b""

    def receive_until(self, wanted, seconds):
        """Receives until the buffer holds `wanted`; False when time ran out or the server closed."""
        deadline = time.monotonic() + seconds
        while wanted not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return False
            chunk = self.sock.recv(4096)
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def read_line(self, seconds=10.0):
        if not self.receive_until(b"\r\n", seconds):
            return None
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def send(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")

    def close(self):
        self.sock.close()


class RouterClient(Client):
    """A client of the router protocol: blocks of LF-ended lines, each block ended by an empty line."""

    def wait_for(self, text, seconds=10.0):
        wanted = text.encode("latin-1")
        if not self.receive_until(wanted, seconds):
            return False
        self.buffer = self.buffer.split(wanted, 1)[1]
        return True

    def send_block(self, text):
        self.sock.sendall(text.encode("latin-1"))


def free_port():
    """A free TCP port the configuration record can hold (2873..3128)."""
    start = os.getpid() % 256
    for i in range(256):
        port = 2873 + (start + i) % 256
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port in 2873..3128")


def config_tool(build, *args):
    return subprocess.run([WINE, os.path.join(build, "kivonet-config.exe")] + list(args),
                          capture_output=True, text=True, timeout=120)


def frames(value):
    return [0xFE, 0x01, value, 0xFE, 0x02, value]


def start_server(build, port, args, env=None):
    server = Server(build, ["--listen", "127.0.0.1"] + args, env)
    opened = server.wait_for("Server Socket Opened OK at Port %d" % port, 120)
    check(opened, "server opened its socket at port %d" % port)
    return server


class Web:
    """A script's use of the web page: a login's cookie on every call, and the push stream."""

    def __init__(self, port):
        self.port = port
        self.cookie = ""

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            headers = {"Cookie": self.cookie} if self.cookie else {}
            if body is not None:
                headers["Content-Type"] = "application/json"
            conn.request(method, path, json.dumps(body) if body is not None else None, headers)
            res = conn.getresponse()
            text = res.read().decode()
            cookie = res.getheader("Set-Cookie")
            if cookie:
                self.cookie = cookie.split(";", 1)[0]
            return res.status, (json.loads(text) if text.startswith("{") else text)
        finally:
            conn.close()

    def stream(self):
        """The push stream's connection; its states are read with next_state."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        sock.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n"
                      % (self.port, self.cookie)).encode())
        return [sock, b""]

    @staticmethod
    def state_where(stream, wanted, seconds=20.0):
        """Reads pushed states until one satisfies wanted(state); that state, or None."""
        sock = stream[0]
        deadline = time.monotonic() + seconds
        while True:
            for match in re.finditer(rb"data: (\{.*?\})\n\n", stream[1]):
                stream[1] = stream[1][match.end():]
                state = json.loads(match.group(1))
                if wanted(state):
                    return state
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                return None
            chunk = sock.recv(65536)
            if not chunk:
                return None
            stream[1] += chunk


def input_of(state, output):
    return state["outputs"][output - 1]["input"]


def web_page(server, line):
    """Login, state, a label, a route from the API; gives the open push stream (None without a page)."""
    if not check(server.wait_for("Web page on port", 30), "the web page started"):
        return None
    opened = [l for l in server.console() if "Web page on port" in l][0]
    web = Web(int(opened.rsplit(" ", 1)[1]))
    status, _ = web.call("GET", "/api/state")
    check(status == 401, "web: the state needs a login (%s)" % status)
    status, _ = web.call("POST", "/api/login", {"password": "wrong"})
    check(status == 401, "web: a wrong password is refused (%s)" % status)
    status, _ = web.call("POST", "/api/login", {"password": "JVK"})
    check(status == 204 and web.cookie, "web: login with the password (%s)" % status)
    status, page = web.call("GET", "/")
    check(status == 200 and "<html" in str(page).lower(), "web: the page itself is served")
    status, state = web.call("GET", "/api/state")
    check(status == 200 and input_of(state, 1) == 1 and state["serial"] == "up",
          "web: the state shows input 1 on output 1 and the line up")
    status, _ = web.call("POST", "/api/label", {"kind": "input", "index": 3, "label": "Camera 3"})
    _, state = web.call("GET", "/api/state")
    check(status == 200 and state["inputs"][2]["label"] == "Camera 3", "web: a label is set and shown")
    stream = web.stream()
    check(Web.state_where(stream, lambda s: True) is not None, "web: the push stream sends the state")
    status, _ = web.call("POST", "/api/route", {"output": 2, "input": 7})
    values = [b for b, _ in line.read(3, 20)]
    check(status == 200 and values == [0xFE, 0x02, 0x07],
          "web: a route from the API puts FE 02 07 on the line: %s %s" % (status, values))
    web.call("DELETE", "/api/presets/Show")  # an earlier run's, kept in the build folder's state file
    status, _ = web.call("POST", "/api/presets", {"name": "Show", "outputs": {"1": 4, "2": 9}})
    check(status == 201, "web: a preset is saved (%s)" % status)
    status, _ = web.call("POST", "/api/presets/Show/recall")
    values = [b for b, _ in line.read(6, 20)]
    check(status == 200 and values == [0xFE, 0x01, 0x04, 0xFE, 0x02, 0x09],
          "web: the preset's recall puts FE 01 04 FE 02 09 on the line: %s %s" % (status, values))
    status, health = web.call("GET", "/healthz")
    check(status == 200 and isinstance(health, dict), "web: /healthz answers 200 (%s %s)" % (status, health))
    status, metrics = web.call("GET", "/metrics")
    check(status == 200 and "kivonet_" in str(metrics), "web: /metrics gives the counters (%s)" % status)
    return stream


def road(build, prefix, line, web=True):
    port = free_port()
    record = os.path.join(prefix, "drive_c", "KIVONetCFG.txt")
    result = config_tool(build, "write", "c:\\KIVONetCFG.txt", "--com", "1", "--tcp-port", str(port),
                         "--outmode", "2")
    check(result.returncode == 0 and os.path.getsize(record) == 6,
          "kivonet-config.exe wrote the record to the root of drive C")
    shown = config_tool(build, "show")
    check("Serial port:            COM1" in shown.stdout and str(port) in shown.stdout,
          "kivonet-config.exe shows the default record")

    server = start_server(build, port, ["--headless", "--router-port", "0"] + (["--http-port", "0"] if web else []))
    try:
        start = [b for b, _ in line.read(6, 60)]
        check(start == frames(1), "start-up selects input 1 on both outputs: %s" % start)
        settings = line.stty()
        check("speed 9600 baud" in settings, "line speed 9600")
        flags = settings.split()
        check("cs8" in flags and "-parenb" in flags and "-cstopb" in flags and "-crtscts" in flags,
              "8 data bits, no parity, 1 stop bit, no RTS/CTS")

        stream = web_page(server, line) if web else None
        client = Client(port)
        check(client.read_line() == "OK", "client greeted with OK")
        client.send("Set5")
        got = line.read(6, 20)
        values = [b for b, _ in got]
        check(values == frames(5), "Set5 puts FE 01 05 FE 02 05 on the line: %s" % values)
        if len(got) == 6:
            gap = got[3][1] - got[2][1]
            check(gap >= 0.050, "the two frames are %.0f ms apart (50 ms or more)" % (gap * 1000))
        check(server.wait_for("Selected Input #5", 20), "console shows the selection")
        if stream:
            shown = Web.state_where(stream, lambda s: input_of(s, 1) == 5 and input_of(s, 2) == 5)
            check(shown is not None, "web: the push stream shows the line client's Set5")
            stream[0].close()
        client.close()
        router_face(server, line)
        return server, port
    except BaseException:
        server.stop()
        raise


def router_face(server, line):
    """The router-protocol face: a client's selection goes on the line and is acknowledged."""
    if not check(server.wait_for("Router protocol on port", 30), "the router-protocol face started"):
        return
    opened = [l for l in server.console() if "Router protocol on port" in l][0]
    router = RouterClient(int(opened.rsplit(" ", 1)[1]))
    try:
        check(router.wait_for("END PRELUDE:\n\n"), "router client receives the prelude")
        router.send_block("VIDEO OUTPUT ROUTING:\n1 6\n\n")
        values = [b for b, _ in line.read(3, 20)]
        check(values == [0xFE, 0x02, 0x07], "router selection puts FE 02 07 on the line: %s" % values)
        check(router.wait_for("ACK\n\n"), "router client's selection acknowledged")
    finally:
        router.close()


def show_help(build):
    """--help says which parts the build lacks, and why."""
    result = subprocess.run([WINE, os.path.join(build, "kivonet.exe"), "--help"],
                            capture_output=True, text=True, timeout=120)
    lacking = result.stdout.replace("\r\n", "\n").partition("Not in this build:\n")[2]
    check(result.returncode == 0 and "--router-port" in result.stdout, "kivonet.exe --help lists the options")
    check("--install-service" in result.stdout, "--help: the Windows service's options")
    check("--simulate" in lacking and "pseudo-terminal" in lacking, "--help: no simulated selector, and why")
    check("--router-port" not in lacking and "control window" not in lacking and "--http-port" not in lacking,
          "--help: the window, the web page and the router-protocol face are in this build")


def in_use(build, prefix, line):
    """A second server finds COM1 taken by the first and still serves clients."""
    port = free_port()
    other = os.path.join(prefix, "drive_c", "second.txt")
    config_tool(build, "write", "c:\\second.txt", "--com", "1", "--tcp-port", str(port))
    check(os.path.exists(other), "second record written")
    # A state file of its own: one file serves one server.
    server = start_server(build, port, ["--headless", "--config", "c:\\second.txt", "--state-file", "c:\\second.state"])
    try:
        if server.wait_for("COM1  KIVO16", 30) and not server.wait_for("Port is in use", 1):
            # Wine keeps a serial device's share mode to itself: both servers open COM1.
            print("note    Wine let a second server open COM1, which Windows refuses: not checked here",
                  flush=True)
        else:
            check(server.wait_for("Port is in use", 30), "second server reports COM1 in use")
        client = Client(port)
        check(client.read_line() == "OK", "second server still serves a client")
        client.close()
    finally:
        server.stop()
        line.drain()


def unplug(server, port, prefix, line):
    """Pulls COM1 and plugs a new one in; gives the new line."""
    line.pull(prefix)
    client = Client(port)
    try:
        check(client.read_line() == "OK", "client served while the line is pulled")
        client.send("Set9")  # a write, in case the driver noticed nothing while idle
        check(server.wait_for("Serial device COM1 lost", 20), "the pulled line is reported lost")
        line = Line(prefix)
        check(server.wait_for("Serial device COM1 back", 20), "the line plugged back is reported back")
        values = [b for b, _ in line.read(6, 20)]
        check(values == [0xFE, 0x01, 0x05, 0xFE, 0x02, 0x07],
              "plugged back, the routing is restored (FE 01 05 FE 02 07): %s" % values)
        client.send("Set3")
        values = [b for b, _ in line.read(6, 20)]
        check(values == frames(3), "the next selection reaches the new line: %s" % values)
    finally:
        client.close()
    return line


def stop_with_ctrl_c(server):
    server.proc.send_signal(signal.SIGINT)
    try:
        status = server.proc.wait(60)
    except subprocess.TimeoutExpired:
        status = None
    check(status == 0, "Ctrl-C ends the server with status 0 (got %s)" % status)
    server.stop()


def wine_tool(*args):
    # Output through a file, not a pipe: a service the program starts may inherit its handles and
    # would hold a pipe open for as long as it runs.
    with tempfile.TemporaryFile() as out:
        result = subprocess.run([WINE] + list(args), stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, timeout=120)
        out.seek(0)
        return result.returncode, out.read().decode("latin-1").replace("\r\n", "\n")


def service_config():
    """The service's registry entry (Wine's sc has no qc): ImagePath, Start ..."""
    return wine_tool("reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\KIVONet")[1]


def service_state(name="KIVONet"):
    """The state word of `sc query` (RUNNING, STOPPED ...), the exit codes, or None when not installed."""
    status, out = wine_tool("sc", "query", name)
    found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return (found.group(1) if found else None), out


def wait_for_state(wanted, seconds=60.0):
    deadline = time.monotonic() + seconds
    state, out = service_state()
    while state != wanted and time.monotonic() < deadline:
        time.sleep(0.5)
        state, out = service_state()
    return state == wanted, out


class WineKeptUp:
    """Wine's service manager stops its services a few seconds after the last other Wine program
    has ended: one waits on its standard input for as long as a check needs the service."""

    def __enter__(self):
        self.proc = subprocess.Popen([WINE, "cmd"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(30)


def service(build, prefix, line):
    """The Windows service under Wine's service manager."""
    with WineKeptUp():
        run_service(build, prefix, line)


def run_service(build, prefix, line):
    data = os.path.join(prefix, "drive_c", "ProgramData", "KIVONet")
    exe = os.path.join(build, "kivonet.exe")
    port = free_port()
    shutil.rmtree(data, ignore_errors=True)  # an earlier run's state would change the start-up frames
    # The record first: Wine starts an automatic service with the next Wine program it runs.
    os.makedirs(data)
    line.drain()
    result = config_tool(build, "write", "C:\\ProgramData\\KIVONet\\KIVONetCFG.txt", "--com", "1",
                         "--tcp-port", str(port), "--outmode", "2")
    check(result.returncode == 0, "kivonet-config writes the service's record under ProgramData")
    status, out = wine_tool(exe, "--install-service", "--listen", "127.0.0.1")
    if not check(status == 0 and "installed" in out, "--install-service registers the service: %s" % out.strip()):
        return
    try:
        status, out = wine_tool(exe, "--install-service")
        check(status == 1 and "installed already" in out, "a second --install-service is refused")
        config = service_config()
        check("--service" in config and "ProgramData" in config and re.search(r"Start\s+REG_DWORD\s+0x2", config),
              "the service starts automatically with its files under ProgramData")
        # Started by net start, or already by Wine's service manager (automatic start) on the run
        # of a Wine program since the installation.
        status, out = wine_tool("net", "start", "KIVONet")
        started = [b for b, _ in line.read(6, 60)]
        check(started == frames(1), "the service started (net start) selects input 1: %s %s" % (started, out.strip()))
        running, out = wait_for_state("RUNNING", 30)
        check(running, "the service reports running: %s" % out.strip())
        client = Client(port)
        check(client.read_line() == "OK", "the service serves a client")
        client.send("Set4")
        check([b for b, _ in line.read(6, 20)] == frames(4), "a client's Set4 reaches the line")
        client.close()
        wine_tool("sc", "stop", "KIVONet")
        stopped, out = wait_for_state("STOPPED", 60)
        check(stopped, "sc stop stops the service: %s" % out.strip())
        code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
        check(code is None or code.group(1) == "0", "the service's exit code is 0: %s" % out.strip())
        check(line.read(1, 2) == [], "no frame after the stop")
        state_file = os.path.join(data, "kivonet.state")
        saved = open(state_file).read() if os.path.exists(state_file) else ""
        check("route1=4" in saved and "route2=4" in saved, "the state file under ProgramData holds the routing")
        log = os.path.join(data, "kivonet.log")
        text = open(log, encoding="latin-1").read() if os.path.exists(log) else ""
        check("Server Socket Opened OK at Port %d" % port in text and "Running headless" in text,
              "the console lines are in kivonet.log under ProgramData")
    finally:
        status, out = wine_tool(exe, "--uninstall-service")
        check(status == 0 and "removed" in out, "--uninstall-service removes the service: %s" % out.strip())
    state, _ = service_state()
    check(state is None, "the service is gone")
    status, out = wine_tool(exe, "--uninstall-service")
    check(status == 1 and "no service" in out, "--uninstall-service without a service says so")


def installer(build, prefix):
    """The installer and its uninstaller, both silent."""
    found = glob.glob(os.path.join(build, "kivonet-*-setup.exe"))
    if not check(len(found) == 1, "the installer was built: %s" % found):
        return
    port = free_port()
    status, out = wine_tool(found[0], "/S", "/SERVICE=1", "/COM=1", "/PORT=%d" % port, "/HTTPPORT=8089",
                            "/PASSWORD=s3cret-word", "/START=0")
    check(status == 0, "the installer ran silently: %s" % out.strip())
    folder = os.path.join(prefix, "drive_c", "Program Files", "KIVONet")
    programs = ["kivonet.exe", "kivonet-config.exe", "README.txt", "uninstall.exe"]
    check(all(os.path.exists(os.path.join(folder, f)) for f in programs),
          "Program Files\\KIVONet holds %s: %s" % (programs, os.listdir(folder) if os.path.isdir(folder) else None))
    menu = os.path.join(prefix, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "KIVONet")
    entries = sorted(os.listdir(menu)) if os.path.isdir(menu) else []
    check(entries == ["KIVONet web page.url", "KIVONet.lnk", "README.lnk"], "Start-menu entries: %s" % entries)
    url = os.path.join(menu, "KIVONet web page.url")
    wanted = "http://localhost:8089/"
    data = open(url, "rb").read() if os.path.exists(url) else b""
    check(wanted.encode() in data or wanted.encode("utf-16-le") in data, "the web page's entry opens " + wanted)
    shown = config_tool(build, "show", "C:\\ProgramData\\KIVONet\\KIVONetCFG.txt").stdout
    check("COM1" in shown and str(port) in shown, "the installer wrote the record with COM1 and port %d" % port)
    config = service_config()
    check("--http-port 8089" in config and "password.txt" in config and "s3cret" not in config,
          "the service is registered with the web port and the password file, not the password")
    secret = os.path.join(prefix, "drive_c", "ProgramData", "KIVONet", "password.txt")
    check(os.path.exists(secret) and open(secret).read().splitlines()[:1] == ["s3cret-word"],
          "the password is the first line of its file")
    status, out = wine_tool(os.path.join(folder, "uninstall.exe"), "/S")
    # The uninstaller runs from a copy of itself and returns at once.
    deadline = time.monotonic() + 90
    while os.path.exists(os.path.join(folder, "kivonet.exe")) and time.monotonic() < deadline:
        time.sleep(0.5)
    time.sleep(1.0)
    check(not os.path.exists(folder), "the uninstaller removes the program folder")
    check(not os.path.exists(menu), "the uninstaller removes the Start-menu entries")
    check(service_state()[0] is None, "the uninstaller removes the service")
    check(os.path.exists(secret), "the uninstaller keeps ProgramData\\KIVONet")


def window(build, prefix, line, screenshot):
    for tool in ("Xvfb", "xdotool", "import"):
        if not shutil.which(tool):
            check(False, "window check needs " + tool)
            return
    display = ":%d" % (90 + os.getpid() % 100)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = os.environ.copy()
    env["DISPLAY"] = display
    server = None
    try:
        time.sleep(1.0)
        port = free_port()
        config_tool(build, "write", "c:\\KIVONetCFG.txt", "--com", "1", "--tcp-port", str(port),
                    "--outmode", "2")
        # A windowed server shows its status lines in the window, not on the console.
        server = Server(build, ["--listen", "127.0.0.1"], env)
        start = [b for b, _ in line.read(6, 60)]
        check(start == frames(1), "windowed start-up selects input 1: %s" % start)
        win = None
        deadline = time.monotonic() + 60
        while win is None and time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^KIVONet$"],
                                   capture_output=True, text=True, env=env).stdout.split()
            win = found[0] if found else None
            time.sleep(0.3)
        if not check(win is not None, 'a window titled "KIVONet" is shown'):
            return
        time.sleep(2.0)  # let the window draw itself before the picture is taken
        if screenshot:
            subprocess.run(["import", "-window", win, screenshot], env=env, timeout=60)
            check(os.path.exists(screenshot), "screenshot saved to " + screenshot)
        # Input button 16: second row of eight 37-wide buttons, the last one.
        subprocess.run(["xdotool", "mousemove", "--window", win, str(5 + 37 * 7 + 18), str(70 + 12),
                        "click", "1"], env=env, timeout=60)
        values = [b for b, _ in line.read(6, 20)]
        check(values == frames(16), "a click on input button 16 puts FE 01 10 FE 02 10 on the line: %s"
              % values)
    finally:
        if server:
            server.stop()
        xvfb.terminate()
        xvfb.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--screenshot")
    parser.add_argument("--only", default="help,road,web,in-use,unplug,stop,service,installer,window")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    prefix = os.environ["WINEPREFIX"]
    wanted = set(args.only.split(","))
    if "help" in wanted:
        show_help(build)
    line = Line(prefix)
    try:
        if wanted & {"road", "web", "in-use", "unplug", "stop"}:
            server, port = road(build, prefix, line, "web" in wanted)
            try:
                if "in-use" in wanted:
                    in_use(build, prefix, line)
                if "unplug" in wanted:
                    line = unplug(server, port, prefix, line)
            finally:
                if "stop" in wanted:
                    stop_with_ctrl_c(server)
                else:
                    server.stop()
        if "service" in wanted:
            service(build, prefix, line)
        if "installer" in wanted:
            installer(build, prefix)
            # Wine may have started the installed service on its own (automatic start) until the
            # uninstaller stopped it: its frames are not the window's.
            line.drain()
        if "window" in wanted:
            window(build, prefix, line, args.screenshot)
    finally:
        line.close()
    print("e2e: %d passed, %d failed" % (len(PASSED), len(FAILURES)), flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
