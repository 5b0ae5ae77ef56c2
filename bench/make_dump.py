#!/usr/bin/env python3
"""Writes a whole-flash dump of SIZE bytes whose factory partition covers everything past
0x10000: nvs, phy_init (the RF data) and factory, with the table's MD5 checksum entry.

    bench/make_dump.py SIZE OUT      SIZE in bytes, or with K, M or G (at least 128K)
"""
import hashlib
import os
import struct
import sys


def entry(label, ptype, subtype, offset, size):
    return struct.pack("<HBBII16sI", 0x50AA, ptype, subtype, offset, size, label.encode(), 0)


def table(size):
    entries = (entry("nvs", 1, 2, 0x9000, 0x6000)
               + entry("phy_init", 1, 1, 0xF000, 0x1000)
               + entry("factory", 0, 0, 0x10000, size - 0x10000))
    checksum = b"\xeb\xeb" + b"\xff" * 14 + hashlib.md5(entries).digest()
    return (entries + checksum).ljust(0xC00, b"\xff")


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1:].upper()]
    return int(text, 0)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    size = parse_size(sys.argv[1])
    if size < 0x20000 or size % 0x1000:
        sys.exit("make_dump.py: SIZE must be a multiple of 4 KiB, at least 128 KiB")
    head = bytearray(os.urandom(0x10000))
    head[0x8000:0x8C00] = table(size)
    chunk = 1 << 20
    with open(sys.argv[2], "wb") as out:
        out.write(head)
        left = size - len(head)
        while left > 0:
            n = min(left, chunk)
            out.write(os.urandom(n))
            left -= n


if __name__ == "__main__":
    main()
