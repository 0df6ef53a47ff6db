#!/usr/bin/python3
"""The web page in a real browser: headless Chromium (Selenium) against the real kivonet on a
pseudo-terminal. Logs in through the page's form, switches output 2 to input 7 and reads FE 02 07 on
the line, finds quick taps on the line in the order they were made, sees a line-protocol client's Set3 on both outputs within a second without a reload,
shows the line stuck (amber) while its far end takes no bytes and up again after, renames input 3 and finds the new name in the server's state and, where the build has one, through
the router-protocol face, takes the README's screenshot (written to DOCS_DIR/web.png with --docs),
saves the routing as a preset from the page and recalls it (its row whole at both widths, delete only
in the edit mode), then opens six more tabs and switches from the last one; checks that a long status line leaves the
grid where it was, that the first tab shown again to a silent server says it is offline, and that
Log out with the server gone keeps the page logged in.

    browser_test.py KIVONET WORKDIR [--docs DOCS_DIR]

Exit status 77 (skipped) when Chromium or its driver is missing.
"""
import json
import os
import re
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
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait as _Wait
except ImportError:
    print("selenium is not installed: skipped")
    sys.exit(77)


def WebDriverWait(driver, timeout, poll_frequency=0.5):
    # The page draws its cards anew on every state it is pushed: an element found just before a
    # redraw is gone by the time it is read, and is looked up again on the next poll.
    return _Wait(driver, timeout, poll_frequency=poll_frequency,
                 ignored_exceptions=(StaleElementReferenceException,))

DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
PASSWORD = "JVK"


def fail(message, server=None):
    print("FAILED: " + message)
    if server:
        print("--- server console ---\n" + server.console())
    sys.exit(1)


def free_line_port():
    """A port the configuration record can name (3001 plus a signed byte) that is free now."""
    start = os.getpid() % 256
    for k in range(256):
        port = 2873 + (start + k) % 256
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    fail("no free port for the line protocol")


class Line:
    """The selector's end of the serial line: collects every byte the server writes."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.data = bytearray()
        self.lock = threading.Lock()
        self.pulled = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.pulled:
            # In short waits: a read under way would keep the terminal open after pull() closed it.
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def pull(self):
        """The adapter pulled: the selector's end goes away, and the server's line with it."""
        self.pulled = True
        self.reader.join(5)
        os.close(self.master)
        os.close(self.slave)

    def mark(self):
        with self.lock:
            return len(self.data)

    def wait_for(self, wanted, since, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if bytes(wanted) in bytes(self.data[since:]):
                    return True
            time.sleep(0.005)
        return False


class Server:
    def __init__(self, binary, workdir, line, line_port, router):
        config = os.path.join(workdir, "cfg.bin")
        with open(config, "wb") as f:
            # Serial port COM1 (the device is given on the command line), the line-protocol port,
            # no session limit, clients accepted at once, selections to both outputs.
            f.write(bytes([0, 0, (line_port - 3001) & 0xFF, 0, 0, 2]))
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            [binary, "--headless", "--config", config, "--device", line.path,
             "--http-port", "0", "--no-announce"] + (["--router-port", "0"] if router else []),
            cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for text in self.proc.stdout:
            with self.lock:
                self.lines.append(text.rstrip("\n"))

    def console(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_line(self, pattern, timeout=15.0):
        """The first match of `pattern` in the console, or None once the time is up or the server ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.console())
            if found:
                return found
            if self.proc.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)  # the console up to its last line (a sanitizer's report comes at exit)


