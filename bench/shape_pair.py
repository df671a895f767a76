#!/usr/bin/env python3
"""Writes OLD and NEW of one large shape for the maker's benches. Deterministic.

  shape_pair.py SHAPE OLD NEW [SIZE_MIB]

  moved    OLD random; NEW is OLD's 1 MiB blocks in another order (a fifth of them moved
           far), with a 3 MiB insert at a third and 1024 scattered 512-byte rewrites
  swapped  NEW is OLD's second half followed by its first
  dense    NEW is OLD with 1 to 15 bytes rewritten in every 64 KiB
"""
import os
import random
import sys

MiB = 1 << 20
shape, old_path, new_path = sys.argv[1], sys.argv[2], sys.argv[3]
SIZE = int(sys.argv[4] if len(sys.argv) > 4 else os.environ.get("SHAPE_SIZE_MIB", "1024")) * MiB
rng = random.Random(20250105)

with open(old_path, "wb") as f:
    for _ in range(SIZE // (16 * MiB)):
        f.write(rng.randbytes(16 * MiB))


def copy_range(old, new, offset, length):
    old.seek(offset)
    while length > 0:
        chunk = old.read(min(length, 16 * MiB))
        new.write(chunk)
        length -= len(chunk)


with open(old_path, "rb") as old, open(new_path, "wb") as new:
    if shape == "moved":
        blocks = list(range(SIZE // MiB))
        for _ in range(len(blocks) // 10):
            a, b = rng.randrange(len(blocks)), rng.randrange(len(blocks))
            blocks[a], blocks[b] = blocks[b], blocks[a]
        for i, block in enumerate(blocks):
            if i == len(blocks) // 3:
                new.write(rng.randbytes(3 * MiB))
            copy_range(old, new, block * MiB, MiB)
    elif shape == "swapped":
        copy_range(old, new, SIZE // 2, SIZE - SIZE // 2)
        copy_range(old, new, 0, SIZE // 2)
    elif shape == "dense":
        copy_range(old, new, 0, SIZE)
    else:
        sys.exit(f"unknown shape {shape}")
    new_size = new.tell()

with open(new_path, "r+b") as new:
    if shape == "moved":
        for offset in sorted(rng.sample(range(new_size // 512), 1024)):
            new.seek(offset * 512)
            new.write(rng.randbytes(512))
    elif shape == "dense":
        for piece in range(new_size // (64 << 10)):
            count = rng.randint(1, 15)
            new.seek(piece * (64 << 10) + rng.randrange((64 << 10) - count))
            new.write(rng.randbytes(count))
