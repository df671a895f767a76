#!/usr/bin/env python3
"""Writes the synthetic benchmark pair: OLD, 1 GiB of incompressible bytes, and NEW, the
same with a 1 MiB insert at 64 MiB, an 8 MiB delete at 512 MiB, two 16 MiB regions
swapped, 2 MiB appended and 256 scattered 4 KiB blocks rewritten. Deterministic."""
import os
import random
import sys

MiB = 1 << 20
SIZE = int(os.environ.get("SYNTHETIC_SIZE_MIB", "1024")) * MiB
old_path, new_path = sys.argv[1], sys.argv[2]
rng = random.Random(20240601)


def noise(n):
    return rng.randbytes(n)


with open(old_path, "wb") as f:
    for _ in range(SIZE // (16 * MiB)):
        f.write(noise(16 * MiB))

# NEW as pieces of OLD (offset, length) and fresh bytes, in order.
swap_a, swap_b, swap_len = SIZE // 4, SIZE * 3 // 4, 16 * MiB
pieces = [
    (0, 64 * MiB),
    noise(1 * MiB),                               # insert at 64 MiB
    (64 * MiB, swap_a - 64 * MiB),
    (swap_b, swap_len),                           # the two regions swapped
    (swap_a + swap_len, SIZE // 2 - swap_a - swap_len),
    (SIZE // 2 + 8 * MiB, swap_b - SIZE // 2 - 8 * MiB),  # 8 MiB deleted at 512 MiB
    (swap_a, swap_len),
    (swap_b + swap_len, SIZE - swap_b - swap_len),
    noise(2 * MiB),                               # appended
]
with open(old_path, "rb") as old, open(new_path, "wb") as new:
    for piece in pieces:
        if isinstance(piece, bytes):
            new.write(piece)
            continue
        offset, length = piece
        old.seek(offset)
        while length > 0:
            chunk = old.read(min(length, 16 * MiB))
            new.write(chunk)
            length -= len(chunk)
    new_size = new.tell()

with open(new_path, "r+b") as new:
    for offset in sorted(rng.sample(range(new_size // 4096), 256)):
        new.seek(offset * 4096)
        new.write(noise(4096))
