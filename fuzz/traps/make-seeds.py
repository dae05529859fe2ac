#!/usr/bin/env python3
"""Writes the named seed inputs of the trap fuzz targets (run from this folder)."""
import os
import struct


def write(target, name, data):
    os.makedirs(os.path.join("corpus", target), exist_ok=True)
    with open(os.path.join("corpus", target, name), "wb") as f:
        f.write(data)


def dns_query(name, qtype=1, flags=0x0100, arcount=0, extra=b""):
    q = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p) + b"\0"
    return struct.pack(">HHHHHH", 0xBEEF, flags, 1, 0, 0, arcount) + q + struct.pack(">HH", qtype, 1) + extra


write("dns_refused", "a-record", dns_query("www.decoy.test"))
write("dns_refused", "edns", dns_query("decoy.test", 28, arcount=1, extra=b"\0\0\x29\x10\0\0\0\0\0\0\0"))
write("dns_refused", "root", dns_query(""))
write("dns_refused", "compressed-pointer", struct.pack(">HHHHHH", 1, 0, 1, 0, 0, 0) + b"\xc0\x0c\0\x01\0\x01")
write("dns_refused", "short", b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00")
write("dns_refused", "label-past-end", struct.pack(">HHHHHH", 2, 0, 1, 0, 0, 0) + b"\x3fabc")

write("line_reader", "ftp-session", b"\x05USER anonymous\r\nPASS x\r\nPWD\r\nFEAT\r\nQUIT\r\n")
write("line_reader", "smtp-data", b"\x02EHLO a\r\nMAIL FROM:<a@b>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n")
write("line_reader", "imap", b"\x0ba1 CAPABILITY\r\nlonely\r\na2 logout\r\n")
write("line_reader", "overlong", b"\x10" + b"A" * 200 + b"\r\n")
write("line_reader", "cr-only", b"\x01\r\r\r\n\r\nx\r")
write("line_reader", "tls-record", b"\x03\x16\x03\x01\x00\x30" + b"\x01" * 60)
write("line_reader", "redis", b"\x04*1\r\n$4\r\nping\r\n")
