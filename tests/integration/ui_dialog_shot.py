#!/usr/bin/env python3
"""Writes a rectangle of an X window dump (xwd, 32 bits per pixel) as a PNG.

usage: ui_dialog_shot.py DUMP.xwd OUT.png X Y WIDTH HEIGHT
"""
import struct
import sys
import zlib


def main():
    dump, out = sys.argv[1], sys.argv[2]
    x, y, width, height = (int(v) for v in sys.argv[3:7])
    data = open(dump, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, byte_order, bits_per_pixel = fields[0], fields[7], fields[11]
    bytes_per_line, red, green, blue, ncolors = fields[12], fields[14], fields[15], fields[16], fields[19]
    if bits_per_pixel != 32:
        sys.exit("only 32 bits per pixel dumps are read")
    pixels = header_size + 12 * ncolors
    order = "<" if byte_order == 0 else ">"

    def channel(value, mask):
        shift = (mask & -mask).bit_length() - 1
        return (value & mask) >> shift

    rows = bytearray()
    for row in range(y, y + height):
        rows.append(0)  # no filter
        start = pixels + row * bytes_per_line + 4 * x
        for (value,) in struct.iter_unpack(order + "I", data[start:start + 4 * width]):
            rows += bytes((channel(value, red), channel(value, green), channel(value, blue)))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    open(out, "wb").write(png)


if __name__ == "__main__":
    main()
