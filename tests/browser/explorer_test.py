#!/usr/bin/python3
"""The explorer page in a real headless Chromium, driven through Selenium.

Starts `kelvane-sketch --explore PHOTO`, opens the printed address and checks
that what the page shows is what the tool draws: the canvas against the
downloaded PNG, the copied command line and the saved preset file run through
the tool, a control driven by the keyboard alone, and a bad value's message.

Run by CTest (tests/browser/CMakeLists.txt); by hand:
  /usr/bin/python3 tests/browser/explorer_test.py --module-dir build \
      [--screenshot docs/images/explorer.png] [--keep]
"""

import argparse
import hashlib
import os
import queue
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PNG_IO = os.path.join(HERE, "png_io.lua")

# The size the page must keep interactive; the photo is made at this size.
WIDTH, HEIGHT = 1920, 1080
# A drawing counts as settled once no other one has been shown for this long:
# one control change may start more than one draw.
QUIET_SECONDS = 0.3


def log(message):
    print(message, flush=True)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", required=True,
                        help="build folder with Kelvane.so (host modules in its host/)")
    parser.add_argument("--host-dir", help="folder with kelvane_image.so (default MODULE_DIR/host)")
    parser.add_argument("--lua", default=shutil.which("lua5.1") or "lua5.1")
    parser.add_argument("--tool", default=os.path.join(SOURCE, "tools", "kelvane-sketch"))
    parser.add_argument("--sample", default=os.path.join(SOURCE, "samples", "coffee.png"),
                        help="picture scaled to 1920x1080 for the page")
    parser.add_argument("--chromium", default=os.environ.get("KELVANE_CHROMIUM")
                        or shutil.which("chromium") or shutil.which("chromium-browser"))
    parser.add_argument("--chromedriver", default=os.environ.get("KELVANE_CHROMEDRIVER")
                        or shutil.which("chromedriver"))
    parser.add_argument("--work", help="folder for the test's files, emptied first and kept "
                        "(default: a new temporary one, removed)")
    parser.add_argument("--screenshot", help="save a screenshot of the page here")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    arguments = parser.parse_args()
    if not arguments.chromium or not arguments.chromedriver:
        parser.error("chromium and chromedriver must be on PATH, given, or in "
                     "$KELVANE_CHROMIUM and $KELVANE_CHROMEDRIVER")
    arguments.module_dir = os.path.abspath(arguments.module_dir)
    arguments.host_dir = os.path.abspath(arguments.host_dir or os.path.join(arguments.module_dir, "host"))
    return arguments


