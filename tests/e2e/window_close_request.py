"""Asks a top-level window of the X display, found by its exact title, to
close, as a window manager's close button does (WM_DELETE_WINDOW).
Usage: /usr/bin/python3 window_close_request.py TITLE
"""
import sys

from Xlib import X, display, protocol
from x_windows import visible_window


def main():
    title = sys.argv[1]
    x = display.Display()
    window = x.create_resource_object("window", int(visible_window(title)))
    message = protocol.event.ClientMessage(
        window=window, client_type=x.intern_atom("WM_PROTOCOLS"),
        data=(32, [x.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=0)
    # A round trip, not only a flush: on a busy server, a request written by
    # a client that disconnects right after was seen to be dropped.
    x.sync()


if __name__ == "__main__":
    main()
