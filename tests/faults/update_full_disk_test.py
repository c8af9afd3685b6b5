#!/usr/bin/env python3
"""An update on a full file system, black-box: the download's temporary directory, or the program's own
directory, is a small tmpfs. The update fails with a clear error, the program stays as it was, nothing is
left half-written and the host keeps running. Runs inside tests/update-ns/ns-run (root, private mount and
network namespace; the release service plays the download hosts over TLS).

usage: tests/update-ns/ns-run python3 tests/faults/update_full_disk_test.py BUILD/zavik
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update-ns"))
import update_ns_test as ns  # noqa: E402
from release_service import ReleaseService  # noqa: E402

MIB = 1024 * 1024


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path], check=True)


def big_release():
    """A release whose program is 4 MiB that does not compress: neither the archive nor the program fits."""
    return ns.tar_gz([("zavik", "file", b"#!/bin/sh\n" + os.urandom(4 * MIB))])


class UpdateOnFullDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = os.environ["UPDATE_NS_DIR"]
        cls.svc = ReleaseService(os.path.join(d, "server.crt"), os.path.join(d, "server.key")).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.clear()
        self.root = tempfile.mkdtemp(prefix="zv-update-full-")
        self.mounts = []
        self.host = None

    def tearDown(self):
        if self.host:
            self.host.stop()
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-l", m], check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    def publish(self, data):
        path = f"/zavik/zavik/releases/download/v2.0.0/{ns.ASSET}"
        self.svc.route("github.com", path, 200, data)
        self.svc.route("github.com", path + ".sha256", 200, f"{ns.sha256(data)}  {ns.ASSET}\n")
        return "https://github.com" + path

    def assert_nothing_half_done(self, h, error_start):
        r = h.call("DownloadAndApplyUpdate", self.url)
        self.assertIn("error", r, r)
        self.assertTrue(r["error"].startswith(error_start), r["error"])
        self.assertIn("No space left on device", r["error"])
        self.assertEqual(h.exe_hash(), h.original, "the program was changed")
        self.assertEqual(sorted(os.listdir(h.bin)), ["zavik"], "something was left beside the program")
        self.assertEqual(os.listdir(h.tmp), [], "the download's working directory was left behind")
        self.assertIsNone(h.proc.poll(), "the host must keep running")
        # The host still answers.
        self.assertIn("result", h.call("GetCurrentVersion"))

    def test_download_into_a_full_temporary_directory(self):
        self.url = self.publish(big_release())
        self.host = h = ns.Host(self.root, "1.0.0")
        mount_tmpfs(h.tmp, 1 * MIB)
        self.mounts.append(h.tmp)
        self.assert_nothing_half_done(h, "download failed: cannot write ")

    def test_install_beside_a_program_whose_directory_is_full(self):
        self.url = self.publish(big_release())
        # The program's directory holds the program and 1 MiB more: the new one's copy cannot fit.
        size = os.stat(ns.ZAVIK).st_size
        mount_tmpfs(os.path.join(self.root, "bin"), size + 1 * MIB)
        self.mounts.append(os.path.join(self.root, "bin"))
        self.host = h = ns.Host(self.root, "1.0.0")
        self.assert_nothing_half_done(h, "failed to apply update: failed to copy new exe: cannot write ")


if __name__ == "__main__":
    ns.ZAVIK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
