#!/usr/bin/env python3
"""Draws the 32 x 32 tray icon (a light microphone on a rounded teal square) and writes it as
the C++ byte array in tray_icon_png.cpp. Run from this folder after changing the drawing."""

import struct
import zlib

SIZE = 32
SUB = 4  # samples per pixel side, for soft edges


def inside_rounded_square(x, y):
    r = 7.0
    lo, hi = 1.0, SIZE - 1.0
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def inside_capsule(x, y, cx, top, bottom, radius):
    cy = min(max(y, top), bottom)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def inside_microphone(x, y):
    if inside_capsule(x, y, 16.0, 9.5, 15.5, 3.6):
        return True
    # The cradle: a thick lower half-ring around the head.
    d = ((x - 16.0) ** 2 + (y - 15.5) ** 2) ** 0.5
    if y >= 15.5 and 5.6 <= d <= 7.2:
        return True
    if 15.2 <= x <= 16.8 and 22.0 <= y <= 25.5:
        return True
    if 12.0 <= x <= 20.0 and 24.8 <= y <= 26.2:
        return True
    return False


def pixel(px, py):
    back = fore = 0
    for sy in range(SUB):
        for sx in range(SUB):
            x = px + (sx + 0.5) / SUB
            y = py + (sy + 0.5) / SUB
            if inside_rounded_square(x, y):
                back += 1
                if inside_microphone(x, y):
                    fore += 1
    n = SUB * SUB
    if back == 0:
        return (0, 0, 0, 0)
    t = fore / back
    bg = (17, 94, 89)
    fg = (240, 253, 250)
    rgb = tuple(round(b + (f - b) * t) for b, f in zip(bg, fg))
    return rgb + (round(255 * back / n),)


def png_bytes():
    rows = b""
    for y in range(SIZE):
        rows += b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(SIZE))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) +
            chunk(b"IEND", b""))


def main():
    data = png_bytes()
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    body = "\n".join(lines)
    with open("tray_icon_png.cpp", "w") as out:
        out.write(
            "// Written by tools/draw_tray_icon.py; change the drawing there and run it again.\n\n"
            '#include "desktop/shell/tray/tray_icon.h"\n\n'
            "#include <array>\n\n"
            "namespace hesk::shell {\n"
            "namespace {\n\n"
            f"constexpr std::array<std::uint8_t, {len(data)}> kPng{{\n{body}\n}};\n\n"
            "}  // namespace\n\n"
            "std::span<const std::uint8_t> tray_icon_png() { return kPng; }\n\n"
            "}  // namespace hesk::shell\n")


if __name__ == "__main__":
    main()
