"""A site for rn8209-web's page test and benchmark: rn8209-emu chips with rn8209d on them,
rn8209-web in front, and headless Chromium. PROGRAMS is an argparse namespace with daemon, emu,
web, assets, flash_dir (a calibrated flash), chromium, chromedriver and emulator (qemu-user for
a cross build, or None)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

VOLTAGE = 220.0
# A profile row every 10 seconds, so that the load profile fills while a test runs.
PROFILE_INTERVAL_S = 10


def wait_for(condition, limit, step=0.05):
    """CONDITION's first true value within LIMIT seconds, else its last value."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def ask_daemon(path, request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        s.connect(path)
        s.sendall((json.dumps(request) + "\n").encode())
        line = b""
        while not line.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            line += chunk
        return json.loads(line)


PROGRAMS = None


def built(program, *args):
    """The command that runs a program of the build: under qemu-user for a cross build."""
    return ([PROGRAMS.emulator] if PROGRAMS.emulator else []) + [program, *args]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Meter:
    """rn8209-emu on a pseudo-terminal and rn8209d on it, with a copy of the calibrated flash."""

    def __init__(self, folder, name, current):
        self.folder, self.name = folder, name
        self.logs = []
        self.socket = os.path.join(folder, name + ".sock")
        self.flash = [os.path.join(folder, name + "-flash_data.bin"),
                      os.path.join(folder, name + "-flash_meta.bin")]
        for source, target in zip(("flash_data.bin", "flash_meta.bin"), self.flash):
            shutil.copyfile(os.path.join(PROGRAMS.flash_dir, source), target)
        self.chip = subprocess.Popen(built(PROGRAMS.emu, "--voltage", str(VOLTAGE), "--current", str(current)),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log("emu"), text=True)
        self.pty = self.chip.stdout.readline().strip()
        self.daemon = None
        self.start()

    def start(self):
        self.daemon = subprocess.Popen(
            built(PROGRAMS.daemon, "--name", self.name, "--socket", self.socket,
                  "--history", os.path.join(self.folder, self.name + "-history.db"),
                  "--profile-interval", str(PROFILE_INTERVAL_S), "uart_dev=" + self.pty,
                  "flash_data_file=" + self.flash[0], "flash_meta_file=" + self.flash[1]),
            stdout=subprocess.DEVNULL, stderr=self.log("daemon"))

    def log(self, part):
        self.logs.append(open(os.path.join(self.folder, f"{self.name}-{part}.log"), "a"))
        return self.logs[-1]

    def stop(self):
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait(30)

    def ready(self):
        try:
            s = ask_daemon(self.socket, {"cmd": "status"})["snapshot"]
            return s["state"]["code"] == 4 and isinstance(s["voltage_v"], float)
        except (OSError, ValueError, KeyError):
            return False

    def set(self, setting, value):
        self.chip.stdin.write(f"set {setting} {value}\n")
        self.chip.stdin.flush()

    def close(self):
        for p in (self.daemon, self.chip):
            if p.poll() is None:
                p.kill()
                p.wait()
        self.chip.stdin.close()
        self.chip.stdout.close()
        for log in self.logs:
            log.close()


def start_web(folder, meters, extra=()):
    """rn8209-web on a free loopback port for METERS; its process, its URL and its log file."""
    port = free_port()
    command = built(PROGRAMS.web, "--listen", f"127.0.0.1:{port}", "--assets", PROGRAMS.assets,
                    *extra)
    for meter in meters:
        command += ["--meter", f"{meter.name}={meter.socket}"]
    log = open(os.path.join(folder, "web.log"), "w")
    web = subprocess.Popen(command, stderr=log)

    def web_answers():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    if not wait_for(web_answers, 10):
        raise RuntimeError("rn8209-web does not listen")
    return web, f"http://127.0.0.1:{port}/", log


def start_browser(folder):
    """Headless Chromium with the flags a closed machine needs, its console log kept."""
    options = webdriver.ChromeOptions()
    options.binary_location = PROGRAMS.chromium
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(folder, "chromium")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(PROGRAMS.chromedriver), options=options)


def viewport(browser, width, height, mobile):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


def stop(process, log=None):
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        process.wait(10)
    if log:
        log.close()
