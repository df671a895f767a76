#!/usr/bin/env python3
"""Writes a pair of repetitive files for bench/repetitive_bench.sh: OLD, SIZE bytes of
one pattern repeated (its period PERIOD bytes: 1 for a run of one value, as the padding
of disk and flash images, 7 for a short pattern, 4096 for a repeated block), and NEW,
OLD with one EDIT at its middle: "insert" (one byte that OLD does not hold), "delete"
(one byte gone) or "change" (five bytes changed, spread over the file). Deterministic.

usage: repetitive_pair.py OLD NEW SIZE PERIOD EDIT"""
import random
import sys

old_path, new_path = sys.argv[1], sys.argv[2]
size, period, edit = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = random.Random(period * 7919 + size)
if period == 1:
    unit = b"\x00"
else:
    # Bytes 1 to 255: 0 stays free for the inserted and changed bytes, which so are in
    # no window of OLD.
    unit = bytes(rng.randrange(1, 256) for _ in range(period))
old = (unit * (size // period + 1))[:size]
middle = size // 2
if edit == "insert":
    new = old[:middle] + b"\xff" + old[middle:] if period == 1 else old[:middle] + b"\x00" + old[middle:]
elif edit == "delete":
    new = old[:middle] + old[middle + 1:]
elif edit == "change":
    new = bytearray(old)
    for k in range(1, 6):
        at = size * k // 6
        new[at] = 0xFF if period == 1 else 0x00
    new = bytes(new)
else:
    sys.exit("EDIT is insert, delete or change")
with open(old_path, "wb") as f:
    f.write(old)
with open(new_path, "wb") as f:
    f.write(new)
