#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the tables below.

ini_lookup inputs follow the harness's FuzzedDataProvider layout: section,
key and default as backslash-terminated strings, then the file content, then
(from the end) capacity, default switch and integer default."""
import hashlib
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# (section, key, file content, capacity, with default)
INI_CASES = [
    ("Platform", "ProcessName", b"[Platform]\nProcessName=agent\n", 256, False),
    ("Platform", "ProcessName", b"[Platform]\nProcessName = agent\n", 256, True),
    ("Platform", "ProcessName", b"[Platform]\nProcessName=agent ; comment\n", 256, False),
    ("Platform", "Parameter", b"[Platform]\nParameter=a=b\n", 256, False),
    ("Platform", "ProcessName", b"[Platform]\r\nProcess\rName=ag\rent\r\n", 256, False),
    ("Platform", "WDT", b"WDT=0\n[Platform]\nDebugEn=1\n[Other]\nWDT=7\n", 256, True),
    ("Platform", "WDT", b"[Platform] ; main\nWDT=3", 256, False),
    ("Platform", "WDT", b" [Platform]\n[platform]\nWDT=3\n", 256, True),
    ("Platform", "#WDT", b"[Platform]\n#WDT=1\n//WDT=2\n", 256, True),
    ("Platform", "WDT", b"[Platform]\nWDT=1\nWDT=2\n", 256, False),
    ("Platform", "Parameter", b"[Platform]\nParameter=\n", 256, True),
    ("Platform", "Version", b"[Platform]\nVersion=" + b"v" * 30 + b"\n", 30, True),
    ("Platform", "WDT", b"[Platform]\nWDT=0x10\n", 256, False),
    ("Platform", "WDT", b"[Platform]\nWDT= 42abc\n", 256, False),
    ("Platform", "WDT", b"[Platform]\nWDT=abc\n", 256, True),
    ("Platform", "Ratio", b"[Platform]\nRatio= -1.5e3\nNan=nan\nHex=0x1p4\n", 256, False),
    ("Platform", "Long", b"[Platform]\nLong=" + b"x" * 1100 + b"\nAfter=1\n", 1024, True),
    ("S" * 520, "K", b"[" + b"S" * 520 + b"]\nK=v\n", 16, True),
    ("Platform", "Key", b"[Platform]\nKey=a\0b\n", 8, False),
    ("Platform", "", b"[Platform]\n=empty name\n", 64, False),
]

CAPABILITY_CASES = [
    {"Platform Information": {"e": [
        {"n": "Board manufacturer", "sv": "Acme Boards"},
        {"n": "Board name", "sv": "KB-100"}]}},
    {"Platform Information": {"e": [
        {"n": "Board name", "sv": "first"}, {"n": "Board name", "sv": "second"}]}},
    {"platform information": {"E": [{"N": "Board name", "SV": "lower-case members"}]}},
    {"Platform Information": {"e": [{"n": "board name", "sv": "wrong case value"}]}},
    {"Platform Information": {"e": [{"n": "Board name"}, {"n": "Board manufacturer", "sv": 7}]}},
    {"Platform Information": {"e": [{"n": "Board name", "sv": "N" * 150}]}},
    {"Platform Information": {"e": [None, 3, "x", {"n": 5, "sv": "y"}, {"sv": "z"}]}},
    {"Platform Information": {"e": {"n": "Board name", "sv": "object, not array"}}},
    {"Platform Information": []},
    [{"Platform Information": {"e": []}}],
]
CAPABILITY_RAW = [b"", b"not json", b'{"Platform Information":', b"[" * 2000 + b"]" * 2000, b"\"text\"", b"null"]


def fdp_string(text: bytes) -> bytes:
    return text.replace(b"\\", b"\\\\") + b"\\;"


def ini_seed(section, key, content, capacity, with_default):
    v = capacity - 1
    tail = b"\x00\x00\x00\x80" + bytes([1 if with_default else 0]) + bytes([v & 0xFF, (v >> 8) & 0xFF])
    return (fdp_string(section.encode()) + fdp_string(key.encode()) + fdp_string(b"fallback")
            + content + tail)


def write(folder, data):
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    for case in INI_CASES:
        write(os.path.join(HERE, "corpus", "ini_lookup"), ini_seed(*case))
    for doc in CAPABILITY_CASES:
        write(os.path.join(HERE, "corpus", "capability_parse"), json.dumps(doc).encode())
    for raw in CAPABILITY_RAW:
        write(os.path.join(HERE, "corpus", "capability_parse"), raw)


if __name__ == "__main__":
    main()
