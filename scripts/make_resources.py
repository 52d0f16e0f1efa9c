#!/usr/bin/env python3
"""Generates the module's resource files that are not plain text:

  src/ui/win32/resources/kezsfx.ico   icon 100: a box with an arrow, 32x32 and 16x16
  src/ui/win32/resources/kezsfx.bmp   bitmap 101: the side picture of the dialogs

These two are checked in; run this again after changing the pictures.

  make_resources.py --strings-rc OUT

writes the string table as a resource script from the list of texts
(src/os/string_table.inc); the build runs it, the output is not checked in.
"""
import os
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RES = os.path.join(ROOT, "src", "ui", "win32", "resources")


TEXT_LIST = os.path.join(ROOT, "src", "os", "string_table.inc")
TEXT_LINE = re.compile(r'KEZ_TEXT\((\d+), *(\w+), *"((?:[^"\\]|\\.)*)"\)$')


def read_texts(path):
    """The (id, name, text) entries of the list; the text keeps its C escapes."""
    entries, ids, names = [], set(), set()
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.strip()
        if not line.startswith("KEZ_TEXT"):
            continue
        match = TEXT_LINE.match(line)
        if not match:
            sys.exit("%s:%d: not a KEZ_TEXT(id, name, \"text\") line" % (path, number))
        ident, name, text = int(match.group(1)), match.group(2), match.group(3)
        if ident in ids or name in names:
            sys.exit("%s:%d: id %d or name %s used twice" % (path, number, ident, name))
        ids.add(ident)
        names.add(name)
        entries.append((ident, name, text))
    return entries


def strings_rc(out):
    lines = ["// Made by the build from src/os/string_table.inc (scripts/make_resources.py).",
             "STRINGTABLE", "BEGIN"]
    for ident, _, text in read_texts(TEXT_LIST):
        # The resource compiler writes a quote inside a string as two.
        lines.append('  %d, "%s"' % (ident, text.replace('\\"', '""')))
    lines.append("END")
    content = "\n".join(lines) + "\n"
    # Rewritten only when it changes, so that the resources are not rebuilt.
    if os.path.exists(out) and open(out, encoding="ascii").read() == content:
        return
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write(content)


def box_pixel(x, y, size):
    """Colour (r, g, b, a) of the icon at pixel (x, y); y grows downwards."""
    s = size / 32.0
    # An open brown box in the lower half, a blue arrow pointing into it.
    bx0, bx1, by0, by1 = 5 * s, 27 * s, 15 * s, 29 * s
    if bx0 <= x < bx1 and by0 <= y < by1:
        edge = x < bx0 + 1.5 * s or x >= bx1 - 1.5 * s or y >= by1 - 1.5 * s or y < by0 + 1.5 * s
        return (110, 70, 30, 255) if edge else (205, 150, 85, 255)
    ax0, ax1 = 13 * s, 19 * s
    if ax0 <= x < ax1 and 2 * s <= y < 10 * s:
        return (30, 90, 200, 255)
    if 10 * s <= y < 16 * s:
        half = (16 * s - y) * 1.2
        if 16 * s - half <= x < 16 * s + half:
            return (30, 90, 200, 255)
    return (0, 0, 0, 0)


def icon_image(size):
    rows = []
    for y in range(size - 1, -1, -1):  # bottom-up
        row = b""
        for x in range(size):
            r, g, b, a = box_pixel(x + 0.5, y + 0.5, size)
            row += bytes((b, g, r, a))
        rows.append(row)
    xor = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    and_mask = bytes(mask_row * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    return header + xor + and_mask


def icon():
    images = [icon_image(32), icon_image(16)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip((32, 16), images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(os.path.join(RES, "kezsfx.ico"), "wb") as f:
        f.write(out)


def bitmap():
    # The side picture: 122 x 372 pixels (61 x 186 dialog units at the usual
    # scale), a blue gradient with the box of the icon near the top. Stored
    # with a palette and run-length coding to keep the module small.
    width, height = 122, 372
    palette = []
    for i in range(64):
        t = i / 63.0
        palette.append((int(20 + 40 * t), int(60 + 80 * t), int(140 + 100 * t)))
    icon_colours = [(110, 70, 30), (205, 150, 85), (30, 90, 200)]
    palette += icon_colours

    def index_at(x, y):
        ix, iy = (x - 29) / 2.0, (y - 30) / 2.0
        if 0 <= ix < 32 and 0 <= iy < 32:
            r, g, b, a = box_pixel(ix, iy, 32)
            if a:
                return 64 + icon_colours.index((r, g, b))
        return min(63, int(y * 64 / height))

    data = b""
    for y in range(height - 1, -1, -1):
        row = [index_at(x, y) for x in range(width)]
        x = 0
        while x < width:
            run = 1
            while x + run < width and run < 255 and row[x + run] == row[x]:
                run += 1
            data += bytes((run, row[x]))
            x += run
        data += bytes((0, 0))  # end of line
    data += bytes((0, 1))  # end of bitmap
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(data), 2835, 2835, len(palette), 0)
    offset = 14 + len(info) + len(colours)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    with open(os.path.join(RES, "kezsfx.bmp"), "wb") as f:
        f.write(file_header + info + colours + data)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--strings-rc":
        strings_rc(sys.argv[2])
        sys.exit(0)
    icon()
    bitmap()
