#!/usr/bin/env python3
"""Writes the seed corpus of input_inject_fuzz: a 16-byte screen prefix, then records of
[u8 session][u16 length, big-endian][one input frame], as the target reads them.

    fuzz/tools/input_inject_seeds.py fuzz/corpus/input_inject_fuzz
"""
import struct
import sys
from pathlib import Path

# Input opcodes: the order of the alternatives of the wire's input frame.
DELTA, DOWN, UP, CLICK, SCROLL, KEY_DOWN, KEY_UP, TEXT, MODIFIERS, AT, HID_DOWN, HID_UP = range(12)
LEFT, RIGHT, MIDDLE = range(3)
SHIFT, CONTROL, OPTION, COMMAND = 1, 2, 4, 8


def frame(opcode, payload):
    # version 1, domain 1 (input), opcode, payload length
    return struct.pack(">BBBH", 1, 1, opcode, len(payload)) + payload


def record(session, data):
    return struct.pack(">BH", session, len(data)) + data


def screen(x, y, width, height, display_x, swap_buttons=False):
    # Bytes 0-3 and 12-15 are little-endian origins; 8-9 and 10-11 the big-endian size, of which
    # bytes 8 and 11 also size the target display; the lowest bit of byte 0 swaps the buttons.
    prefix = bytearray(struct.pack("<ii", x, y) + struct.pack(">HH", width, height) +
                       struct.pack("<i", display_x))
    prefix[0] = (prefix[0] & ~1) | (1 if swap_buttons else 0)
    return bytes(prefix)


def text(s):
    data = s.encode()
    return frame(TEXT, struct.pack(">H", len(data)) + data)


def key(opcode, code, modifiers=0):
    return frame(opcode, struct.pack(">HB", code, modifiers))


SEEDS = {
    # A click at the centre and at both far corners of a 1920 x 1080 screen.
    "pointer_at_and_click": screen(0, 0, 1920, 1080, 0) + b"".join(
        record(1, f) for f in [
            frame(AT, struct.pack(">HH", 32767, 32767)),
            frame(CLICK, bytes([LEFT, 2])),
            frame(AT, struct.pack(">HH", 65535, 65535)),
            frame(CLICK, bytes([RIGHT, 1])),
            frame(AT, struct.pack(">HH", 0, 0)),
        ]),
    # A drag left half-done: the button is still down when the session is released.
    "drag_held": screen(-1280, 0, 3200, 1080, -1280) + b"".join(
        record(2, f) for f in [
            frame(AT, struct.pack(">HH", 1000, 2000)),
            frame(DOWN, bytes([LEFT])),
            frame(DELTA, struct.pack(">hh", 300, -40)),
            frame(DELTA, struct.pack(">hh", -32768, 32767)),
        ]),
    # Swapped buttons, a middle press with an aux byte, and scrolls with and without a phase.
    "buttons_and_scroll": screen(0, 0, 1280, 1024, 0, swap_buttons=True) + b"".join(
        record(3, f) for f in [
            frame(DOWN, bytes([MIDDLE, 7])),
            frame(UP, bytes([MIDDLE])),
            frame(SCROLL, struct.pack(">hh", 0, -120)),
            frame(SCROLL, struct.pack(">hhB", 40, 0, 2)),
            frame(DOWN, bytes([RIGHT])),
        ]),
    # Keys with modifiers held, a modifiers frame, and keys left down.
    "keys_held": screen(0, 0, 1920, 1080, 0) + b"".join(
        record(4, f) for f in [
            frame(MODIFIERS, bytes([SHIFT | CONTROL])),
            key(KEY_DOWN, 0x00, COMMAND),
            key(KEY_UP, 0x00, COMMAND),
            key(KEY_DOWN, 0x7B),
            key(HID_DOWN, 0x04, OPTION),
            key(HID_DOWN, 0xE1),
        ]),
    # Text typed as Unicode records, beyond the basic plane too.
    "text": screen(0, 0, 800, 600, 0) + b"".join(
        record(5, f) for f in [text("héllo\n"), text("日本 😀"), text("")]),
    # Two sessions interleaved, each holding something of its own.
    "two_sessions": screen(100, 50, 2560, 1440, 100) + b"".join(
        record(s, f) for s, f in [
            (1, key(KEY_DOWN, 0x38)),
            (2, frame(DOWN, bytes([LEFT]))),
            (1, frame(AT, struct.pack(">HH", 100, 100))),
            (2, key(HID_DOWN, 0x2C, SHIFT)),
            (1, key(KEY_UP, 0x38)),
        ]),
    # Frames the decoder refuses or the injector ignores, between good ones.
    "odd_frames": screen(0, 0, 0, 0, 0) + b"".join(
        record(6, f) for f in [
            frame(DOWN, bytes([9])),
            struct.pack(">BBBH", 1, 1, 12, 0),
            struct.pack(">BBBH", 1, 0, 0, 0),
            frame(AT, struct.pack(">HH", 65535, 0)),
            frame(CLICK, bytes([LEFT, 0])),
        ]) + b"\x07\xff",
}


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
