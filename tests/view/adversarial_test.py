"""citsconv-view against a local attacker: clients that send endless
headers or bodies, hold connections idle or trickle bytes, never read their
answers or ask for large answers at once, files swapped, made pipes or
folders or zero-filled under the server, the process's memory limited at
the start and while serving, and the browser's command line read. Loopback
only; bounded in count and time.

    adversarial_test.py [--sanitized] CITSCONV_VIEW

With --sanitized (a build with AddressSanitizer, whose own memory hides the
viewer's and whose runtime stops under an address-space limit) the peaks of
memory are reported, not checked, and the memory limit is not tried.
"""

import array
import http.client
import json
import os
import select
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

from viewer import DataSet, Viewer, wait_until

SANITIZED = sys.argv[1:2] == ["--sanitized"]
VIEW = os.path.abspath(sys.argv[-1])
failures = []
scratch_root = tempfile.TemporaryDirectory(prefix="citsconv-view-adversarial-")
MiB = 1024 * 1024


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def folder_with(columns, rows, images, random_samples=True):
    """A scratch folder with data set 1; its samples random (fast to make at any size) or each its own index."""
    folder = tempfile.mkdtemp(dir=scratch_root.name)
    d = DataSet(columns=columns, rows=rows, images=images)
    with open(os.path.join(folder, "tp1"), "wb") as f:
        f.write(d.parameter_bytes())
    with open(os.path.join(folder, "ts1"), "wb") as f:
        f.write(os.urandom(2 * columns * rows * images) if random_samples else d.spectroscopy_bytes())
    return folder


def image_of(data, columns, rows, images, k):
    """Image k of the spectroscopy bytes (a whole file): every pixel's sample k, as it stands."""
    return array.array("H", data[:2 * columns * rows * images])[k::images].tobytes()


def status_of(viewer, key):
    with open("/proc/%d/status" % viewer.process.pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def peak(viewer):
    return status_of(viewer, "VmHWM")


def check_peak(viewer, what):
    """Peak resident memory under 64 MiB (reported only in a sanitized build)."""
    mib = peak(viewer) / MiB
    if SANITIZED:
        print("  peak %.1f MiB %s (sanitized build: not checked)" % (mib, what))
    else:
        check(mib < 64, "peak memory %.1f MiB %s" % (mib, what))


def timed(viewer, path, timeout=5.0, headers=None):
    """(status, body, seconds) of a GET with the token, on a new connection; status None when it failed."""
    start = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=timeout)
        connection.request("GET", path + ("&" if "?" in path else "?") + "token=" + viewer.token,
                           headers=dict({"Host": viewer.host}, **(headers or {})))
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, body, time.monotonic() - start
    except (OSError, http.client.HTTPException):
        return None, b"", time.monotonic() - start


