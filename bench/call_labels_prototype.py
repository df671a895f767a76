#!/usr/bin/env python3
"""What pairing call targets between OLD and NEW could save, measured with our maker.

A new build of a program moves functions, and every call to a moved function changes
its 4-byte displacement although the call itself did not change. A patch that knew which
OLD call became which NEW call, and where its target went, could predict the new
displacement instead of carrying it. This prototype asks how much that would save,
before any format or applier work:

  1. The maker makes the patch P0 from OLD to NEW, and its commands are kept.
  2. OLD' is OLD with each call re-aimed: each E8 rel32 in an executable section whose
     target lies in one is given the displacement from where the call lands in NEW to
     where its target lands, both read from P0's Moves (bytes no Move covers stay at
     their offset). An applier that knows those Moves and NEW's section table could
     make OLD' from OLD as it moves the bytes.
  3. The maker makes P1 from OLD' to NEW.

P1 against P0 is the saving without side information. The Moves' own compressed size
is printed too: it is what carrying the cover apart from the patch would cost at most
(a format that reused the patch's own Moves would carry nearly none of it). Only calls
are re-aimed, not jumps or RIP-relative operands; ELF files only.

Usage: call_labels_prototype.py MAKER OLD NEW [OLD NEW ...]
"""

import bisect
import lzma
import os
import struct
import subprocess
import sys
import tempfile


def executable_sections(data):
    """(file offset, size, address) of each SHF_EXECINSTR PROGBITS section of an ELF64."""
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return []
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    out = []
    for i in range(shnum):
        at = shoff + i * shentsize
        _, kind, flags, addr, offset, size = struct.unpack_from("<IIQQQQ", data, at)
        if kind == 1 and flags & 0x4:
            out.append((offset, size, addr))
    return out


def calls(data, sections):
    """File offset of each E8 whose target lies in an executable section -> the target's file offset."""
    def offset_of(address):
        for offset, size, addr in sections:
            if addr <= address < addr + size:
                return offset + address - addr
        return None
    found = {}
    for offset, size, addr in sections:
        code = data[offset:offset + size]
        i = code.find(b"\xe8")
        while 0 <= i and i + 5 <= len(code):
            target = offset_of(addr + i + 5 + struct.unpack_from("<i", code, i + 1)[0])
            if target is not None:
                found[offset + i] = target
            i = code.find(b"\xe8", i + 1)
    return found


def moves_of(commands):
    """The Moves of a command stream, as (source, destination, length)."""
    moves, i = [], 0
    while i < len(commands):
        op = commands[i]
        i += 1
        if op == 0:
            break
        if op == 1:
            i += 48
        elif op == 2:
            moves.append(struct.unpack_from("<QQQ", commands, i))
            i += 24
        elif op == 3:
            i += 17
        elif op == 4:
            i += 8
        elif 0x10 <= op <= 0x2F:
            width = (1, 2, 4, 8)[(op >> 1) & 3]
            length_width = (1, 2)[op & 1]
            i += width
            i += length_width + int.from_bytes(commands[i:i + length_width], "little") + 1
        else:
            raise ValueError("unknown command %02x" % op)
    return moves


def cover(moves, old_size, new_size):
    """(OLD start, NEW start, length) of each piece of NEW copied from OLD, sorted by OLD start."""
    scratch = max(old_size, new_size)
    parked, pieces = {}, []
    for src, dst, length in moves:
        if dst >= scratch:  # parked in the scratch space past the end, read back later
            parked[dst] = src
            continue
        if src >= scratch:
            base = max(k for k in parked if k <= src)
            src = parked[base] + src - base
        pieces.append((dst, src, length))
    pieces.sort()
    stays, at, common = [], 0, min(old_size, new_size)
    for dst, _, length in pieces:
        if dst > at and at < common:
            stays.append((at, at, min(dst, common) - at))
        at = max(at, dst + length)
    if at < common:
        stays.append((at, at, common - at))
    return sorted((src, dst, length) for dst, src, length in pieces + stays if length > 0)


def compressed_size(data):
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20, "lc": 3, "lp": 0, "pb": 0,
                "preset": 9 | lzma.PRESET_EXTREME, "nice_len": 273}]
    return len(lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters))


def make(maker, old, new, patch, commands=None):
    args = [maker, old, new, "--patch-only", "--no-verify", "-f", "-o", patch]
    if commands:
        args += ["--save-commands", commands]
    subprocess.run(args, check=True, capture_output=True)
    return os.path.getsize(patch)


def measure(maker, old_path, new_path, work):
    old = open(old_path, "rb").read()
    new = open(new_path, "rb").read()
    commands_path = os.path.join(work, "p0.commands")
    p0 = make(maker, old_path, new_path, os.path.join(work, "p0"), commands_path)
    moves = moves_of(open(commands_path, "rb").read())
    pieces = cover(moves, len(old), len(new))
    starts = [p[0] for p in pieces]

    def in_new(x):
        i = bisect.bisect_right(starts, x) - 1
        if i >= 0 and pieces[i][0] <= x < pieces[i][0] + pieces[i][2]:
            return pieces[i][1] + x - pieces[i][0]
        return None

    new_sections = executable_sections(new)

    def address_in_new(offset):
        for start, size, addr in new_sections:
            if start <= offset <= start + size:
                return addr + offset - start
        return None

    found = calls(old, executable_sections(old))
    reaimed = bytearray(old)
    changed = 0
    for at, target in found.items():
        call, lands = in_new(at), in_new(target)
        if call is None or lands is None:
            continue
        after, aimed = address_in_new(call + 5), address_in_new(lands)
        if after is None or aimed is None or not -(1 << 31) <= aimed - after < (1 << 31):
            continue
        displacement = struct.pack("<i", aimed - after)
        if reaimed[at + 1:at + 5] != displacement:
            reaimed[at + 1:at + 5] = displacement
            changed += 1
    reaimed_path = os.path.join(work, "old-reaimed")
    open(reaimed_path, "wb").write(reaimed)
    p1 = make(maker, reaimed_path, new_path, os.path.join(work, "p1"))
    side = compressed_size(b"".join(b"\x02" + struct.pack("<QQQ", *m) for m in moves)) if moves else 0
    return len(found), changed, p0, p1, side


def main():
    if len(sys.argv) < 4 or len(sys.argv) % 2:
        sys.exit(__doc__.split("Usage: ")[1])
    maker = sys.argv[1]
    totals = [0, 0, 0]
    print("%-28s %9s %9s %10s %10s %8s %9s %9s" % ("NEW", "calls", "re-aimed", "P0", "P1", "P1/P0", "Moves", "(P1+M)/P0"))
    for old_path, new_path in zip(sys.argv[2::2], sys.argv[3::2]):
        with tempfile.TemporaryDirectory() as work:
            found, changed, p0, p1, side = measure(maker, old_path, new_path, work)
        totals = [totals[0] + p0, totals[1] + p1, totals[2] + side]
        print("%-28s %9d %9d %10d %10d %8.4f %9d %9.4f" % (os.path.basename(new_path)[:28], found, changed, p0, p1,
                                                          p1 / p0, side, (p1 + side) / p0), flush=True)
    p0, p1, side = totals
    print("%-28s %9s %9s %10d %10d %8.4f %9d %9.4f" % ("summed", "", "", p0, p1, p1 / p0, side, (p1 + side) / p0))


if __name__ == "__main__":
    main()
