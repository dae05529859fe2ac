#!/usr/bin/env python3
"""Writes the named seed inputs of the ClientHello fuzz target into corpus/client_hello/.

Each seed steers the fuzzer to one region of the parser: a real client, every known
extension, each malformed-extension rule and each failing check. Rerun after changing a seed.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "client_hello")
FIXTURE = os.path.join(HERE, "..", "..", "tests", "fixtures", "fingerprint", "openssl_client_hello.hex")


def be16(v):
    return v.to_bytes(2, "big")


def ext(t, data=b""):
    return be16(t) + be16(len(data)) + data


def u16list(t, values):
    body = b"".join(be16(v) for v in values)
    return ext(t, be16(len(body)) + body)


def sni(host):
    name = b"\x00" + be16(len(host)) + host
    return ext(0, be16(len(name)) + name)


def alpn(*names):
    body = b"".join(bytes([len(n)]) + n for n in names)
    return ext(16, be16(len(body)) + body)


def versions(*vs):
    body = b"".join(be16(v) for v in vs)
    return ext(43, bytes([len(body)]) + body)


def points(*ps):
    return ext(11, bytes([len(ps)]) + bytes(ps))


def body(ciphers, exts=None, version=0x0303, session=b"\x5a" * 32, tail=b""):
    b = be16(version) + b"\x42" * 32 + bytes([len(session)]) + session
    cs = b"".join(be16(c) for c in ciphers)
    b += be16(len(cs)) + cs + b"\x01\x00"
    if exts is None:
        return b
    block = b"".join(exts) + tail
    return b + be16(len(block)) + block


def record(hs_body, hs_type=1):
    hs = bytes([hs_type]) + len(hs_body).to_bytes(3, "big") + hs_body
    return b"\x16\x03\x01" + be16(len(hs)) + hs


SEEDS = {
    "tls13_grease_sni_alpn_h2": record(body(
        [0x0A0A, 0x1301, 0x1302, 0xC02B],
        [ext(0x1A1A), sni(b"a.test"), alpn(b"h2", b"http/1.1"), u16list(10, [0x2A2A, 29, 23]),
         points(0), u16list(13, [0x3A3A, 0x0403, 0x0804]), versions(0x4A4A, 0x0304, 0x0303)])),
    "tls12_no_extension_block": record(body([0xC02F, 0x009C])),
    "no_ciphers_empty_extension_block": record(body([], [])),
    "alpn_non_alphanumeric": record(body([0x1301], [alpn(b"\xab\xcd"), alpn(b"x")])),
    "block_with_leftover_bytes": record(body([0x1301], [sni(b"b.test")], tail=b"\x00\x15\x00")),
    "malformed_known_extensions": record(body([0x1301], [
        ext(10, b"\x00"), ext(10, be16(3) + b"\x00\x1d\x00"), ext(11, b"\x02\x00"),
        ext(13, be16(1) + b"\x04"), ext(16, be16(0)), ext(16, be16(1) + b"\x00"),
        ext(16, be16(2) + b"\x05h2"), ext(43, b"\x03\x03\x04\x03"), ext(43, b"\x04\x03\x04")])),
    "many_ciphers_and_extensions": record(body(
        list(range(0x0100, 0x0100 + 120)), [ext(t) for t in range(0x1000, 0x1000 + 100)])),
    "bad_extension_payload": record(body([0x1301], [be16(0) + be16(0x100) + b"\x00" * 8])),
    "bad_extension_list": record(body([0x1301], [sni(b"c.test")])[:-1]),
    "bad_cipher_suite_list_odd": record(body([0x1301])[:67] + be16(3) + b"\x13\x01\x13\x01\x00"),
    "session_id_past_handshake": record(body([0x1301])[:40]),
    "truncated_record": record(body([0x1301], [sni(b"d.test")]))[:-3],
    "server_hello": record(body([0x1301], []), hs_type=2),
    "dtls_version_only": record(body([0x1301], [], version=0xFEFD)),
    "alert_record": b"\x15\x03\x03\x00\x02\x02\x28",
}


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(FIXTURE) as f:
        SEEDS["openssl_s_client"] = bytes.fromhex(f.read().strip())
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(SEEDS)} seeds to {OUT}")


if __name__ == "__main__":
    main()