def raw(viewer, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", viewer.port))
    return s


def closed_by_server(s, seconds):
    """Whether the server ends the connection within `seconds` (what it sent before is read and dropped)."""
    end = time.monotonic() + seconds
    s.setblocking(False)
    while time.monotonic() < end:
        ready, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            return False
        try:
            if not s.recv(1 << 20):
                return True
        except BlockingIOError:
            continue
        except OSError:
            return True
    return False


def sender(s, data, pieces=1 << 16):
    """Sends data in a thread until the server stops taking it."""
    def run():
        try:
            for at in range(0, len(data), pieces):
                s.sendall(data[at:at + pieces])
        except OSError:
            pass
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def header_floods():
    """Headers of 4-byte lines past 16 KiB and a 64 MB chunk extension: an error answer, the connection closed,
    and memory bounded."""
    print("floods: 4 connections of 16 MB of 4-byte header lines, one 64 MB chunk extension")
    with Viewer(VIEW, folder_with(64, 64, 16)) as viewer:
        head = ("GET /api/dataset?token=%s HTTP/1.1\r\nHost: %s\r\n" % (viewer.token, viewer.host)).encode()
        lines = b"A:\r\n" * (4 * MiB)
        floods = [raw(viewer) for _ in range(4)]
        threads = [sender(s, head + lines) for s in floods]
        chunked = raw(viewer)
        chunked.sendall(("POST /api/dataset HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                         % viewer.host).encode())
        threads.append(sender(chunked, b"4;" + b"x" * (64 * MiB)))
        answers = []
        for s in floods + [chunked]:
            s.settimeout(10)
            try:
                answers.append(s.recv(200).split(b"\r\n")[0])
            except OSError as error:
                answers.append(repr(error).encode())
        check(answers[:4] == [b"HTTP/1.1 431 Request Header Fields Too Large"] * 4, "header floods: %r" % answers[:4])
        check(answers[4] == b"HTTP/1.1 413 Payload Too Large", "chunk extension: %r" % answers[4])
        check(all(closed_by_server(s, 5) for s in floods + [chunked]), "flooding connections closed")
        for thread in threads:
            thread.join(10)
        # A header of 16 KiB in lines of any length is refused the same way; one just below passes.
        for size, expected in ((16 * 1024 - 200, b"HTTP/1.1 200"), (16 * 1024 + 100, b"HTTP/1.1 431")):
            s = raw(viewer)
            s.sendall(head + b"X-Pad: " + b"p" * (size - len(head) - 11) + b"\r\n\r\n")
            s.settimeout(10)
            check(s.recv(100).startswith(expected), "header of about %d bytes" % size)
            s.close()
        check_peak(viewer, "under floods")
        check(timed(viewer, "/api/dataset")[0] == 200, "answers after the floods")


def lockout():
    """100 connections idle or trickling keep no one out; the idlest gives way; deadlines close them."""
    print("lockout: 100 idle and trickling connections, a legitimate client, the deadlines")
    with Viewer(VIEW, folder_with(64, 64, 16)) as viewer:
        idle = []
        for _ in range(50):
            idle.append(raw(viewer))
            time.sleep(0.002)
        trickling = [raw(viewer) for _ in range(50)]
        stop = threading.Event()
        request = ("GET /api/dataset?token=%s HTTP/1.1\r\nHost: %s\r\nX-Slow: " % (viewer.token, viewer.host)).encode()

        def trickle():
            for at in range(len(request)):
                for s in trickling:
                    try:
                        s.send(request[at % len(request):at % len(request) + 1] if at < len(request) else b"x")
                    except OSError:
                        pass
                if stop.wait(0.5):
                    return
        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        time.sleep(0.3)
        started = time.monotonic()
        status, body, seconds = timed(viewer, "/api/dataset", timeout=5)
        check(status == 200 and seconds < 1.0, "legitimate request among 100: %s in %.2f s" % (status, seconds))
        # The 101st connection made room by closing the connection idle the longest: the first one.
        check(closed_by_server(idle[0], 0.5), "the idlest connection gave way")
        check(not closed_by_server(idle[-1], 0.1) and not closed_by_server(trickling[-1], 0.1),
              "the others still open")
        # A kept-alive connection may rest between requests longer than a header may take.
        kept = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=10)
        kept.request("GET", "/api/dataset?token=" + viewer.token, headers={"Host": viewer.host})
        kept.getresponse().read()
        # Every header still incomplete 5 s after its connection began is cut off, trickling or not.
        left = 5.0 + 1.5 - (time.monotonic() - started)
        check(all(closed_by_server(s, max(left, 0.1)) for s in idle[1:] + trickling),
              "idle and trickling connections closed by the header deadline")
        stop.set()
        thread.join(5)
        kept.request("GET", "/api/dataset?token=" + viewer.token, headers={"Host": viewer.host})
        check(kept.getresponse().status == 200, "kept-alive connection still served after 6 s")
        for s in idle + trickling:
            s.close()


def no_cookie():
    """No answer sets a cookie; the page's files need no token, the interface does."""
    print("token: no cookie; the page without token, /api/ with it")
    with Viewer(VIEW, folder_with(8, 8, 4)) as viewer:
        for path in ("/", "/index.html", "/main.js", "/style.css", "/favicon.svg"):
            status, headers, _ = viewer.request(path, token=False)
            check(status == 200 and "set-cookie" not in headers, "page file %s: %d %r" % (path, status, headers))
        for path in ("/api/dataset", "/api/image?k=1", "/api/progress"):
            status, headers, _ = viewer.request(path, token=False)
            check(status == 403 and "set-cookie" not in headers, "%s without token: %d" % (path, status))
            status, headers, _ = viewer.request(path, token=False, headers={"X-Citsconv-Token": viewer.token})
            check(status == 200 and "set-cookie" not in headers, "%s with the token header: %d" % (path, status))
            status, headers, _ = viewer.request(path)
            check(status == 200 and "set-cookie" not in headers, "%s with the query token: %d" % (path, status))


def stalled_readers():
    """Clients that ask and never read stop no one else, are dropped after the write deadline, and memory stays bounded."""
    print("stalled: 20 clients that never read, on 2048 x 2048 and on 512 x 512 images")
    for columns, rows, images in ((2048, 2048, 4), (512, 512, 64)):
        folder = folder_with(columns, rows, images)
        with open(os.path.join(folder, "ts1"), "rb") as f:
            data = f.read()
        with Viewer(VIEW, folder) as viewer:
            stalled = []
            for n in range(20):
                s = raw(viewer, rcvbuf=4096)
                s.sendall(("GET /api/image?k=%d&token=%s HTTP/1.1\r\nHost: %s\r\n\r\n"
                           % ((n * 3) % images, viewer.token, viewer.host)).encode())
                stalled.append(s)
            time.sleep(0.5)
            began = time.monotonic()
            times = []
            for k in (1, 2, 3, 1, 2, 3):
                status, body, seconds = timed(viewer, "/api/image?k=%d" % k, timeout=10)
                times.append(seconds)
                check(status == 200 and body == image_of(data, columns, rows, images, k),
                      "image %d of %dx%d while 20 clients stall: %s" % (k, columns, rows, status))
            check(max(times) < 2.0, "images among stalled clients in %s s" % ["%.2f" % t for t in times])
            # Means of the whole image, thirty at once: bounded by the workers as the images are.
            results = []
            threads = [threading.Thread(target=lambda: results.append(timed(
                viewer, "/api/spectrum?x=0&y=0&width=%d&height=%d" % (columns, rows), timeout=60)[0]))
                for _ in range(30)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            check(results == [200] * 30, "thirty whole-image means: %r" % results)
            check_peak(viewer, "with 20 stalled clients on %dx%d" % (columns, rows))
            if columns == 512:
                # None has taken a byte for 10 s: every stalled answer is dropped.
                time.sleep(max(0.0, 10.5 - (time.monotonic() - began)))
                check(all(closed_by_server(s, 3) for s in stalled), "stalled answers dropped after the write deadline")
            for s in stalled:
                s.close()


def cpu_seconds(viewer):
    """The viewer's CPU time so far, user and system."""
    with open("/proc/%d/stat" % viewer.process.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def hung_up():
    """Clients that ask for long answers (Fourier views of a 1021 x 1021 map, a prime side) and hang up: while they
    wait, the data set, a spectrum and an image come at once; once they have gone, closed or reset, their work stops."""
    print("hung up: three Fourier views of 1021 x 1021 maps, their clients gone")
    columns, rows, images = 1021, 1021, 2
    folder = folder_with(columns, rows, images)
    with open(os.path.join(folder, "ts1"), "rb") as f:
        data = f.read()
    with Viewer(VIEW, folder) as viewer:
        check(timed(viewer, "/api/image?k=0")[0] == 200, "image 0 before")
        for how in ("closed", "reset"):
            clients = []
            for query in ("k=0", "k=1", "k=1&minus=0"):
                s = raw(viewer)
                s.sendall(("GET /api/fourier?%s&token=%s HTTP/1.1\r\nHost: %s\r\n\r\n"
                           % (query, viewer.token, viewer.host)).encode())
                clients.append(s)
            time.sleep(0.5)
            for path in ("/api/dataset", "/api/spectrum?x=5&y=7", "/api/image?k=%d" % (1 if how == "closed" else 0)):
                status, _, seconds = timed(viewer, path, timeout=30)
                check(status == 200 and seconds < 2.0,
                      "%s while three Fourier views are made: %s in %.2f s" % (path, status, seconds))
            before = cpu_seconds(viewer)
            for s in clients:
                if how == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
            time.sleep(1.5)
            used = cpu_seconds(viewer) - before
            print("  CPU %.2f s in the 1.5 s after the clients %s" % (used, how))
            check(used < 0.5, "CPU %.2f s after three clients of Fourier views %s" % (used, how))
        # What was stopped left nothing half made behind.
        status, body, _ = timed(viewer, "/api/image?k=1")
        check(status == 200 and body == image_of(data, columns, rows, images, 1), "image 1 after: %s" % status)


def files_as_they_are():
    """Answers follow the files as they are now: replaced, rewritten, made a pipe or a folder, a new layout."""
    print("files: swapped, rewritten, a pipe and a folder in place of ts1 and tp1, a new layout")
    columns, rows, images = 8, 6, 16
    folder = folder_with(columns, rows, images)
    ts1, tp1 = os.path.join(folder, "ts1"), os.path.join(folder, "tp1")
    size = 2 * columns * rows * images

    def image_check(what):
        with open(ts1, "rb") as f:
            data = f.read()
        status, body, _ = timed(viewer, "/api/image?k=5")
        check(status == 200 and body == image_of(data, columns, rows, images, 5), what)

    def replace(path, data):
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.replace(path + ".new", path)

    def refused_at_once(path, reason, what):
        for request in ("/api/image?k=5", "/api/dataset", "/api/spectrum?x=1&y=1", "/api/map?k=5&kind=slope"):
            status, body, seconds = timed(viewer, request, timeout=5)
            check(status == 500 and body == reason.encode() + b"\n" and seconds < 1.0,
                  "%s, %s: %s %r in %.2f s" % (what, request, status, body[:80], seconds))

    with Viewer(VIEW, folder) as viewer:
        image_check("image at first")
        replace(ts1, os.urandom(size))
        image_check("ts1 replaced by another file of the same size")
        with open(ts1, "r+b") as f:
            f.write(os.urandom(size))
        image_check("ts1 rewritten in place, same size")
        saved = ts1 + ".saved"
        os.rename(ts1, saved)
        os.mkfifo(ts1)
        refused_at_once(ts1, "Spectroscopy file is not a regular file", "a pipe as ts1")
        os.remove(ts1)
        os.mkdir(ts1)
        refused_at_once(ts1, "Spectroscopy file is not a regular file", "a folder as ts1")
        os.rmdir(ts1)
        os.rename(saved, ts1)
        image_check("right again once ts1 is a file")

        parameter = DataSet(columns=columns, rows=rows, images=images).parameter_bytes()
        os.rename(tp1, tp1 + ".saved")
        os.mkfifo(tp1)
        refused_at_once(tp1, "Parameter file is not a regular file", "a pipe as tp1")
        os.remove(tp1)
        replace(tp1, parameter[:100])
        refused_at_once(tp1, "Parameter file too short", "a short tp1")
        # A new layout over the same files: every answer follows it.
        replace(tp1, DataSet(columns=rows, rows=columns, images=images // 2).parameter_bytes())
        info = json.loads(timed(viewer, "/api/dataset")[1])
        check((info["columns"], info["rows"], info["images"]) == (rows, columns, images // 2), "new layout: %r" % info)
        with open(ts1, "rb") as f:
            data = f.read()
        status, body, _ = timed(viewer, "/api/image?k=5")
        check(status == 200 and body == image_of(data, rows, columns, images // 2, 5), "image in the new layout")
        check(timed(viewer, "/api/image?k=%d" % (images // 2))[0] == 400, "image numbers of the new layout")
        os.remove(tp1 + ".saved")
        replace(tp1, parameter)
        image_check("the first layout back")
        # Zero-filled fields, as a measurement program writes the file at first.
        for layout, reason in (((0, rows, images), "No pixels in this data set"),
                               ((columns, 0, images), "No pixels in this data set"),
                               ((columns, rows, 0), "No CITS images in this data set"),
                               ((0, 0, 0), "No CITS images in this data set")):
            replace(tp1, DataSet(columns=layout[0], rows=layout[1], images=layout[2]).parameter_bytes())
            refused_at_once(tp1, reason, "a tp1 of %d x %d x %d" % layout)
            check(viewer.process.poll() is None, "the viewer lives on after %d x %d x %d" % layout)
            replace(tp1, parameter)
            image_check("right again after %d x %d x %d" % layout)
    # At the start, a pipe is refused at once, not waited on.
    os.rename(ts1, saved)
    os.mkfifo(ts1)
    run = subprocess.run([VIEW, "--no-browser", "1"], cwd=folder, capture_output=True, timeout=10)
    check(run.returncode == 1 and run.stderr == b"citsconv-view: Spectroscopy file is not a regular file\n",
          "a pipe as ts1 at the start: %d %r" % (run.returncode, run.stderr))


def scarce_memory():
    """With the address space full (as when no thread or buffer can be had), requests are answered or refused and
    the server carries on; right again once the limit is lifted."""
    print("scarce: the address space limited under the running server")
    folder = folder_with(512, 512, 16)
    with Viewer(VIEW, folder) as viewer:
        check(timed(viewer, "/api/image?k=1")[0] == 200, "image before the limit")
        limit = status_of(viewer, "VmSize") + 256 * 1024
        subprocess.run(["prlimit", "--pid", str(viewer.process.pid), "--as=%d:" % limit], check=True)
        got = []
        for path in ("/api/image?k=9", "/api/image?k=3&minus=1", "/api/spectrum?x=0&y=0&width=512&height=512",
                     "/api/map?k=4&kind=slope&window=2", "/api/dataset", "/") * 3:
            got.append(timed(viewer, path, timeout=10)[0])
        check(set(got) <= {200, 503, None}, "answers or refusals under the limit: %r" % got)
        check(viewer.process.poll() is None, "the server carries on under the limit")
        subprocess.run(["prlimit", "--pid", str(viewer.process.pid), "--as=unlimited:"], check=True)
        status, body, _ = timed(viewer, "/api/image?k=9")
        check(status == 200 and len(body) == 2 * 512 * 512, "image once the limit is lifted: %s" % status)


def tiff_maps():
    """TIFF maps, made as they are sent, one and six at once: memory bounded by the workers, not the data set."""
    print("TIFF maps: one and six at once on 512 x 512 x 1000 and 2048 x 1 x 65535")
    for columns, rows, images in ((512, 512, 1000), (2048, 1, 65535)):
        folder = folder_with(columns, rows, images)
        with Viewer(VIEW, folder) as viewer:
            for count in (1, 6):
                results = []
                threads = [threading.Thread(target=lambda: results.append(timed(
                    viewer, "/api/map.tif?k=500&kind=slope&window=5", timeout=60)[:2])) for _ in range(count)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(60)
                check(len(results) == count and all(status == 200 and len(body) > 4 * columns * rows
                                                    for status, body in results),
                      "%d TIFF maps of %dx%dx%d: %r" % (count, columns, rows, images, [r[0] for r in results]))
                check_peak(viewer, "with %d TIFF maps of %dx%dx%d at once" % (count, columns, rows, images))
        os.remove(os.path.join(folder, "ts1"))


def start_without_memory():
    """A start under an address-space limit too tight for the cache or the threads: one line and status 1."""
    print("start: under an address-space limit of 16 and 32 MB")
    folder = folder_with(64, 64, 16)
    for limit in (16000000, 32000000):
        run = subprocess.run(["prlimit", "--as=%d" % limit, VIEW, "--no-browser", "1"], cwd=folder,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        check(run.returncode == 1 and run.stdout == b"" and run.stderr.startswith(b"citsconv-view: ") and
              run.stderr.count(b"\n") == 1, "start under %d bytes: %d %r" % (limit, run.returncode, run.stderr))


def browser():
    """The browser gets a file only this user reads that leads to the page with a token that works; no command
    line carries the token."""
    print("browser: a stand-in xdg-open on PATH records its arguments")
    folder = folder_with(8, 8, 4)
    tools = tempfile.mkdtemp(dir=scratch_root.name)
    record = os.path.join(tools, "arguments")
    with open(os.path.join(tools, "xdg-open"), "w") as script:
        script.write("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > %s.part && mv %s.part %s\n"
                     % (record, record, record))
    os.chmod(os.path.join(tools, "xdg-open"), 0o755)
    environment = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
    with Viewer(VIEW, folder, extra=(), env=environment) as viewer:
        check(wait_until(lambda: os.path.exists(record)), "the browser was started")
        arguments = open(record).read().splitlines()
        check(len(arguments) == 1 and viewer.token not in arguments[0], "xdg-open's arguments: %r" % arguments)
        path = arguments[0]
        mode = os.stat(path).st_mode
        folder_mode = os.stat(os.path.dirname(path)).st_mode
        check(stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o600 and stat.S_IMODE(folder_mode) == 0o700 and
              os.stat(path).st_uid == os.getuid(), "the file: %o in a folder %o" % (mode, folder_mode))
        page = open(path).read()
        address = "http://%s/?token=%s" % (viewer.host, viewer.token)
        check('content="0;url=%s"' % address in page, "the file leads to the page: %r" % page)
        check(viewer.request("/api/dataset", token=False, headers={"X-Citsconv-Token": viewer.token})[0] == 200,
              "its token works")
    check(not os.path.exists(path) and not os.path.exists(os.path.dirname(path)), "the file removed at the stop")


groups = [header_floods, lockout, no_cookie, stalled_readers, hung_up, files_as_they_are, tiff_maps, scarce_memory,
          start_without_memory, browser]
if SANITIZED:
    groups.remove(scarce_memory)
    groups.remove(start_without_memory)
for group in groups:
    started = time.monotonic()
    try:
        group()
    except Exception as error:  # a fault that breaks the group's own steps is a failure too
        check(False, "%s: %r" % (group.__name__, error))
    print("  %.1f s" % (time.monotonic() - started))
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
