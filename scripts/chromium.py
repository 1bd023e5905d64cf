"""Debian's headless Chromium, driven over its DevTools pipe (Python 3).

Used by the gallery's browser test (tests/cli/gallery-browser) and by the script that
makes the README's picture of the gallery (scripts/gallery-screenshot). Chromium reads
DevTools commands on descriptor 3 and writes its answers and events on descriptor 4,
each message one JSON text ended by a NUL byte: no port is opened, nothing else is
installed. Each browser gets a fresh profile, removed when it closes, and starts with
everything that would reach the network turned off.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

PACKAGE = "chromium"

FLAGS = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--hide-scrollbars",
    "--force-device-scale-factor=1",
    "--remote-debugging-pipe",
]


def find_chromium():
    """The path of Debian's chromium, or None."""
    return shutil.which("chromium")


class Browser_error(Exception):
    pass


class Browser:
    """One headless browser and one page of it."""

    def __init__(self, program, width, height, timeout=60):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="velquist-chromium-")
        self.log = open(os.path.join(self.profile, "stderr.log"), "w+b")
        arguments = [program] + FLAGS + ["--user-data-dir=" + self.profile]
        # Chromium's sandbox refuses to start as root; anyone else keeps it.
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        commands_read, self.commands = os.pipe()
        self.answers, answers_write = os.pipe()

        def at_descriptors_3_and_4():
            # Moved above 4 first, so that neither lands on the other's number.
            read = fcntl.fcntl(commands_read, fcntl.F_DUPFD, 10)
            write = fcntl.fcntl(answers_write, fcntl.F_DUPFD, 10)
            os.dup2(read, 3)
            os.dup2(write, 4)

        self.process = subprocess.Popen(arguments + ["about:blank"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.log,
                                        pass_fds=(3, 4), preexec_fn=at_descriptors_3_and_4)
        os.close(commands_read)
        os.close(answers_write)
        self.pending = b""
        self.events = []
        self.next_id = 0
        self.session = None
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def close(self):
        try:
            self.session = None
            self.call("Browser.close")
        except Browser_error:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.commands)
        os.close(self.answers)
        self.log.close()
        shutil.rmtree(self.profile, True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def stderr(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def _message(self, deadline):
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise Browser_error("no answer from chromium in %ds" % self.timeout)
            chunk = os.read(self.answers, 1 << 16)
            if not chunk:
                raise Browser_error("chromium closed its pipe:\n" + self.stderr())
            self.pending += chunk
        text, self.pending = self.pending.split(b"\0", 1)
        return json.loads(text.decode("utf-8"))

    def call(self, method, params=None):
        """The result of one DevTools command, on the page once it is attached."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session is not None:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode("utf-8") + b"\0")
        deadline = time.monotonic() + self.timeout
        while True:
            answer = self._message(deadline)
            if answer.get("id") != self.next_id:
                if "method" in answer:
                    self.events.append(answer)
                continue
            if "error" in answer:
                raise Browser_error("%s: %s" % (method, answer["error"]))
            return answer.get("result", {})

    def wait_for_event(self, method):
        deadline = time.monotonic() + self.timeout
        while True:
            for i, event in enumerate(self.events):
                if event["method"] == method:
                    return self.events.pop(i)
            self.events.append(self._message(deadline))

    def open(self, url):
        """Opens url and waits for its load event."""
        self.events = []
        self.call("Page.navigate", {"url": url})
        self.wait_for_event("Page.loadEventFired")

    def evaluate(self, expression):
        """The value of a JavaScript expression, evaluated by DevTools in the page: the
        page's own policy forbids scripts of its own, not the inspector's."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise Browser_error("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_until(self, expression, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.evaluate(expression):
            if time.monotonic() > deadline:
                raise Browser_error("never true: " + expression)
            time.sleep(0.05)

    def screenshot(self, path, clip=None):
        """The page's viewport (or the clip, in CSS pixels) as a PNG file."""
        params = {"format": "png"}
        if clip is not None:
            params["clip"] = dict(clip, scale=1)
            params["captureBeyondViewport"] = True
        data = self.call("Page.captureScreenshot", params)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
