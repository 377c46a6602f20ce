#!/usr/bin/python3
"""tamrix-host's web page in a real headless Chromium, driven over its
DevTools protocol (a websocket on 127.0.0.1): the page shows what --json
shows, a block's name that is markup stays text and runs nothing, the page
fits a 390 px screen, a value changes without a reload when the device's
answer changes. Screenshots go to the output folder. Bounded in time: every
wait has a deadline, and Chromium is killed at the end whatever happened.

  web_browser.py CHROMIUM BASE_URL RUN_JSONL OUT_DIR XSS_BLOCK CHANGE_MARKER BLOCK:KEY:VALUE DAY_PATH MONTH_PATH
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

chromium, base, run_jsonl, out, xss_block, marker, change, day_path, month_path = sys.argv[1:10]
WIDTH = 390
failures = []


def fail(message):
    print("FAIL: " + message)
    failures.append(message)


class Tab:
    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=30)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        deadline = time.time() + 30
        while time.time() < deadline:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})
            self.events.append(message)
        raise RuntimeError(method + ": no answer")

    def wait_event(self, method, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    del self.events[: i + 1]
                    return e
            self.ws.settimeout(max(0.1, deadline - time.time()))
            try:
                self.events.append(json.loads(self.ws.recv()))
            except websocket.WebSocketTimeoutException:
                break
        raise RuntimeError("no " + method + " within %d s" % seconds)

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                      awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(expression + ": " + json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    def open(self, url):
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_event("Page.loadEventFired")

    def shot(self, name):
        data = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)["data"]
        with open(os.path.join(out, name), "wb") as f:
            f.write(base64.b64decode(data))

    def errors(self):
        # Script errors and CSP refusals, which the page must not cause.
        found = [e for e in self.events if e.get("method") == "Runtime.exceptionThrown"]
        found += [e for e in self.events if e.get("method") == "Log.entryAdded"
                  and e["params"]["entry"].get("level") == "error"
                  and "favicon" not in e["params"]["entry"].get("url", "")]
        return found


def last_readings():
    # The numbers as the --json lines give them, digits as written.
    readings = {}
    with open(run_jsonl, encoding="utf-8") as f:
        for line in f:
            try:
                j = json.loads(line, parse_float=str, parse_int=str)
            except ValueError:
                continue
            if "outputs" in j:
                readings[j["block"]] = j["outputs"]
    return readings


def fits(tab, page):
    width = tab.js("Math.max(document.documentElement.scrollWidth, document.body.scrollWidth)")
    if width > WIDTH:
        fail("%s is %d px wide on a %d px screen" % (page, width, WIDTH))


profile = tempfile.mkdtemp(prefix="tamrix-chromium-")
browser = subprocess.Popen(
    [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
     "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
     "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
     "--user-data-dir=" + profile, "about:blank"],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.time() + 30
    while not os.path.exists(port_file) and time.time() < deadline:
        time.sleep(0.1)
    with open(port_file) as f:
        port = f.readline().strip()
    targets = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=10))
    page = [t for t in targets if t["type"] == "page"][0]
    tab = Tab(page["webSocketDebuggerUrl"])
    tab.call("Page.enable")
    tab.call("Runtime.enable")
    tab.call("Log.enable")
    tab.call("Emulation.setDeviceMetricsOverride", width=WIDTH, height=844, deviceScaleFactor=2,
             mobile=True)

    # The house now: every value as --json gives it.
    tab.open(base + "/")
    deadline = time.time() + 20
    while tab.js("document.getElementById('live').textContent") != "live" and time.time() < deadline:
        time.sleep(0.1)
    if tab.js("document.getElementById('live').textContent") != "live":
        fail("the page did not go live")
    api = json.loads(urllib.request.urlopen(base + "/api/v1/blocks", timeout=10).read())
    pins = {(b["block"], v["key"]): v["pin"] for b in api["blocks"] for v in b.get("values", [])}
    shown = tab.js("Array.from(document.querySelectorAll('[data-key]'))"
                   ".map(e => [e.dataset.block, e.dataset.key, e.textContent])")
    readings = last_readings()
    compared = 0
    for block, key, text in shown:
        want = readings.get(block, {}).get(pins.get((block, key), ""), None)
        want = "" if want is None else want
        if text != want:
            fail("%s %s shows %r, --json %r" % (block, key, text, want))
        compared += 1
    print("compared %d values with --json" % compared)
    if compared < 20:
        fail("only %d values on the page" % compared)

    # A block named as markup: its name as text, no element made of it, nothing run.
    names = tab.js("Array.from(document.querySelectorAll('h2')).map(e => e.textContent)")
    if xss_block not in names:
        fail("the block %r is not shown by its name: %r" % (xss_block, names))
    if tab.js("document.querySelectorAll('main img').length") != 0:
        fail("a block's name became an element")
    if tab.js("typeof window.pwned") != "undefined":
        fail("a block's name ran a script")
    fits(tab, "the house page")
    tab.shot("house.png")

    # A value changes in the page, without a reload, when the device's answer changes.
    block, key, value = change.split(":", 2)
    probe = ("(() => { for (const e of document.querySelectorAll('[data-key]')) "
             "if (e.dataset.block === %s && e.dataset.key === %s) return e.textContent; })()"
             % (json.dumps(block), json.dumps(key)))
    tab.js("window.notReloaded = true")
    before = tab.js(probe)
    open(marker, "w").close()
    deadline = time.time() + 30
    while tab.js(probe) != value and time.time() < deadline:
        time.sleep(0.2)
    after = tab.js(probe)
    if after != value:
        fail("%s %s stayed %r, not %r" % (block, key, after, value))
    elif tab.js("window.notReloaded") is not True:
        fail("the page was reloaded")
    else:
        print("%s %s went from %s to %s in the page" % (block, key, before, after))
    tab.shot("house-changed.png")
    if tab.errors():
        fail("script errors on the house page: %s" % json.dumps(tab.errors())[:2000])

    # The day and the month of a block.
    for path, name in ((day_path, "day.png"), (month_path, "month.png")):
        tab.open(base + path)
        time.sleep(0.5)
        if path == day_path and not tab.js("document.querySelector('img.chart').naturalWidth > 0"):
            fail("the day's chart did not load")
        fits(tab, path)
        tab.shot(name)
        if tab.errors():
            fail("errors on %s: %s" % (path, json.dumps(tab.errors())[:2000]))
    tab.ws.close()
finally:
    browser.kill()
    browser.wait(timeout=10)
    shutil.rmtree(profile, ignore_errors=True)

if failures:
    sys.exit(1)
print("browser checks passed")
