#!/usr/bin/python3
"""rn8209-web's page as a person sees it: three meters (rn8209d on rn8209-emu each), rn8209-web
in front of them, and the page in headless Chromium driven by Selenium. Screenshots at 1280x800
and 390x844 go to --out.

Run by CTest (tests/tools/web/CMakeLists.txt) with the programs' paths and the calibrated flash
that the fixture tools_calibrated_flash made."""

import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

import web_site
from web_site import VOLTAGE, wait_for

ARGS = None

# Operating points of the three chips (220 V, PF 1, 50 Hz): the currents differ so that the
# total is a real sum.
CURRENTS = {"a": 5.0, "b": 3.0, "c": 2.0}
FREQUENCY = 50.0
TOLERANCE = 0.001  # 0.1 %


def within(shown, expected):
    return shown is not None and abs(shown - expected) <= TOLERANCE * abs(expected)


class PageOfThreeMeters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="rn8209-web-page-")
        cls.meters = {}
        cls.web = cls.web_log = cls.browser = None
        try:
            cls.start_site()
        except BaseException:
            cls.tearDownClass()  # not called when this fails: nothing may be left running
            raise

    @classmethod
    def start_site(cls):
        for name, current in CURRENTS.items():
            cls.meters[name] = web_site.Meter(cls.folder, name, current)
        for meter in cls.meters.values():
            if not wait_for(meter.ready, 60):
                raise RuntimeError(f"meter {meter.name} not ready: see {cls.folder}")
        cls.web, cls.url, cls.web_log = web_site.start_web(cls.folder, cls.meters.values())
        cls.browser = web_site.start_browser(cls.folder)
        cls.viewport(1280, 800, mobile=False)
        cls.browser.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        web_site.stop(cls.web, cls.web_log)
        for meter in cls.meters.values():
            meter.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def viewport(cls, width, height, mobile):
        web_site.viewport(cls.browser, width, height, mobile)

    def shown(self, meter, field):
        """The number the page shows for METER's FIELD, or None for a dash or no such cell."""
        text = self.browser.execute_script(
            "const c = document.querySelector(`tr[data-meter='${arguments[0]}'] "
            "td[data-field='${arguments[1]}']`); return c ? c.textContent : null;", meter, field)
        try:
            return float(text)
        except (TypeError, ValueError):
            return None

    def shown_text(self, meter, field):
        return self.browser.execute_script(
            "const c = document.querySelector(`tr[data-meter='${arguments[0]}'] "
            "td[data-field='${arguments[1]}']`); return c ? c.textContent : null;", meter, field)

    def state(self, meter):
        return self.browser.execute_script(
            "const c = document.querySelector(`tr[data-meter='${arguments[0]}'] "
            "td[data-field='state']`); return c ? c.textContent : null;", meter)

    def expect_operating_point(self, name, current):
        checks = {"voltage_v": VOLTAGE, "current_a": current, "active_power_w": VOLTAGE * current,
                  "power_factor": 1.0, "frequency_hz": FREQUENCY}
        return all(within(self.shown(name, field), value) for field, value in checks.items())

    def test_1_every_value_within_a_thousandth_of_the_operating_point_and_the_total(self):
        for name, current in CURRENTS.items():
            self.assertTrue(wait_for(lambda: self.expect_operating_point(name, current), 10),
                            f"meter {name}: " + ", ".join(
                                f"{f}={self.shown(name, f)}" for f in
                                ("voltage_v", "current_a", "active_power_w", "power_factor",
                                 "frequency_hz")))
            self.assertEqual(self.state(name), "ready")
        total = VOLTAGE * sum(CURRENTS.values())
        self.assertTrue(wait_for(lambda: within(self.shown("total", "active_power_w"), total), 5),
                        f"total {self.shown('total', 'active_power_w')} W, not {total} W")
        self.assertTrue(within(self.shown("total", "power_factor"), 1.0))
        # Voltage, current and frequency do not add up: the total row has none.
        self.assertIsNone(self.shown("total", "voltage_v"))
        self.assertIsNotNone(self.shown("total", "import_active_kwh"))

    def test_2_a_load_change_on_the_chip_shows_within_three_seconds(self):
        self.assertTrue(wait_for(lambda: self.expect_operating_point("a", CURRENTS["a"]), 10))
        self.meters["a"].set("current", 8)
        start = time.monotonic()
        seen = wait_for(lambda: within(self.shown("a", "current_a"), 8.0)
                        and within(self.shown("a", "active_power_w"), VOLTAGE * 8.0), 3)
        elapsed = time.monotonic() - start
        self.assertTrue(seen, f"after 3 s the page shows {self.shown('a', 'current_a')} A")
        print(f"load change shown after {elapsed:.2f} s", file=sys.stderr)
        self.meters["a"].set("current", CURRENTS["a"])

    def test_3_the_power_plot_is_drawn_with_points_of_every_meter(self):
        # uPlot's legend has a row per series (time, three meters, the total); the series'
        # colours are drawn on the plot's canvas.
        legend = self.browser.execute_script(
            "return [...document.querySelectorAll('#power-plot .u-legend .u-series')]"
            ".map(s => s.textContent)")
        self.assertEqual(len(legend), 5, legend)

        def coloured_pixels():
            return self.browser.execute_script("""
                const canvas = document.querySelector('#power-plot canvas');
                if (!canvas) return null;
                const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
                const colours = {a: [0x1f, 0x77, 0xb4], b: [0xd6, 0x27, 0x28], c: [0x2c, 0xa0, 0x2c]};
                const counts = {a: 0, b: 0, c: 0};
                for (let i = 0; i < px.length; i += 4)
                  for (const [name, [r, g, b]] of Object.entries(colours))
                    if (Math.abs(px[i] - r) < 24 && Math.abs(px[i + 1] - g) < 24 &&
                        Math.abs(px[i + 2] - b) < 24 && px[i + 3] > 200) counts[name]++;
                return counts;""")

        # A line needs two points: after a few rotations each meter's is drawn.
        counts = wait_for(lambda: (lambda c: c if c and min(c.values()) >= 20 else None)(
            coloured_pixels()), 10)
        self.assertTrue(counts, f"pixels of each meter's colour: {coloured_pixels()}")

    def test_4_a_daemon_that_goes_away_is_shown_so_and_followed_again_when_back(self):
        meter = self.meters["c"]
        meter.stop()
        self.assertTrue(wait_for(lambda: self.state("c") == "daemon away", 5), self.state("c"))
        self.assertIsNone(self.shown("c", "voltage_v"))  # no stale value
        self.assertIsNone(self.shown("total", "active_power_w"))  # no total without c
        meter.start()
        self.assertTrue(wait_for(lambda: self.expect_operating_point("c", CURRENTS["c"]), 60),
                        self.state("c"))
        total = VOLTAGE * sum(CURRENTS.values())
        self.assertTrue(wait_for(lambda: within(self.shown("total", "active_power_w"), total), 10))

    def test_5_pages_left_and_reloaded_leave_no_stream_open(self):
        # A browser serves six connections to one server: streams of pages that were left (or
        # kept in its back-forward cache) must not take them.
        for visit in range(8):
            self.browser.get("about:blank")
            start = time.monotonic()
            self.browser.get(self.url)
            shown = wait_for(lambda: self.expect_operating_point("b", CURRENTS["b"]), 5)
            elapsed = time.monotonic() - start
            self.assertTrue(shown and elapsed < 5, f"visit {visit}: {elapsed:.1f} s, {self.state('b')}")

    def test_5a_the_day_and_month_energies_the_load_profile_and_the_events(self):
        def today(meter, energy="import"):
            return self.browser.execute_script(
                "const c = document.querySelector(`#energy tr[data-meter='${arguments[0]}']"
                "[data-energy='${arguments[1]}'] td[data-field='today']`);"
                "return c ? c.textContent : null;", meter, energy)
        for name in CURRENTS:
            self.assertTrue(wait_for(lambda: (lambda t: t and float(t) > 0)(today(name)), 5),
                            f"meter {name}: today {today(name)}")
        self.assertEqual(today("Total", "export"), "0.0000")
        self.assertEqual(self.shown_text("a", "history"), "ok")

        # The hour of today in the bar chart of meter a: its import colour on the canvas.
        def bar_pixels():
            return self.browser.execute_script("""
                const canvas = document.querySelector('#hour-plot canvas');
                if (!canvas) return 0;
                const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
                let n = 0;
                for (let i = 0; i < px.length; i += 4)
                  if (Math.abs(px[i] - 0x1f) < 24 && Math.abs(px[i + 1] - 0x77) < 24 &&
                      Math.abs(px[i + 2] - 0xb4) < 24 && px[i + 3] > 200) n++;
                return n;""")
        self.assertTrue(wait_for(lambda: bar_pixels() > 100, 30), f"{bar_pixels()} bar pixels")
        self.assertTrue(wait_for(lambda: self.browser.execute_script(
            "return document.querySelectorAll('#day-plot canvas').length") > 0, 5))
        # A day without rows says so, and today's bars come back when it is chosen again.
        choose = ("const d = document.getElementById('profile-day'); const was = d.value;"
                  "d.value = arguments[0]; d.dispatchEvent(new Event('change')); return was;")
        today = self.browser.execute_script(choose, "2020-01-01")
        self.assertTrue(wait_for(lambda: self.browser.execute_script(
            "return document.getElementById('hour-note').textContent") ==
            "no profile rows for this day", 5))
        self.assertEqual(bar_pixels(), 0)
        self.browser.execute_script(choose, today)
        self.assertTrue(wait_for(lambda: bar_pixels() > 100, 5))

        # Every meter's start, and meter c's stop and start again, newest first; each meter's
        # own (the meters share a folder, not a database).
        def events():
            return self.browser.execute_script(
                "return [...document.querySelectorAll('#events tbody tr')].map(r => "
                "[r.querySelector('[data-field=meter]').textContent, r.dataset.kind])")
        self.assertTrue(wait_for(lambda: all(
            [name, "start"] in events() for name in CURRENTS), 10), events())
        log = events()
        self.assertEqual([log.count([name, "start"]) for name in CURRENTS], [1, 1, 2], log)
        self.assertEqual(log.count(["c", "stop"]), 1, log)
        self.assertLess(log.index(["c", "start"]), log.index(["c", "stop"]), log)

    def test_6_screenshots_on_a_desktop_and_a_phone_fit_their_screens(self):
        os.makedirs(ARGS.out, exist_ok=True)
        for width, height, mobile in ((1280, 800, False), (390, 844, True)):
            self.viewport(width, height, mobile)
            # The plot follows the window's size on its resize event.
            self.browser.execute_script("window.dispatchEvent(new Event('resize'))")
            time.sleep(0.5)
            overflow = self.browser.execute_script(
                "return document.documentElement.scrollWidth - window.innerWidth")
            self.assertLessEqual(overflow, 0, f"the page is {overflow} px wider than {width} px")
            self.browser.save_screenshot(os.path.join(ARGS.out, f"web-{width}x{height}.png"))
        # The whole page at a desktop's width: the energies, the bar charts and the events below.
        self.viewport(1280, 800, mobile=False)
        self.browser.execute_script("window.dispatchEvent(new Event('resize'))")
        time.sleep(0.5)
        height = self.browser.execute_script("return document.documentElement.scrollHeight")
        self.viewport(1280, height, mobile=False)
        time.sleep(0.5)
        self.browser.save_screenshot(os.path.join(ARGS.out, "web-1280-whole-page.png"))

    def test_7_no_console_errors(self):
        errors = [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    for option in ("daemon", "emu", "web", "assets", "flash-dir", "out", "chromium",
                   "chromedriver"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--emulator", help="runs the build's programs (a cross build's qemu-user)")
    ARGS, rest = parser.parse_known_args()
    web_site.PROGRAMS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
