"""GSSDP (GNOME's SSDP library) as a real control point: browses for
MediaRenderer devices on one interface and prints the first location found.
Debian 12's gssdp-tools has no command-line discoverer, so this drives the
library's ResourceBrowser through GObject introspection.
Usage: python3 discover_gssdp.py <interface> <seconds>"""
import sys

import gi

gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP  # noqa: E402

interface, seconds = sys.argv[1], int(sys.argv[2])
loop = GLib.MainLoop()
found = []
client = GSSDP.Client.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
browser = GSSDP.ResourceBrowser.new(client, "urn:schemas-upnp-org:device:MediaRenderer:1")


def available(_browser, usn, locations):
    found.append((usn, list(locations)))
    loop.quit()


browser.connect("resource-available", available)
browser.set_active(True)
GLib.timeout_add_seconds(seconds, loop.quit)
loop.run()
if not found:
    print("not found")
    sys.exit(1)
usn, locations = found[0]
print(usn)
print(locations[0])