def browser(profile):
    options = webdriver.ChromeOptions()
    for arg in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-first-run", "--disable-gpu", "--user-data-dir=" + profile]:
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def router_labels(port):
    """The input-label block a router-protocol client is sent on connecting."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        data = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = data.decode("utf-8", "replace")
            at = text.find("INPUT LABELS:\n")
            if at >= 0 and "\n\n" in text[at:]:
                return text[at:text.index("\n\n", at)].split("\n")[1:]
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return []


def outputs_show(driver, value):
    return driver.execute_script(
        "return [...document.querySelectorAll('.out-card')].map(c => c.dataset.input)") == [value, value]


def screenshot(driver, width, path):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": 200, "deviceScaleFactor": 1,
                            "mobile": width < 700})
    time.sleep(0.3)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1,
                            "mobile": width < 700})
    time.sleep(0.3)
    driver.save_screenshot(path)


FORTY = "Caméra scène côté jardin, plan large n°6"  # 40 characters, some of them two bytes


def view(driver, width, height, dark=None):
    """The viewport of a phone (width < 700) or a desktop, with the device's colour preference."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 700})
    if dark is not None:
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
            {"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})
    time.sleep(0.3)


def background(driver):
    return driver.execute_script("return getComputedStyle(document.body).backgroundColor")


def whole_name_shown(driver, selector):
    """The cell's name is all there: not cut on either axis, at most two lines, inside its cell."""
    return driver.execute_script("""
        const cell = document.querySelector(arguments[0]);
        const label = cell.querySelector('.cell-label');
        const r = label.getBoundingClientRect(), c = cell.getBoundingClientRect();
        const line = parseFloat(getComputedStyle(label).lineHeight);
        return [label.textContent, label.scrollWidth <= label.clientWidth + 1,
                label.scrollHeight <= label.clientHeight + 1, Math.round(r.height / line) <= 2,
                r.left >= c.left && r.right <= c.right + 0.5 && r.top >= c.top && r.bottom <= c.bottom + 0.5];
    """, selector)


def in_viewport(driver, element_id):
    return driver.execute_script("""
        const e = document.getElementById(arguments[0]);
        if (!e || e.hidden) return false;
        const r = e.getBoundingClientRect();
        return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
    """, element_id)


def confirm(driver, wait):
    wait.until(lambda d: d.find_element(By.ID, "confirm").is_displayed())
    driver.find_element(By.ID, "confirm-yes").click()
    wait.until(lambda d: not d.find_element(By.ID, "confirm").is_displayed())
def preset_fits(driver, name):
    """The preset's button shows its whole name, inside the page's width."""
    return driver.execute_script(
        "const b = [...document.querySelectorAll('.preset-button')].find(b => b.dataset.name === arguments[0]);"
        "if (!b) return 'missing';"
        "const r = b.getBoundingClientRect();"
        "if (b.textContent !== arguments[0]) return 'text ' + b.textContent;"
        "if (b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1) return 'clipped';"
        "if (r.left < 0 || r.right > document.documentElement.clientWidth) return 'outside';"
        "const grid = document.getElementById('grid').getBoundingClientRect();"
        "return r.bottom <= grid.top ? 'ok' : 'below the grid';", name)


def presets(driver, wait, line, server):
    """Save the current routing as a preset from the page, recall it with one tap, see the row whole
    at desktop and phone width; rename and delete only in the edit mode, a delete only once confirmed."""
    name = "Service: both cameras, a long name ok"
    # Clicked in the page's own way: a message over the page may lie where the pointer would be.
    tap = lambda css: driver.execute_script("document.querySelector(arguments[0]).click()", css)
    state = driver.execute_script("return kivo.state().outputs.map(o => o.input)")
    tap("#preset-save")
    field = wait.until(lambda d: d.find_element(By.ID, "preset-name"))
    wait.until(lambda d: field.is_displayed())
    field.send_keys(name)
    driver.find_element(By.ID, "preset-name-ok").click()
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, ".preset-button"))
    if not server.wait_line(r"Preset '%s' saved \(web 127\.0\.0\.1\)" % re.escape(name)):
        fail("no console line for the saved preset", server)

    # Somewhere else, then the preset: both frames on the line, back to back.
    since = line.mark()
    tap('.cell[data-output="both"][data-input="12"]')
    if not line.wait_for([0xFE, 0x02, 0x0C], since):
        fail("the tap before the recall did not reach the line", server)
    since = line.mark()
    tap(".preset-button")
    want = [0xFE, 0x01, state[0], 0xFE, 0x02, state[1]]
    if not line.wait_for(want, since):
        fail("the preset's frames %r did not reach the line" % want, server)
    if not server.wait_line(r"Preset '%s' recalled \(web 127\.0\.0\.1\)" % re.escape(name)):
        fail("no console line for the recall", server)

    # The whole name at both widths, above the grid.
    for width in (1280, 360):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": width < 700})
        time.sleep(0.3)
        fits = preset_fits(driver, name)
        if fits != "ok":
            fail("at width %d the preset button is %s" % (width, fits))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    # No delete outside the edit mode; in it a tap on the preset recalls nothing.
    if driver.find_elements(By.CSS_SELECTOR, ".preset-delete, .preset-rename"):
        fail("delete or rename offered outside the edit mode")
    tap("#preset-edit")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, ".preset-delete"))
    since = line.mark()
    tap(".preset-button")
    time.sleep(0.3)
    with line.lock:
        if line.data[since:]:
            fail("a tap on a preset in the edit mode recalled it", server)
    tap(".preset-delete")
    wait.until(lambda d: d.find_element(By.ID, "confirm").is_displayed())
    driver.find_element(By.ID, "confirm-no").click()
    time.sleep(0.3)
    if len(driver.find_elements(By.CSS_SELECTOR, ".preset-button")) != 1:
        fail("a delete that was not confirmed deleted the preset")
    tap(".preset-delete")
    wait.until(lambda d: d.find_element(By.ID, "confirm").is_displayed())
    driver.find_element(By.ID, "confirm-yes").click()
    wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, ".preset-button"))
    if not server.wait_line(r"Preset '%s' deleted \(web 127\.0\.0\.1\)" % re.escape(name)):
        fail("no console line for the deleted preset", server)
    tap("#preset-edit")
    print("presets: saved, recalled, whole at both widths, deleted only in the edit mode once confirmed")


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    binary, workdir = sys.argv[1], sys.argv[2]
    docs = sys.argv[sys.argv.index("--docs") + 1] if "--docs" in sys.argv else None
    if not os.path.exists(DRIVER) or not (shutil.which("chromium") or shutil.which("chromium-browser")):
        print("chromium or chromedriver missing: skipped")
        return 77
    os.makedirs(workdir, exist_ok=True)
    run = tempfile.mkdtemp(prefix="kivonet-web-", dir=workdir)
    line = Line()
    line_port = free_line_port()
    # The router-protocol face, where this build has one: a rename must show there too.
    has_router = "--router-port" in subprocess.run([binary, "--help"], capture_output=True,
                                                   text=True).stdout
    # Port 0 for the web page and the router face: the server takes a free one and names it, so no
    # other test can take it in between.
    server = Server(binary, run, line, line_port, has_router)
    driver = None
    try:
        opened = server.wait_line(r"Web page on port ([0-9]+)")
        if not opened:
            fail("the server did not start its web page", server)
        http_port = int(opened.group(1))
        if not server.wait_line(r"Server Socket Opened OK at Port %d" % line_port):
            fail("the server did not open its line-protocol port", server)
        driver = browser(os.path.join(run, "profile"))
        driver.set_window_size(1280, 900)
        wait = WebDriverWait(driver, 10, poll_frequency=0.02)
        driver.get("http://127.0.0.1:%d/" % http_port)

        # Log in through the form.
        wait.until(lambda d: d.find_element(By.ID, "login-view").is_displayed())
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.ID, "login").click()
        wait.until(lambda d: d.find_element(By.ID, "main-view").is_displayed())
        if not server.wait_line(r"Web: login from 127\.0\.0\.1"):
            fail("no console line for the login", server)
        if PASSWORD in server.console().split("Web: login", 1)[1]:
            fail("the password reached the console", server)
        driver.execute_script("window.kivoNoReload = true")

        # Tap output 2 <- input 7: the frame reaches the line.
        since = line.mark()
        driver.find_element(By.CSS_SELECTOR, '.cell[data-output="2"][data-input="7"]').click()
        if not line.wait_for([0xFE, 0x02, 0x07], since):
            fail("FE 02 07 did not reach the line", server)
        wait.until(lambda d: d.find_element(
            By.CSS_SELECTOR, '.cell[data-output="2"][data-input="7"]').get_attribute("aria-pressed") == "true")
        if not server.wait_line(r"Route: output 2 <- input 7 \(web 127\.0\.0\.1\)"):
            fail("no console record of the web's selection", server)

        # Taps made in one go reach the line in the order they were made, so the last one holds.
        for trial in range(10):
            taps = [1 + trial % 5, 6 + trial % 5, 11 + trial % 5]
            since = line.mark()
            driver.execute_script("for (const i of arguments[0]) document.querySelector("
                                  "'.cell[data-output=\"1\"][data-input=\"' + i + '\"]').click()", taps)
            if not line.wait_for([0xFE, 0x01, taps[-1]], since):
                fail("a tap did not reach the line", server)
            time.sleep(0.15)  # any tap overtaken by the last
            with line.lock:
                data = bytes(line.data[since:])
            sent = [data[k + 2] for k in range(len(data) - 2) if data[k:k + 2] == b"\xfe\x01"]
            if sent != taps:
                fail("taps %s reached the line as %s" % (taps, sent), server)

        # Set3 from a line-protocol client: the page shows input 3 on both outputs within a second
        # of the frames reaching the line, without a reload.
        client = socket.create_connection(("127.0.0.1", line_port), timeout=10)
        reader = client.makefile("r", newline="\r\n")
        if reader.readline().strip() != "OK":
            fail("the line-protocol greeting did not come", server)
        # A long command: the status line above the grid stays one line, so the grid stays put.
        top = "return document.getElementById('matrix').getBoundingClientRect().top"
        before = driver.execute_script(top)
        client.sendall(b"Q" * 300 + b"\r\n")
        wait.until(lambda d: d.execute_script(
            "return document.getElementById('status').textContent.startsWith('Client Command: QQ')"))
        if driver.execute_script(top) != before:
            fail("a long status line moved the grid")
        since = line.mark()
        client.sendall(b"Set3\r\n")
        if not line.wait_for([0xFE, 0x01, 0x03], since) or not line.wait_for([0xFE, 0x02, 0x03], since):
            fail("Set3 did not reach the line", server)
        sent = time.monotonic()
        WebDriverWait(driver, 1.0, poll_frequency=0.01).until(lambda d: outputs_show(d, "3"))
        print("page showed Set3 %.0f ms after the frames" % ((time.monotonic() - sent) * 1000))
        if not driver.execute_script("return window.kivoNoReload === true"):
            fail("the page reloaded")

        # The far end stops reading: the page shows the line stuck (amber) once a write has waited
        # out its time-out, and up again once a write goes through.
        serial_text = lambda d: d.find_element(By.ID, "serial").text
        termios.tcflow(line.slave, termios.TCOOFF)
        client.sendall(b"Set4\r\n")
        WebDriverWait(driver, 15).until(lambda d: serial_text(d).startswith("Serial line not taking bytes since"))
        if "stuck" not in driver.find_element(By.ID, "serial-dot").get_attribute("class").split():
            fail("the stuck line's dot is not amber", server)
        termios.tcflow(line.slave, termios.TCOON)
        client.sendall(b"Set3\r\n")
        WebDriverWait(driver, 15).until(lambda d: serial_text(d).startswith("Serial line up"))
        wait.until(lambda d: outputs_show(d, "3"))
        client.close()

        # Rename input 3 in place; the new name is the server's (and so every face's) name.
        driver.execute_script("document.getElementById('names').open = true")
        driver.find_element(By.CSS_SELECTOR, '.in-label[data-index="3"]').click()
        field = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".in-label input.rename"))
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("Camera 3", Keys.ENTER)
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '.out-card[data-output="1"] .what').text == "Camera 3")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '.in-label[data-index="3"]').text == "Camera 3")
        if driver.find_elements(By.CSS_SELECTOR, "input.rename"):
            fail("the name field stayed open after Enter")
        # The server's own cookie, named after its port: another server on the machine has its own.
        session = [c for c in driver.get_cookies() if c["name"] == "kivo_session_%d" % http_port]
        if len(session) != 1:
            fail("no cookie of this server's own: %r" % driver.get_cookies())
        cookie = "%s=%s" % (session[0]["name"], session[0]["value"])
        request = urllib.request.Request("http://127.0.0.1:%d/api/state" % http_port,
                                         headers={"Cookie": cookie})
        state = json.load(urllib.request.urlopen(request, timeout=10))
        if state["inputs"][2]["label"] != "Camera 3":
            fail("the server's state does not have the new label: %r" % state["inputs"][2])
        if has_router:
            opened = server.wait_line(r"Router protocol on port ([0-9]+)")
            if not opened:
                fail("the router-protocol face did not start", server)
            router_port = int(opened.group(1))
            labels = router_labels(router_port)
            if "2 Camera 3" not in labels:
                fail("the router-protocol face does not have the new label: %r" % labels, server)
            print("the router-protocol face has the new label")
            # A name opened and left as it was is not saved, even with blanks at its ends, nor when
            # another face renames it while the field is open (the old text would undo that).
            with socket.create_connection(("127.0.0.1", router_port), timeout=10) as panel:
                panel.sendall(b"INPUT LABELS:\n5 Cam six  \n\n")
                wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '.in-label[data-index="6"]').text == "Cam six")
                driver.find_element(By.CSS_SELECTOR, '.in-label[data-index="6"]').click()
                wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".in-label input.rename"))
                panel.sendall(b"INPUT LABELS:\n5 Cam 6 \n\n")
                wait.until(lambda d: json.load(urllib.request.urlopen(request, timeout=10))["inputs"][5]["label"] == "Cam 6 ")
            driver.find_element(By.CSS_SELECTOR, ".bar h1").click()
            time.sleep(0.5)
            state = json.load(urllib.request.urlopen(request, timeout=10))
            if state["inputs"][5]["label"] != "Cam 6 ":
                fail("a name opened and left was saved over another face's rename: %r" % state["inputs"][5], server)
        else:
            print("this build has no router-protocol face: label checked through /api/state only")

        # A name with accents from a panel, and a whole 40-character name from the API: each is shown
        # whole in its cells at both widths, on two lines at most.
        if has_router:
            with socket.create_connection(("127.0.0.1", router_port), timeout=10) as panel:
                panel.sendall("INPUT LABELS:\n4 Caméra scène\n\n".encode("utf-8"))
                wait.until(lambda d: d.find_element(
                    By.CSS_SELECTOR, '.cell[data-output="1"][data-input="5"] .cell-label').text == "Caméra scène")
        body = json.dumps({"kind": "input", "index": 16, "label": FORTY}).encode("utf-8")
        renamed = urllib.request.urlopen(urllib.request.Request(
            "http://127.0.0.1:%d/api/label" % http_port, data=body, method="POST",
            headers={"Cookie": cookie, "Content-Type": "application/json"}), timeout=10)
        if renamed.status != 200 or len(FORTY) != 40:
            fail("the 40-character name was not taken", server)
        for width, height in [(360, 740), (1280, 800)]:
            view(driver, width, height)
            for target in ["1", "2", "both"]:
                shown = whole_name_shown(driver, '.cell[data-output="%s"][data-input="16"]' % target)
                if shown != [FORTY, True, True, True, True]:
                    fail("at %d px the 40-character name is not shown whole in output %s's cell: %r"
                         % (width, target, shown))

        # On a phone, what is on air stays at the top while the grid is scrolled to its last input.
        view(driver, 360, 740)
        driver.execute_script("document.querySelector('.cell[data-output=\"both\"][data-input=\"16\"]')"
                              ".scrollIntoView({block: 'end'})")
        time.sleep(0.2)
        pinned = driver.execute_script("""
            const a = document.getElementById('on-air').getBoundingClientRect();
            const cell = document.querySelector('.cell[data-output="both"][data-input="16"]');
            const c = cell.getBoundingClientRect();
            const hit = document.elementFromPoint(c.left + c.width / 2, c.top + c.height / 2);
            return [scrollY > 300, a.top === 0 && a.bottom < innerHeight / 3, cell.contains(hit),
                    [...document.querySelectorAll('.out-card')].every(x => x.getBoundingClientRect().bottom <= a.bottom)];
        """)
        if pinned != [True, True, True, True]:
            fail("the outputs are not pinned above the grid scrolled to input 16: %r" % (pinned,))
        driver.execute_script("scrollTo(0, 0)")

        # A lock taken by a panel is shown with its holder before any tap, and freed from the page
        # after a confirmation, with a console line naming who did it.
        if has_router:
            with socket.create_connection(("127.0.0.1", router_port), timeout=10) as panel:
                panel.sendall(b"VIDEO OUTPUT LOCKS:\n1 O\n\n")
                wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '.out-card[data-output="2"] .lock-holder'))
                holder = driver.find_element(By.CSS_SELECTOR, '.out-card[data-output="2"] .lock-holder').text
                if holder != "Locked by panel 127.0.0.1":
                    fail("the lock's holder is shown as %r" % holder)
                badge = driver.find_element(By.CSS_SELECTOR, '.target[data-output="2"] .lock-badge').text
                if "panel 127.0.0.1" not in badge:
                    fail("output 2's block does not name the lock's holder: %r" % badge)
                for width, height in [(360, 740), (1280, 800)]:
                    view(driver, width, height)
                    driver.find_element(By.CSS_SELECTOR, '.cell[data-output="2"][data-input="3"]').click()
                    wait.until(lambda d: in_viewport(d, "message") and
                               "locked by panel 127.0.0.1" in d.find_element(By.ID, "message").text)
                driver.find_element(By.CSS_SELECTOR, '.unlock[data-output="2"]').click()
                confirm(driver, wait)
                wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, '.out-card[data-output="2"] .lock-holder'))
                if not server.wait_line(r"Web: lock of output 2 \(held by router client 127\.0\.0\.1\) "
                                        r"freed by web 127\.0\.0\.1"):
                    fail("no console line for the lock freed from the page", server)

        # Send the routing again: after a confirmation both frames are on the line as believed.
        view(driver, 1280, 800)
        driver.execute_script("scrollTo(0, 0)")
        for o, i in [(1, 4), (2, 9)]:
            driver.find_element(By.CSS_SELECTOR, '.cell[data-output="%d"][data-input="%d"]' % (o, i)).click()
        wait.until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('.out-card')].map(c => c.dataset.input)") == ["4", "9"])
        said = driver.find_element(By.ID, "said").text
        if not said.startswith("Output 2 ← Input 9 (web page 127.0.0.1"):
            fail("the page's plain words for the last change: %r" % said)
        since = line.mark()
        driver.find_element(By.ID, "resend").click()
        confirm(driver, wait)
        if not line.wait_for([0xFE, 0x01, 0x04, 0xFE, 0x02, 0x09], since):
            fail("the routing was not sent again", server)
        if not server.wait_line(r"Web: the routing sent again by web 127\.0\.0\.1 "
                                r"\(output 1 <- input 4, output 2 <- input 9\)"):
            fail("no console line for the routing sent again", server)

        # Dark by the device's preference, and by the switch, which is remembered over a reload.
        view(driver, 1280, 800, dark=True)
        dark, light = "rgb(15, 19, 26)", "rgb(238, 241, 246)"
        if background(driver) != dark:
            fail("the page is not dark for a device that prefers dark: %s" % background(driver))
        if docs:
            driver.save_screenshot(os.path.join(docs, "web-desktop-dark.png"))
            view(driver, 360, 740)
            driver.save_screenshot(os.path.join(docs, "web-phone-dark.png"))
        view(driver, 1280, 800, dark=False)
        if background(driver) != light:
            fail("the page is not light for a device that prefers light: %s" % background(driver))
        if docs:
            driver.save_screenshot(os.path.join(docs, "web-desktop-light.png"))
            view(driver, 360, 740)
            driver.save_screenshot(os.path.join(docs, "web-phone-light.png"))
            view(driver, 1280, 800)
        driver.find_element(By.ID, "theme").click()
        if background(driver) != dark:
            fail("the switch did not make the page dark")
        driver.refresh()
        wait.until(lambda d: d.find_element(By.ID, "main-view").is_displayed())
        if background(driver) != dark:
            fail("the switch's choice was not remembered over a reload")
        driver.find_element(By.ID, "theme").click()
        if background(driver) != light:
            fail("the switch did not make the page light again")
        driver.execute_script("window.kivoNoReload = true")
        presets(driver, wait, line, server)

        # The README's picture: the page at desktop and phone width, side by side.
        desktop, phone = os.path.join(workdir, "web-desktop.png"), os.path.join(workdir, "web-phone.png")
        screenshot(driver, 1280, desktop)
        screenshot(driver, 360, phone)
        if docs:
            subprocess.run(["convert", desktop, phone, "-background", "#d5dbe5", "-gravity", "North",
                            "+smush", "24", "-bordercolor", "#d5dbe5", "-border", "12",
                            os.path.join(docs, "web.png")], check=True)
        # Tabs left open: a browser opens at most six connections to a site, so a tab in the
        # background lets go of its push stream; a seventh tab still loads and its click goes out.
        driver.set_page_load_timeout(15)
        for _ in range(6):
            driver.switch_to.new_window("tab")
            driver.get("http://127.0.0.1:%d/" % http_port)
            wait.until(lambda d: d.find_element(By.ID, "main-view").is_displayed())
        since = line.mark()
        driver.find_element(By.CSS_SELECTOR, '.cell[data-output="1"][data-input="9"]').click()
        if not line.wait_for([0xFE, 0x01, 0x09], since, timeout=3.0):
            fail("a click in the seventh open tab did not reach the line", server)

        # The adapter pulled: a tap is answered with an error in view, on a phone scrolled down.
        line.pull()
        if not server.wait_line(r"Serial device .* lost"):
            fail("the server did not notice the line going down", server)
        view(driver, 360, 740)
        wait.until(lambda d: "Serial line down" in d.find_element(By.ID, "serial").text)
        cell = driver.find_element(By.CSS_SELECTOR, '.cell[data-output="both"][data-input="14"]')
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", cell)
        cell.click()
        wait.until(lambda d: in_viewport(d, "message") and "serial line is down" in d.find_element(By.ID, "message").text)
        view(driver, 1280, 800)

        # The first tab shown again while the server is silent: marked offline at once, not only
        # when its call for a fresh state gives up, with the old routing shown as live till then.
        os.kill(server.proc.pid, signal.SIGSTOP)
        try:
            driver.switch_to.window(driver.window_handles[0])
            WebDriverWait(driver, 1.0).until(lambda d: d.find_element(By.ID, "offline").is_displayed())
        finally:
            os.kill(server.proc.pid, signal.SIGCONT)
        wait.until(lambda d: not d.find_element(By.ID, "offline").is_displayed())

        # A sanitizer build reports at run time or at exit; its findings must not pass unseen.
        server.stop()
        console = server.console()
        if server.proc.returncode != 0 or "Sanitizer" in console or "runtime error:" in console:
            fail("the server did not end cleanly (exit status %s)" % server.proc.returncode, server)
        # Log out with the server gone: the session would live on, so the page must not pretend.
        driver.find_element(By.ID, "logout").click()
        wait.until(lambda d: "cannot be reached" in d.find_element(By.ID, "message").text)
        if driver.find_element(By.ID, "login-view").is_displayed():
            fail("the page showed the login form though the logout never reached the server")
        print("web page test passed")
        return 0
    finally:
        if driver:
            driver.quit()
        server.stop()
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
