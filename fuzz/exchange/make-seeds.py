#!/usr/bin/env python3
"""Writes the named seed inputs of the feed-answer decoder's fuzz target (run from this folder)."""
import json
import os


def write(name, data):
    os.makedirs(os.path.join("corpus", "feed_answer"), exist_ok=True)
    with open(os.path.join("corpus", "feed_answer", name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


record = {"id": "r1", "attackerIp": "203.0.113.5", "ja4": "t13d1516h2_8daaf6152771_e5627efa2ab1",
          "ja3Legacy": "", "clusterId": "eu-1", "attackType": "trap_hit", "protocol": "tcp", "port": 22,
          "service": "tcp", "confidence": 92, "reason": "trap", "ttl": 120, "status": "active", "publisher": "n2"}
write("full", json.dumps({"cursor": "c-2", "syncWindowSeconds": 300, "localNodeAttacks": [record],
                          "connectedMeshAttacks": [], "mergedFeed": [record, dict(record, id="r2", ttl=3600)]}))
write("cursor-injection", json.dumps({"cursor": "x&limit=100000&after=y #\r\n", "mergedFeed": None}))
write("wrong-types", b'{"cursor":"c","mergedFeed":[{"ttl":1.5,"port":"22"}]}')
write("nulls-and-extras", b'{"cursor":null,"mergedFeed":[null,{"id":null,"unknown":{"a":[1,2]}}],"x":true}')
write("huge-numbers", b'{"mergedFeed":[{"ttl":99999999999999999999999,"confidence":1e400}]}')
write("truncated", b'{"cursor":"c","mergedFeed":[{"id":"r1","attackerIp":"203.0.')
write("not-an-object", b'[{"id":"r1"}]')
