#!/usr/bin/env python3
"""The update path end to end, black-box: a copy of the host, stamped with a version, runs in the browser
shell inside ns-run and is driven through its binding route, while release_service.py plays the release
service and the download hosts over TLS.

usage: tests/update-ns/ns-run python3 tests/update-ns/update_ns_test.py BUILD/zavik
"""
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_service import ReleaseService  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ZAVIK = None
ASSET = "Zavik-linux-amd64.tar.gz"
NEW_PROGRAM = b'#!/bin/sh\necho "new zavik started" > "$ZAVIK_TEST_MARKER"\n'


def sha256(b):
    return hashlib.sha256(b).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tar_gz(entries):
    """entries: (name, kind, data_or_link) with kind file, dir, symlink, hardlink, chardev."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, kind, payload in entries:
            info = tarfile.TarInfo(name)
            info.mode = 0o755
            if kind == "file":
                info.size = len(payload)
                t.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                         "chardev": tarfile.CHRTYPE}[kind]
            if kind in ("symlink", "hardlink"):
                info.linkname = payload
            t.addfile(info)
    return buf.getvalue()


def zip_declaring_less():
    """A zip whose entry inflates to far more than its headers declare."""
    buf = io.BytesIO()
    data = b"x" * 200000
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("zavik", data)
    b = bytearray(buf.getvalue())
    small = (10).to_bytes(4, "little")
    b[22:26] = small  # local header: uncompressed size
    cd = b.rfind(b"PK\x01\x02")
    b[cd + 24 : cd + 28] = small  # central directory: uncompressed size
    return bytes(b)


class Host:
    """A copy of the program in its own directory, run in the browser shell."""

    def __init__(self, root, version):
        self.root = root
        self.bin = os.path.join(root, "bin")
        self.tmp = os.path.join(root, "tmp")
        self.home = os.path.join(root, "home")
        for d in (self.bin, self.tmp, self.home):
            os.makedirs(d, exist_ok=True)
        self.exe = os.path.join(self.bin, "zavik")
        shutil.copy2(ZAVIK, self.exe)
        if version:
            subprocess.run([os.path.join(HERE, "stamp-version"), self.exe, version], check=True)
        self.original = sha256(read(self.exe))
        self.marker = os.path.join(root, "restarted")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(TMPDIR=self.tmp, HOME=self.home, ZAVIK_NO_UPDATE_CHECK="1", ZAVIK_TEST_MARKER=self.marker,
                   DALVO_API_BASE="http://127.0.0.1:9/api/v1")
        self.proc = subprocess.Popen([self.exe, "--shell=browser", "--listen=127.0.0.1:0", "--no-open"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=root)
        line = self.proc.stdout.readline().decode().strip()
        if "?key=" not in line:
            raise RuntimeError(f"host did not start: {line!r}")
        self.base, self.key = line.split("/?key=")
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, name, *args, timeout=60):
        req = urllib.request.Request(self.base + "/__zavik/call", method="POST",
                                     data=json.dumps({"name": "main.App." + name, "args": list(args)}).encode(),
                                     headers={"Content-Type": "application/json", "X-Zavik-Key": self.key})
        with self.opener.open(req, timeout=timeout) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.stdout.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def exe_hash(self):
        return sha256(read(self.exe))


class UpdateNamespaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = os.environ["UPDATE_NS_DIR"]
        cls.svc = ReleaseService(os.path.join(d, "server.crt"), os.path.join(d, "server.key")).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.clear()
        self.root = tempfile.mkdtemp(prefix="zv-update-case-")
        self.hosts = []

    def tearDown(self):
        for h in self.hosts:
            h.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def host(self, version="1.0.0"):
        h = Host(self.root, version)
        self.hosts.append(h)
        return h

    def release(self, tag, assets=None, status=200, body=None):
        if assets is None:
            assets = [{"name": ASSET, "browser_download_url": f"https://github.com/zavik/zavik/releases/download/{tag}/{ASSET}"}]
        if body is None:
            body = json.dumps({"tag_name": tag, "html_url": f"https://github.com/zavik/zavik/releases/tag/{tag}",
                               "published_at": "2026-12-01T10:00:00Z", "assets": assets})
        self.svc.route("api.github.com", "/repos/zavik/zavik/releases/latest", status, body,
                       {"Content-Type": "application/json"})

    def publish(self, name, data, checksum=None, via_redirect=True):
        """Serves an asset as the release site does: the web host redirects to the file host."""
        path = f"/zavik/zavik/releases/download/v2.0.0/{name}"
        files = "/production/" + name
        digest = checksum if checksum is not None else f"{sha256(data)}  {name}\n"
        if via_redirect:
            self.svc.route("github.com", path, 302, b"", {"Location": "https://objects.githubusercontent.com" + files})
            self.svc.route("github.com", path + ".sha256", 302, b"",
                           {"Location": "https://objects.githubusercontent.com" + files + ".sha256"})
        else:
            files = path
        self.svc.route("objects.githubusercontent.com" if via_redirect else "github.com", files, 200, data)
        self.svc.route("objects.githubusercontent.com" if via_redirect else "github.com", files + ".sha256", 200,
                       digest)
        return "https://github.com" + path

    # ------------------------------------------------------------------ check

    def test_check_against_the_release_service(self):
        h = self.host("1.0.0")
        cases = [
            ("newer", "v1.2.0", True, None),
            ("same", "v1.0.0", False, None),
            ("older", "v0.9.9", False, None),
        ]
        for what, tag, available, _ in cases:
            with self.subTest(what):
                self.release(tag)
                r = h.call("CheckForUpdate")
                self.assertIn("result", r, r)
                self.assertEqual(r["result"]["update_available"], available)
                self.assertEqual(r["result"]["current_version"], "1.0.0")
                self.assertEqual(r["result"]["latest_version"], tag[1:])
                self.assertEqual(r["result"]["download_url"],
                                 f"https://github.com/zavik/zavik/releases/download/{tag}/{ASSET}")
        req = self.svc.requests[-1]
        self.assertEqual(req["headers"].get("User-Agent"), "Zavik-Desktop/1.0.0")
        self.assertEqual(req["headers"].get("Accept"), "application/vnd.github.v3+json")

        self.release("v2.0.0", assets=[{"name": "Zavik-windows-amd64.zip", "browser_download_url": "https://x/w"}])
        r = h.call("CheckForUpdate")["result"]
        self.assertTrue(r["update_available"])
        self.assertEqual(r["download_url"], "")

        self.release("v2.0.0", body="{not json")
        self.assertTrue(h.call("CheckForUpdate")["error"].startswith("failed to parse release info: "))
        self.release("v2.0.0", status=403, body='{"message":"rate limit"}')
        self.assertEqual(h.call("CheckForUpdate")["error"], "GitHub API returned status 403")

    def test_a_development_build_never_reports_an_update(self):
        h = self.host(None)
        self.release("v99.0.0")
        r = h.call("CheckForUpdate")["result"]
        self.assertEqual(r["current_version"], "dev")
        self.assertFalse(r["update_available"])

    # ------------------------------------------------------------------ install

    def test_download_verify_install_and_restart(self):
        h = self.host()
        data = tar_gz([("zavik", "file", NEW_PROGRAM), ("README", "file", b"notes")])
        url = self.publish(ASSET, data)
        r = h.call("DownloadAndApplyUpdate", url)
        self.assertEqual(r, {"result": None})
        self.assertEqual(read(h.exe), NEW_PROGRAM)
        self.assertTrue(os.stat(h.exe).st_mode & stat.S_IXUSR)
        self.assertEqual(sha256(read(h.exe + ".old")), h.original)
        # The old process ends with status 0 and the new program starts.
        self.assertEqual(h.proc.wait(15), 0)
        for _ in range(100):
            if os.path.exists(h.marker):
                break
            time.sleep(0.05)
        self.assertEqual(read(h.marker).decode().strip(), "new zavik started")
        hops = [(q["host"], q["path"]) for q in self.svc.requests]
        self.assertIn(("objects.githubusercontent.com", "/production/" + ASSET), hops)
        self.assertTrue(any(q["headers"].get("User-Agent") == "Zavik-Desktop/1.0.0" for q in self.svc.requests))

    def test_malicious_and_broken_updates_are_refused(self):
        good = tar_gz([("zavik", "file", NEW_PROGRAM)])
        truncated = good[: len(good) // 2]
        cases = [
            ("dot-dot entry", ASSET, tar_gz([("../../../evil", "file", b"x"), ("zavik", "file", NEW_PROGRAM)]),
             None, "failed to apply update: failed to extract update: illegal file path in archive: ../../../evil"),
            ("absolute entry", ASSET, tar_gz([(self.root + "/abs-evil", "file", b"x"), ("zavik", "file", NEW_PROGRAM)]),
             None, "failed to apply update: failed to extract update: illegal file path in archive: /"),
            ("symlink out, then a file through it", ASSET,
             tar_gz([("link", "symlink", "../../.."), ("link/evil", "file", b"x"), ("zavik", "file", NEW_PROGRAM)]),
             None, "failed to apply update: failed to extract update: illegal link in archive: link -> ../../.."),
            ("hard link to the running program", ASSET,
             tar_gz([("h", "hardlink", "../../../bin/zavik"), ("h", "file", b"overwritten"),
                     ("zavik", "file", NEW_PROGRAM)]),
             None, "failed to apply update: failed to extract update: illegal link in archive: h -> ../../../bin/zavik"),
            ("device file", ASSET, tar_gz([("zavik", "chardev", None)]),
             None, "failed to apply update: failed to extract update: archive entry zavik is a device"),
            ("entry larger than declared", "Zavik-linux-amd64.zip", zip_declaring_less(), None,
             "failed to apply update: failed to extract update: "),
            ("truncated archive", ASSET, truncated, None, "failed to apply update: failed to extract update: "),
            ("wrong checksum", ASSET, good, "0" * 64 + "  " + ASSET,
             "checksum verification failed: checksum mismatch: expected " + "0" * 64),
            ("malformed checksum", ASSET, good, "abc", "checksum verification failed: invalid checksum format "
             "(expected 64 hex chars, got 3)"),
            ("no program in the archive", ASSET, tar_gz([("README", "file", b"x")]), None,
             "failed to apply update: zavik not found in archive"),
        ]
        for what, name, data, checksum, error in cases:
            with self.subTest(what):
                self.svc.clear()
                h = self.host()
                url = self.publish(name, data, checksum)
                r = h.call("DownloadAndApplyUpdate", url)
                self.assertIn("error", r, r)
                self.assertTrue(r["error"].startswith(error), r["error"])
                self.assert_untouched(h)

        for what, url, error in [
            ("plain http", f"http://github.com/zavik/zavik/releases/download/v2.0.0/{ASSET}",
             'update blocked: update URL must use HTTPS, got "http"'),
            ("host not allowed", f"https://evil.example/{ASSET}",
             'update blocked: untrusted update host "evil.example": updates may only be downloaded from GitHub'),
            ("redirect to a host not allowed", "https://github.com/to-evil/" + ASSET,
             'download failed: HTTP request failed: redirect blocked: untrusted update host "evil.example"'),
            ("redirect to plain http", "https://github.com/to-http/" + ASSET,
             'download failed: HTTP request failed: redirect blocked: update URL must use HTTPS, got "http"'),
            ("checksum redirected to a host not allowed", "https://github.com/sum-to-evil/" + ASSET,
             'checksum verification failed: failed to fetch checksum: redirect blocked: untrusted update host'),
            ("missing file", "https://github.com/missing/" + ASSET, "download failed: server returned 404"),
        ]:
            with self.subTest(what):
                self.svc.clear()
                self.svc.route("github.com", "/to-evil/" + ASSET, 302, b"", {"Location": f"https://evil.example/{ASSET}"})
                self.svc.route("evil.example", "/" + ASSET, 200, good)
                self.svc.route("evil.example", "/" + ASSET + ".sha256", 200, sha256(good))
                self.svc.route("github.com", "/to-http/" + ASSET, 302, b"",
                               {"Location": f"http://objects.githubusercontent.com/{ASSET}"})
                self.svc.route("github.com", "/sum-to-evil/" + ASSET, 200, good)
                self.svc.route("github.com", "/sum-to-evil/" + ASSET + ".sha256", 302, b"",
                               {"Location": f"https://evil.example/{ASSET}.sha256"})
                h = self.host()
                r = h.call("DownloadAndApplyUpdate", url)
                self.assertIn("error", r, r)
                self.assertTrue(r["error"].startswith(error), r["error"])
                self.assertFalse(any(q["host"] == "evil.example" for q in self.svc.requests))
                self.assert_untouched(h)

    def assert_untouched(self, h):
        """The program is unchanged, the working directory is gone and nothing was written elsewhere."""
        self.assertEqual(h.exe_hash(), h.original)
        self.assertEqual(os.listdir(h.tmp), [])
        self.assertEqual(sorted(os.listdir(h.bin)), ["zavik"])
        self.assertEqual(sorted(os.listdir(self.root)), ["bin", "home", "tmp"])
        self.assertIsNone(h.proc.poll(), "the host must keep running")
        h.stop()
        self.hosts.remove(h)
        shutil.rmtree(self.root)
        os.makedirs(self.root)


if __name__ == "__main__":
    ZAVIK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
