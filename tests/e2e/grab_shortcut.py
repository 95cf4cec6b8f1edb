"""Holds Ctrl+Shift+Space on the X display before the application starts, as
another program could; prints "grabbed" once the grab is in place and keeps
it until killed. Usage: /usr/bin/python3 grab_shortcut.py
"""
import sys

from Xlib import X, XK, display


def main():
    connection = display.Display()
    root = connection.screen().root
    keycode = connection.keysym_to_keycode(XK.string_to_keysym("space"))
    modifiers = X.ControlMask | X.ShiftMask
    # The same key with Caps Lock and Num Lock, as a grab that wants the key
    # whatever the locks would also take it.
    for extra in (0, X.LockMask, X.Mod2Mask, X.LockMask | X.Mod2Mask):
        root.grab_key(keycode, modifiers | extra, True, X.GrabModeAsync, X.GrabModeAsync)
    connection.sync()
    print("grabbed", flush=True)
    while True:
        connection.next_event()


if __name__ == "__main__":
    sys.exit(main())
