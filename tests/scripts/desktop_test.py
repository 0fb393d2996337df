"""The caller's own desktop, without Wine: the cookie taken from an
Xauthority file, a display that cannot serve refused in one line (a stand-in
X server answers the handshake), what a desktop run's sandbox holds of the
machine (stand-in folders for /dev and /sys), and what runs there on each
kind of kernel."""
import os
import socket
import struct
import sys
import tempfile
import threading
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import decide  # noqa: E402
import facts  # noqa: E402
import kernel  # noqa: E402
import readme_table  # noqa: E402
import sandbox  # noqa: E402
import userdesktop  # noqa: E402

COOKIE = userdesktop.COOKIE
LOCAL, WILD = userdesktop.FAMILY_LOCAL, userdesktop.FAMILY_WILD


def entry(family, address, number, name, data):
    return userdesktop.entry(family, address, number, name, data)


class StandInServer:
    """An X server's socket that answers the start of a connection with
    reply (its first eight bytes), keeping what each client sent."""

    def __init__(self, path, reply):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen()
        self.reply, self.received = reply, []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with client:
                client.settimeout(2)
                data = b""
                try:
                    while len(data) < 12 or len(data) < 12 + sum(
                            -(-size // 4) * 4 for size in struct.unpack_from("<HH", data, 6)):
                        chunk = client.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                self.received.append(data)
                if self.reply is not None:
                    client.sendall(self.reply)

    def close(self):
        self.listener.close()


class DesktopTest(unittest.TestCase):

    def test_the_cookie_is_the_displays_alone(self):
        # The cookie of display 7 on host "here", from Xauthority files as
        # xauth and GDM write them: a local entry of this host's for that
        # display, or a wildcard one; never another host's, another
        # display's, or a cookie of another kind. The run's file holds that
        # one cookie, as an entry that names no host.
        mine = entry(LOCAL, b"here", b"7", COOKIE, b"A" * 16)
        cases = [
            ("a local entry of this host's", [mine], b"A" * 16),
            ("GDM's wildcard entry, for any display", [entry(WILD, b"", b"", COOKIE, b"W" * 16)],
             b"W" * 16),
            ("another host's entry", [entry(LOCAL, b"there", b"7", COOKIE, b"T" * 16)], None),
            ("another display's entry", [entry(LOCAL, b"here", b"70", COOKIE, b"S" * 16)], None),
            ("another kind of cookie", [entry(LOCAL, b"here", b"7", b"XDM-AUTHORIZATION-1",
                                              b"X" * 16)], None),
            ("the display's entry after others", [
                entry(LOCAL, b"there", b"7", COOKIE, b"T" * 16),
                entry(LOCAL, b"here", b"70", COOKIE, b"S" * 16), mine], b"A" * 16),
            ("a file cut short", [mine[:-3]], None),
            ("nothing", [], None),
        ]
        for name, entries, cookie in cases:
            with self.subTest(name):
                self.assertEqual(userdesktop.cookie(b"".join(entries), "7", "here"), cookie,
                                 name)
        self.assertEqual(userdesktop.entries(entry(WILD, b"", b"7", COOKIE, b"A" * 16)),
                         [(WILD, b"", b"7", COOKIE, b"A" * 16)])

    def test_a_desktop_that_cannot_serve_is_refused_in_one_line(self):
        # Refused in one line, before anything is built: no DISPLAY, a
        # display over the network, one whose socket is not there, one that
        # refuses the cookie or the connection, and one that answers as no X
        # server does. A stand-in server in a folder of the test's own stands
        # for /tmp/.X11-unix; the one that accepts gets the display's cookie
        # alone, and the desktop's file for the run holds it.
        cookie = b"C" * 16
        failed = struct.pack("<BBHHH", 0, 0, 11, 0, 0)
        accepted = struct.pack("<BBHHH", 1, 0, 11, 0, 0)
        with tempfile.TemporaryDirectory() as scratch:
            xauthority = os.path.join(scratch, "Xauthority")
            with open(xauthority, "wb") as f:
                f.write(entry(LOCAL, b"here", b"3", COOKIE, cookie)
                        + entry(LOCAL, b"here", b"4", COOKIE, b"D" * 16))
            servers = {number: StandInServer(os.path.join(scratch, f"X{number}"), reply)
                       for number, reply in [(3, accepted), (4, failed), (5, failed),
                                             (6, b"HTTP/1.1")]}
            self.addCleanup(lambda: [server.close() for server in servers.values()])
            os.mkfifo(os.path.join(scratch, "X8"))
            cases = [
                ("no DISPLAY", {}, "DISPLAY names none"),
                ("an empty DISPLAY", {"DISPLAY": ""}, "DISPLAY names none"),
                ("ssh -X", {"DISPLAY": "localhost:10.0"}, "over the network"),
                ("a display on another host", {"DISPLAY": "example:0"}, "over the network"),
                ("a display whose socket is not there", {"DISPLAY": ":9"}, "cannot be reached"),
                ("a display whose socket is a FIFO", {"DISPLAY": ":8"}, "cannot be reached"),
                ("a display that refuses the cookie", {"DISPLAY": ":4"}, "refused the cookie"),
                ("a display that refuses a client without one", {"DISPLAY": ":5"},
                 "refused the connection"),
                ("no X server", {"DISPLAY": ":6"}, "did not answer as an X server does"),
                ("a display that accepts", {"DISPLAY": ":3.0"}, None),
            ]
            for name, environment, said in cases:
                with self.subTest(name), mock.patch.object(userdesktop, "SOCKETS", scratch):
                    environment = dict(environment, XAUTHORITY=xauthority)
                    if name.startswith("a display that refuses a client"):
                        environment["XAUTHORITY"] = os.path.join(scratch, "none")
                    if said:
                        with self.assertRaises(userdesktop.Refused) as refused:
                            userdesktop.reached(environment, host="here")
                        self.assertIn(said, str(refused.exception), name)
                        self.assertNotIn("\n", str(refused.exception), name)
                    else:
                        found = userdesktop.reached(environment, host="here")
                        self.assertEqual((found.number, found.display, found.socket),
                                         ("3", ":3", os.path.join(scratch, "X3")))
                        self.assertEqual(userdesktop.entries(found.xauthority),
                                         [(WILD, b"", b"3", COOKIE, cookie)])
            # What each server was sent: the display's own cookie, or none.
            self.assertTrue(servers[3].received[0].endswith(COOKIE + b"\0\0" + cookie))
            self.assertIn(b"D" * 16, servers[4].received[0])
            self.assertNotIn(cookie, b"".join(servers[5].received))

    def test_the_sandbox_of_a_desktop_run_holds_the_display_and_the_gpu_alone(self):
        # Stand-in folders for /dev and /sys: the GPU's nodes (DRI's cards
        # and render nodes, NVIDIA's) are bound as devices before /dev is
        # made read-only, and nothing else of /dev; /sys's block, bus, class,
        # dev and devices are read-only, and nothing else of /sys. The run
        # gets the display's socket, its DISPLAY and the cookie's file, and
        # the caller's variables that pick a GPU; a run that is not on the
        # desktop gets none of it, though the caller's environment has it.
        with tempfile.TemporaryDirectory() as scratch:
            dev, sys_ = os.path.join(scratch, "dev"), os.path.join(scratch, "sys")
            for name in ("dri/card0", "dri/card1", "dri/renderD128", "dri/by-path/x",
                         "nvidia0", "nvidiactl", "nvidia-modeset", "sda", "input/event0"):
                os.makedirs(os.path.dirname(os.path.join(dev, name)), exist_ok=True)
                open(os.path.join(dev, name), "w").close()
            for name in ("block", "bus", "class", "dev", "devices", "kernel", "firmware"):
                os.makedirs(os.path.join(sys_, name))
            devices = userdesktop.devices(dev)
            self.assertEqual([target for _, target in devices],
                             ["/dev/dri/card0", "/dev/dri/card1", "/dev/dri/renderD128",
                              "/dev/nvidia-modeset", "/dev/nvidia0", "/dev/nvidiactl"])
            shown = userdesktop.sysfs(sys_)
            self.assertEqual([target for _, target in shown],
                             ["/sys/block", "/sys/bus", "/sys/class", "/sys/dev",
                              "/sys/devices"])
            desktop = userdesktop.Desktop("5", "/tmp/.X11-unix/X5", b"cookie")
            caller = {"DISPLAY": ":0", "XAUTHORITY": "/home/u/.Xauthority", "DRI_PRIME": "1",
                      "__GLX_VENDOR_LIBRARY_NAME": "nvidia", "__NV_PRIME_RENDER_OFFLOAD": "1",
                      "LD_PRELOAD": "/x.so"}
            answers = kernel.Kernel({facts.KERNEL_SETTING: "run-32bit-code,start-32bit-programs"})
            with mock.patch.object(userdesktop, "devices", lambda: devices), \
                    mock.patch.object(userdesktop, "sysfs", lambda: shown):
                on = sandbox.sandbox_for(facts.WINES["wine64"], None, [], [], answers,
                                         desktop=desktop, xauthority="/run/copy/xauthority")
                off = sandbox.sandbox_for(facts.WINES["wine64"], None, [], [], answers)
                # Where the Plan decided that the run goes without a sandbox
                # (the kernel refused user namespaces when it was decided),
                # the run has the desktop's variables and nothing to bind.
                bare = sandbox.sandbox_for(facts.WINES["wine64"], None, [], [], answers,
                                           desktop=desktop, xauthority="/run/copy/xauthority",
                                           sandboxed=False)
            self.assertEqual((bare.isolated, bare.devices, bare.sysfs), (False, (), ()))
            self.assertEqual({word.split("=", 1)[0]: word.split("=", 1)[1]
                              for word in bare.command(caller)[2:]
                              if word.startswith(("DISPLAY=", "XAUTHORITY="))},
                             {"DISPLAY": ":5", "XAUTHORITY": "/run/copy/xauthority"})
            words = on.command(caller)
            binds = [(words[at + 1], words[at + 2]) for at, word in enumerate(words)
                     if word == "--dev-bind"]
            self.assertEqual(binds, list(devices))
            first = words.index("--dev-bind")
            self.assertLess(words.index("--dev"), first)
            self.assertLess(max(at for at, word in enumerate(words) if word == "--dev-bind"),
                            words.index("--remount-ro"), "a device bound after /dev is read-only")
            for source, target in shown:
                self.assertIn(["--ro-bind", source, target],
                              [words[at:at + 3] for at in range(len(words))])
            self.assertIn(["--ro-bind", desktop.socket, desktop.socket],
                          [words[at:at + 3] for at in range(len(words))])
            set_to = {words[at + 1]: words[at + 2] for at, word in enumerate(words)
                      if word == "--setenv"}
            self.assertEqual({name: set_to.get(name) for name in (
                "DISPLAY", "XAUTHORITY", "DRI_PRIME", "__GLX_VENDOR_LIBRARY_NAME",
                "__NV_PRIME_RENDER_OFFLOAD", "LD_PRELOAD")},
                {"DISPLAY": ":5", "XAUTHORITY": "/run/copy/xauthority", "DRI_PRIME": "1",
                 "__GLX_VENDOR_LIBRARY_NAME": "nvidia", "__NV_PRIME_RENDER_OFFLOAD": "1",
                 "LD_PRELOAD": None})
            words = off.command(caller)
            set_to = {words[at + 1]: words[at + 2] for at, word in enumerate(words)
                      if word == "--setenv"}
            self.assertNotIn("--dev-bind", words)
            self.assertFalse([word for word in words if word.startswith(("/sys", sys_))])
            self.assertFalse(set(set_to) & {"DISPLAY", "XAUTHORITY", "DRI_PRIME",
                                            "__GLX_VENDOR_LIBRARY_NAME",
                                            "__NV_PRIME_RENDER_OFFLOAD"})
            self.assertNotIn(desktop.socket, words)

    def test_the_desktop_runs_this_machines_wine_and_the_projects_code_alone(self):
        # On each kind of kernel: a desktop run is the 64-bit build under
        # Debian 12's Wine, or the shipped one under its 32-bit side with
        # --wine32, on the desktop, without a sandbox where user namespaces
        # are refused (with the note); never with a sent DLL or a brought
        # Wine. --all's desktop rows are those of this machine's Wines, and
        # a dll or brought Wine's desktop row is skipped with that reason.
        brought = readme_table.users_wines(*readme_table.USER_WINES[0][1:])
        for title, setting in readme_table.KINDS:
            answers = kernel.Kernel({facts.KERNEL_SETTING: setting})
            with self.subTest(title):
                plan = decide.decide(decide.Request(desktop=readme_table.DESKTOP), answers)
                self.assertEqual((plan.build, plan.wine, plan.display, plan.desktop),
                                 ("win64", "wine64", decide.DESKTOP, readme_table.DESKTOP))
                self.assertEqual(decide.NO_SANDBOX_NOTE in plan.notes, not plan.sandboxed)
                self.assertEqual(plan.sandboxed, not answers.lacks("user-namespaces"))
                shipped = decide.decide(decide.Request(wine32=True, desktop=readme_table.DESKTOP),
                                        answers)
                runs32, _ = decide.start_mode(facts.WINES["wine32"], facts.I386, answers)
                self.assertEqual(isinstance(shipped, decide.Plan), bool(runs32))
                for name, request in [
                        ("a sent DLL", decide.Request(opengl32="DIR", opengl32_machine=facts.I386,
                                                      no_sandbox=True,
                                                      desktop=readme_table.DESKTOP)),
                        ("a brought Wine", decide.Request(user_wines=brought, no_sandbox=True,
                                                          desktop=readme_table.DESKTOP))]:
                    refused = decide.decide(request, answers)
                    self.assertIsInstance(refused, decide.Refusal, name)
                    self.assertIn(decide.DESKTOP_EXPOSED, refused.reason, name)
                rows = decide.bindings(decide.Request(opengl32="DIR", opengl32_machine=facts.I386,
                                                      user_wines=brought,
                                                      desktop=readme_table.DESKTOP), answers)
                on_desktop = {row.name: row.plan for row in rows if row.display == decide.DESKTOP}
                labels = {name.split("/")[0] for name in on_desktop}
                self.assertEqual(labels, {wine.label for wine in facts.WINES.values()
                                          if not wine.in_root} | {
                                              next(iter(brought.values())).label})
                for name, row in on_desktop.items():
                    if name.endswith("/dll") or name.split("/")[0] not in {
                            wine.label for wine in facts.WINES.values()}:
                        self.assertIsInstance(row, decide.Refusal, name)
                        self.assertIn(decide.DESKTOP_EXPOSED, row.reason, name)
                    elif isinstance(row, decide.Plan):
                        self.assertEqual((row.display, row.desktop),
                                         (decide.DESKTOP, readme_table.DESKTOP), name)
                self.assertFalse([row for row in rows if row.display != decide.DESKTOP
                                  and isinstance(row.plan, decide.Plan) and row.plan.desktop])


if __name__ == "__main__":
    unittest.main()
