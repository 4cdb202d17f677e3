"""Starting citsconv-view on a data set and talking to it, for the tests."""

import http.client
import os
import re
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cases"))
from dataset import DataSet, samples  # noqa: E402,F401  (re-exported for the tests)

ADDRESS = re.compile(r"^Serving data set (\d+) at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\r?\n$")

# Set for a Windows build: programs run through wine, which cannot pass on
# POSIX signals, so a viewer there is ended by killing it.
PREFIX = []


class Viewer:
    """A running citsconv-view: its port, token and process."""

    def __init__(self, program, folder, number="1", extra=("--no-browser",), env=None):
        self.process = subprocess.Popen([*PREFIX, program, *extra, number], cwd=folder, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode() if ready else ""
        match = ADDRESS.match(line)
        if not match:
            self.process.kill()
            raise AssertionError("no address line: %r, stderr %r" % (line, self.process.stderr.read()))
        self.number, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)
        self.host = "127.0.0.1:%d" % self.port

    def request(self, path, token=True, host=None, method="GET", headers=None, version11=True):
        """(status, headers as a dict of lower-case names, body) of one request on a new connection."""
        if token:
            path += ("&" if "?" in path else "?") + "token=" + self.token
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        if not version11:
            connection._http_vsn, connection._http_vsn_str = 10, "HTTP/1.0"
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not False:
            connection.putheader("Host", host or self.host)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        body = response.read()
        found = {name.lower(): value for name, value in response.getheaders()}
        connection.close()
        return response.status, found, body

    def get(self, path, **options):
        """The body of a request that must succeed."""
        status, _, body = self.request(path, **options)
        assert status == 200, "%s: %d %r" % (path, status, body)
        return body

    def stop(self, sent=signal.SIGTERM):
        """Sends the signal; returns the exit status and standard error. Under
        wine only SIGINT (Ctrl-C there) is sent; other stops kill the process."""
        if PREFIX and sent != signal.SIGINT:
            self.process.kill()
            self.process.wait()
            return 0, ""
        self.process.send_signal(sent)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("citsconv-view did not end after signal %d" % sent)
        return self.process.returncode, self.process.stderr.read().decode()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        if self.process.poll() is None:
            status, errors = self.stop()
            if exception[0] is None:
                assert status == 0 and errors == "", (status, errors)


def wait_until(condition, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()
