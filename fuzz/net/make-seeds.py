#!/usr/bin/env python3
"""Writes the named seed inputs of the WebSocket frame reader's fuzz target (run from this folder).
The first byte of each seed picks the size of the pieces the input is cut into."""
import os
import struct

KEY = b"\x37\xfa\x21\x3d"


def frame(first, payload, masked=True):
    n = len(payload)
    m = 0x80 if masked else 0
    if n < 126:
        head = bytes([first, m | n])
    elif n <= 0xFFFF:
        head = bytes([first, m | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    return head + KEY + bytes(b ^ KEY[i % 4] for i, b in enumerate(payload))


def write(name, data):
    os.makedirs(os.path.join("corpus", "ws_frame"), exist_ok=True)
    with open(os.path.join("corpus", "ws_frame", name), "wb") as f:
        f.write(data)


write("ping-text-close", b"\x03" + frame(0x89, b"hello?") + frame(0x81, b'{"x":1}') + frame(0x88, b"\x03\xe8bye"))
write("fragmented", b"\x05" + frame(0x01, b"a" * 200) + frame(0x8A, b"") + frame(0x00, b"b" * 70) + frame(0x80, b"c"))
write("unmasked", b"\x01" + frame(0x81, b"plain", masked=False))
write("too-big", b"\x07" + frame(0x82, b"z" * 1001))
write("bad-close", b"\x02" + frame(0x88, b"\x03\xed"))
