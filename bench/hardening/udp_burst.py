"""Sends a burst of one-byte datagrams from one source and counts what comes back.

Wire bytes include the 20-byte IPv4 and 8-byte UDP headers of every datagram.
usage: udp_burst.py <source> <target> <port> <count> <label>
"""
import socket
import sys

src, dst, port, count, label = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 0))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
for _ in range(count):
    s.sendto(b"x", (dst, port))
s.settimeout(2.0)
replies, out_bytes = 0, 0
try:
    while True:
        data = s.recv(65536)
        replies += 1
        out_bytes += len(data) + 28
except socket.timeout:
    pass
in_bytes = count * (1 + 28)
print(f"{label}: {count} datagrams in ({in_bytes} B on the wire), {replies} replies out ({out_bytes} B), "
      f"out/in = {out_bytes / in_bytes:.2f}")
