#!/usr/bin/python3
"""rn8209-web's costs with three meters (rn8209d on rn8209-emu each, fixed pacing):

- the page's load in headless Chromium, cache emptied: the time until every meter's values are
  shown, and the bytes it transfers (the page, its files and the hour of power); and a reload
  with the cache, whose files come back as 304;
- the program's resident memory and its CPU time per rotation, with no page open and with one
  page following the event stream.

Run on demand (build/default/bench/tools/bench_web, which passes the build's paths)."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/tools/web"))
import web_site  # noqa: E402
from web_site import wait_for  # noqa: E402

LOADS = 10
WINDOW_S = 30

SHOWN_ALL = """
    const rows = [...document.querySelectorAll('#live tbody tr')];
    return rows.length === 4 && rows.slice(0, 3).every(r =>
        !isNaN(parseFloat(r.querySelector("td[data-field='voltage_v']").textContent)));"""

TRANSFERRED = """
    const nav = performance.getEntriesByType('navigation')[0];
    const resources = performance.getEntriesByType('resource')
        .filter(r => !r.name.endsWith('/api/stream'));
    return {bytes: nav.transferSize + resources.reduce((n, r) => n + r.transferSize, 0),
            body: nav.encodedBodySize + resources.reduce((n, r) => n + r.encodedBodySize, 0),
            decoded: nav.decodedBodySize + resources.reduce((n, r) => n + r.decodedBodySize, 0),
            requests: 1 + resources.length,
            dom_ms: nav.domContentLoadedEventEnd, load_ms: nav.loadEventEnd};"""


def proc_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_memory_kib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values


def rotations(meters):
    return sum(web_site.ask_daemon(m.socket, {"cmd": "status"})["snapshot"]["rotation"]["count"]
               for m in meters)


def load_page(browser, url, empty_cache):
    if empty_cache:
        browser.execute_cdp_cmd("Network.clearBrowserCache", {})
    browser.get("about:blank")
    start = time.monotonic()
    browser.get(url)
    if not wait_for(lambda: browser.execute_script(SHOWN_ALL), 20, step=0.005):
        raise RuntimeError("the page did not show the meters")
    shown_ms = (time.monotonic() - start) * 1000
    return shown_ms, browser.execute_script(TRANSFERRED)


def cost_per_rotation(web, meters):
    cpu0, rot0 = proc_cpu_s(web.pid), rotations(meters)
    time.sleep(WINDOW_S)
    cpu1, rot1 = proc_cpu_s(web.pid), rotations(meters)
    return (cpu1 - cpu0) * 1e6 / max(1, rot1 - rot0), rot1 - rot0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for option in ("daemon", "emu", "web", "assets", "flash-dir", "chromium", "chromedriver"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--emulator")
    web_site.PROGRAMS = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="rn8209-web-bench-")
    meters, web, log, browser = [], None, None, None
    try:
        meters = [web_site.Meter(folder, name, 5.0) for name in ("l1", "l2", "l3")]
        for m in meters:
            if not wait_for(m.ready, 60):
                raise RuntimeError(f"meter {m.name} not ready: see {folder}")
        web, url, log = web_site.start_web(folder, meters)
        time.sleep(2)

        idle_us, idle_rotations = cost_per_rotation(web, meters)
        browser = web_site.start_browser(folder)
        web_site.viewport(browser, 1280, 800, mobile=False)
        cold = [load_page(browser, url, True) for _ in range(LOADS)]
        warm = [load_page(browser, url, False) for _ in range(LOADS)]
        watched_us, watched_rotations = cost_per_rotation(web, meters)
        memory = proc_memory_kib(web.pid)

        def report(name, loads):
            times = sorted(t for t, _ in loads)
            sizes = loads[-1][1]
            print(f"{name}: values shown after {statistics.median(times):.0f} ms (median of {LOADS}, "
                  f"max {times[-1]:.0f} ms); {sizes['requests']} requests, {sizes['bytes']} bytes "
                  f"transferred ({sizes['body']} bytes of bodies, {sizes['decoded']} decoded); "
                  f"DOMContentLoaded {sizes['dom_ms']:.0f} ms, load {sizes['load_ms']:.0f} ms")

        report("page load, empty cache", cold)
        report("page reload, cached files", warm)
        print(f"rn8209-web CPU per rotation: {idle_us:.0f} us with no page open "
              f"({idle_rotations} rotations of 3 meters in {WINDOW_S} s), {watched_us:.0f} us "
              f"with one page following ({watched_rotations} rotations)")
        print(f"rn8209-web memory: {memory['VmRSS']} KiB resident, peak {memory['VmHWM']} KiB")
    finally:
        if browser:
            browser.quit()
        web_site.stop(web, log)
        for m in meters:
            m.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