class Pictures:
    """PNG files in and out through the project's own image module."""

    def __init__(self, lua, host_dir):
        self.lua = lua
        self.env = dict(os.environ, LUA_CPATH=os.path.join(host_dir, "?.so") + ";;")

    def decode(self, path):
        """(width, height, RGBA bytes) of a PNG file."""
        result = subprocess.run([self.lua, PNG_IO, "decode", path], env=self.env,
                                capture_output=True, check=True, timeout=60)
        header, _, bgra = result.stdout.partition(b"\n")
        width, height = (int(value) for value in header.split())
        assert len(bgra) == width * height * 4, f"{path}: {len(bgra)} bytes for {width}x{height}"
        rgba = bytearray(bgra)
        rgba[0::4], rgba[2::4] = bgra[2::4], bgra[0::4]
        return width, height, bytes(rgba)

    def scaled_photo(self, source, path, width, height):
        """A photo of width x height made from source (nearest pixel)."""
        result = subprocess.run([self.lua, PNG_IO, "decode", source], env=self.env,
                                capture_output=True, check=True, timeout=60)
        header, _, pixels = result.stdout.partition(b"\n")
        source_width, source_height = (int(value) for value in header.split())
        columns = [x * source_width // width for x in range(width)]
        rows = []
        for y in range(source_height):
            start = y * source_width * 4
            rows.append(b"".join(pixels[start + 4 * x:start + 4 * x + 4] for x in columns))
        scaled = b"".join(rows[y * source_height // height] for y in range(height))
        subprocess.run([self.lua, PNG_IO, "encode", str(width), str(height), path], input=scaled,
                       env=self.env, check=True, timeout=60)


class Explorer:
    """The tool's --explore mode: started, its address read, stopped."""

    def __init__(self, arguments, photo, work):
        self.stderr_path = os.path.join(work, "explore-stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
        self.process = subprocess.Popen(
            # The photo by its name, from its folder: the page and its command line show it so.
            [arguments.lua, arguments.tool, "--explore", os.path.basename(photo),
             "--module-dir", arguments.module_dir],
            stdout=subprocess.PIPE, stderr=self.stderr, stdin=subprocess.DEVNULL,
            cwd=os.path.dirname(photo), env=env)
        self.lines = queue.Queue()
        # Drained all along, so the tool never blocks on a full pipe.
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode(errors="replace"))
        self.lines.put(None)

    def address(self, timeout=30):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                break
            seen.append(line)
            found = re.search(r"http://[^\s]+", line)
            if found:
                return found.group(0).rstrip(".,;")
        self.stop()
        with open(self.stderr_path, errors="replace") as stream:
            problem = stream.read()
        raise AssertionError(f"no address printed by --explore; stdout {seen!r}, stderr {problem!r}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()


def start_browser(arguments, work, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = arguments.chromium
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1280,900"):
        options.add_argument(flag)
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The console, for the Content-Security-Policy's refusals.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads, "download.prompt_for_download": False})
    service = Service(executable_path=arguments.chromedriver,
                      log_path=os.path.join(work, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_script_timeout(30)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver


class Page:
    """The explorer page's controls and clock, as docs/explorer-contract.md fixes them."""

    def __init__(self, driver):
        self.driver = driver

    def draw_count(self):
        return self.driver.execute_script("return window.kelvaneDrawCount || 0")

    def last_draw_ms(self):
        return self.driver.execute_script("return window.kelvaneLastDrawMs")

    def wait_for_drawing_after(self, count, timeout=30):
        """Waits for a drawing shown after `count` ones, then for the page to go quiet."""
        WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(
            lambda _: self.draw_count() > count,
            f"no new drawing after drawing {count}; status: {self.status()!r}")
        last, quiet_since = self.draw_count(), time.monotonic()
        while time.monotonic() - quiet_since < QUIET_SECONDS:
            time.sleep(0.03)
            now = self.draw_count()
            if now != last:
                last, quiet_since = now, time.monotonic()
        return last

    def set_value(self, element_id, value, events=("input",)):
        self.driver.execute_script(
            "const el = document.getElementById(arguments[0]);"
            "el.value = arguments[1];"
            "for (const name of arguments[2]) el.dispatchEvent(new Event(name, {bubbles: true}));",
            element_id, value, list(events))

    def value(self, element_id):
        return self.driver.execute_script("return document.getElementById(arguments[0]).value", element_id)

    def text(self, element_id):
        return self.driver.execute_script(
            "const el = document.getElementById(arguments[0]);"
            "return ('value' in el && el.tagName !== 'BUTTON') ? el.value : el.textContent;",
            element_id).strip()

    def status(self):
        try:
            return self.text("status")
        except Exception:  # the page may not be there yet
            return None

    def canvas(self):
        """(width, height, SHA-256 of the RGBA pixels) of the drawing shown."""
        result = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const shown = document.getElementById('drawing');
            let context = shown.getContext('2d');
            if (!context) {  // not a 2D canvas: read it through one
              const copy = document.createElement('canvas');
              copy.width = shown.width; copy.height = shown.height;
              context = copy.getContext('2d');
              context.drawImage(shown, 0, 0);
            }
            const pixels = context.getImageData(0, 0, shown.width, shown.height).data;
            crypto.subtle.digest('SHA-256', pixels).then(
              hash => done([shown.width, shown.height,
                            Array.from(new Uint8Array(hash), b => b.toString(16).padStart(2, '0')).join('')]),
              problem => done(['error', String(problem)]));
        """)
        assert result[0] != "error", f"cannot read the canvas: {result[1]}"
        return tuple(result)

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()


def wait_for_new_file(folder, before, timeout=30):
    """The one file that appears in folder (besides `before`), once Chromium has finished it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = [name for name in os.listdir(folder) if name not in before]
        done = [name for name in names if not name.endswith(".crdownload")]
        if done and len(done) == len(names):
            path = os.path.join(folder, done[0])
            size = os.path.getsize(path)
            time.sleep(0.05)
            if size > 0 and os.path.getsize(path) == size:
                assert len(done) == 1, f"more than one new file: {done}"
                return path
        time.sleep(0.05)
    raise AssertionError(f"no file downloaded into {folder}; there: {os.listdir(folder)}")


def digest(picture):
    width, height, rgba = picture
    return width, height, hashlib.sha256(rgba).hexdigest()


def run_tool(arguments, tool_arguments, cwd):
    """Runs the tool with the modules of the build under test: (status, stderr)."""
    env = dict(os.environ, KELVANE_MODULE_DIR=arguments.module_dir, OMP_WAIT_POLICY="PASSIVE")
    result = subprocess.run([arguments.lua, arguments.tool] + tool_arguments, cwd=cwd, env=env,
                            capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    return result.returncode, result.stderr.decode(errors="replace")


def check_command(page, arguments, photo, work, output_name, expected):
    """Copies the command line, runs it with the tool, and checks its PNG is `expected`."""
    # The box's value, not its text: once set, the value no longer follows the text.
    page.driver.execute_script("document.getElementById('command-text').value = ''")
    page.click("copy-command")
    WebDriverWait(page.driver, 10, poll_frequency=0.02).until(
        lambda _: page.text("command-text"), "no command shown after #copy-command")
    command = page.text("command-text")
    log(f"command: {command}")
    words = shlex.split(command)
    assert words[0] == "kelvane-sketch", f"the command does not start with the tool: {command}"
    assert os.path.basename(words[-2]) == os.path.basename(photo), f"photo not in: {command}"
    assert words[-1].endswith("-sketch.png"), f"output name not in: {command}"
    output = os.path.join(work, output_name)
    status, problem = run_tool(arguments, words[1:-1] + [output], os.path.dirname(photo))
    assert status == 0, f"the copied command failed ({status}): {problem}"
    assert digest(Pictures(arguments.lua, arguments.host_dir).decode(output)) == expected, \
        f"the copied command draws other pixels than the page: {command}"
    return words


def main():
    arguments = parse_arguments()
    if arguments.work:
        # The test's own folder: emptied, so no earlier download is taken for a new one.
        work = os.path.abspath(arguments.work)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    else:
        work = tempfile.mkdtemp(prefix="kelvane-browser-")
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads, exist_ok=True)
    pictures = Pictures(arguments.lua, arguments.host_dir)
    photo = os.path.join(work, "coffee.png")
    pictures.scaled_photo(arguments.sample, photo, WIDTH, HEIGHT)

    explorer = Explorer(arguments, photo, work)
    driver = None
    started = time.monotonic()
    try:
        address = explorer.address()
        log(f"explorer at {address}")
        driver = start_browser(arguments, work, downloads)
        page = Page(driver)

        # The first drawing, at the tool's defaults.
        driver.get(address)
        page.wait_for_drawing_after(0)
        first = page.canvas()
        assert first[:2] == (WIDTH, HEIGHT), f"canvas is {first[:2]}, the photo {WIDTH}x{HEIGHT}"
        log(f"first drawing shown after {page.last_draw_ms()} ms")

        # The printed address carries the secret; the page keeps it in a
        # cookie that no script, its own included, can read.
        token = re.search(r"[?&]token=([^&]+)", address)
        assert token, f"the printed address has no token: {address}"
        assert token.group(1) not in driver.execute_script("return document.cookie"), \
            "the token's cookie is readable by scripts"

        # The line-length slider, a few steps, each timed by the page's clock.
        length = driver.find_element(By.ID, "ctl-line-length")
        low, high = int(length.get_attribute("min")), int(length.get_attribute("max"))
        start_value = int(float(page.value("ctl-line-length")))
        assert low <= start_value <= high
        timings = []
        for value in range(20, 25):
            count = page.draw_count()
            page.set_value("ctl-line-length", str(value))
            page.wait_for_drawing_after(count)
            timings.append(page.last_draw_ms())
        assert page.value("num-line-length") == "24", \
            f"#num-line-length shows {page.value('num-line-length')!r} after the slider moved to 24"
        longer = page.canvas()
        assert longer != first, "the drawing did not change with the line length"

        count = page.draw_count()
        page.set_value("ctl-line-color", "#c02040", events=("input", "change"))
        page.wait_for_drawing_after(count)
        timings.append(page.last_draw_ms())
        coloured = page.canvas()
        assert coloured != longer, "the drawing did not change with the line colour"
        log(f"drawing times at {WIDTH}x{HEIGHT}, change to picture shown (ms): {timings}; "
            f"median {statistics.median(timings)}")

        # The download is the drawing shown.
        before = set(os.listdir(downloads))
        page.click("download")
        downloaded = wait_for_new_file(downloads, before)
        assert os.path.basename(downloaded) == "coffee-sketch.png", f"downloaded {downloaded}"
        expected = digest(pictures.decode(downloaded))
        assert expected == coloured, "the downloaded PNG has other pixels than the canvas"

        # The copied command line, run by the tool, draws the same pixels.
        words = check_command(page, arguments, photo, work, "command.png", expected)
        assert "--line-length" in words and words[words.index("--line-length") + 1] == "24", words

        # So does the saved preset file.
        before = set(os.listdir(downloads))
        page.click("save-preset")
        preset = wait_for_new_file(downloads, before)
        with open(preset, errors="replace") as stream:
            log(f"preset file {os.path.basename(preset)}:\n{stream.read().rstrip()}")
        from_preset = os.path.join(work, "preset.png")
        status, problem = run_tool(arguments, ["--preset-file", preset, photo, from_preset], work)
        assert status == 0, f"--preset-file failed ({status}): {problem}"
        assert digest(pictures.decode(from_preset)) == expected, \
            "the saved preset draws other pixels than the page"

        # The keyboard alone: Tab to the level-high slider, arrows to move it.
        driver.execute_script("document.activeElement && document.activeElement.blur()")
        keys = ActionChains(driver)
        for _ in range(200):
            keys.send_keys(Keys.TAB).perform()
            if driver.execute_script("return document.activeElement.id") == "ctl-level-high":
                break
        else:
            raise AssertionError("Tab never reaches #ctl-level-high")
        level = int(float(page.value("ctl-level-high")))
        count = page.draw_count()
        ActionChains(driver).send_keys(Keys.ARROW_LEFT * 3).perform()
        page.wait_for_drawing_after(count)
        assert int(float(page.value("ctl-level-high"))) == level - 3, \
            f"three left arrows took #ctl-level-high from {level} to {page.value('ctl-level-high')}"
        bolder = page.canvas()
        assert bolder != coloured, "the drawing did not follow the keyboard"
        words = check_command(page, arguments, photo, work, "keyboard.png", bolder)
        assert "--level-high" in words and words[words.index("--level-high") + 1] == str(level - 3), words

        # All of it ran under the server's Content-Security-Policy.
        refused = [entry["message"] for entry in driver.get_log("browser")
                   if "Content Security Policy" in entry["message"] or "Refused to" in entry["message"]]
        assert not refused, f"the page broke its Content-Security-Policy: {refused}"

        if arguments.screenshot:
            os.makedirs(os.path.dirname(os.path.abspath(arguments.screenshot)), exist_ok=True)
            driver.save_screenshot(arguments.screenshot)
            log(f"screenshot saved to {arguments.screenshot}")

        # A bad value: the page says what the command line says.
        page.set_value("num-line-length", "5000", events=("input", "change"))
        WebDriverWait(driver, 10, poll_frequency=0.02).until(
            lambda _: "5000" in (page.status() or ""), "no message about 5000 in #status")
        message = page.status()
        log(f"status after line length 5000: {message}")
        status, problem = run_tool(arguments, ["--line-length", "5000", photo, os.path.join(work, "bad.png")],
                                   work)
        assert status == 2, f"the tool took --line-length 5000 (status {status})"
        assert message in problem, f"#status says {message!r}, the command line {problem.strip()!r}"
        # ... and beside the field, which is marked until a good value draws.
        beside = driver.execute_script(
            "const note = document.getElementById('err-line-length'); return note ? note.textContent : null")
        assert beside == message, f"beside the line length: {beside!r}, #status: {message!r}"
        assert driver.find_element(By.ID, "num-line-length").get_attribute("aria-invalid") == "true"
        count = page.draw_count()
        page.set_value("num-line-length", "12", events=("input", "change"))
        page.wait_for_drawing_after(count)
        assert driver.execute_script("return document.getElementById('err-line-length')") is None, \
            "the message stayed beside the field after a good value drew"
        assert driver.find_element(By.ID, "num-line-length").get_attribute("aria-invalid") is None

        # The active preset is shown on its button and in the legend.
        count = page.draw_count()
        page.click("preset-ink")
        page.wait_for_drawing_after(count)
        pressed = {button.get_attribute("id"): button.get_attribute("aria-pressed")
                   for button in driver.find_elements(By.CSS_SELECTOR, "#presets button")}
        assert pressed.get("preset-ink") == "true" and list(pressed.values()).count("true") == 1, pressed
        assert "ink" in page.text("presets-legend"), page.text("presets-legend")

        # A fitted view fits again when the layout changes, and back.
        # (A scroll bar that comes or goes may move the fit by a little.)
        def zoom_level():
            return float(page.text("zoom-level").rstrip("%"))
        page.click("zoom-fit")
        side_by_side = zoom_level()
        page.click("layout")
        wiped = zoom_level()
        page.click("layout")
        again = zoom_level()
        assert wiped > 1.2 * side_by_side and abs(again - side_by_side) < 0.05 * side_by_side, \
            f"zoom side by side {side_by_side}%, wiped {wiped}%, side by side again {again}%"

        assert explorer.process.poll() is None, "the tool stopped while the page was in use"
        log(f"browser test passed in {time.monotonic() - started:.1f} s")
    finally:
        if driver is not None:
            driver.quit()
        explorer.stop()
        if not arguments.keep and not arguments.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
