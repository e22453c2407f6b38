#!/usr/bin/env python3
"""Draws the front end's own logos and guide pictures as plain PNG files.

The pictures are simple shapes (no third-party artwork); run once after a change
and commit the output under src/assets/.
"""
import math
import struct
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "src" / "assets"


class Canvas:
    def __init__(self, width, height, fill=(255, 255, 255, 0)):
        self.w, self.h = width, height
        self.px = [list(fill) for _ in range(width * height)]

    def put(self, x, y, rgba):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = list(rgba)

    def rect(self, x0, y0, x1, y1, rgba, radius=0):
        for y in range(max(0, int(y0)), min(self.h, int(y1))):
            for x in range(max(0, int(x0)), min(self.w, int(x1))):
                if radius:
                    cx = min(max(x, x0 + radius), x1 - radius - 1)
                    cy = min(max(y, y0 + radius), y1 - radius - 1)
                    if (x - cx) ** 2 + (y - cy) ** 2 > radius ** 2:
                        continue
                self.put(x, y, rgba)

    def circle(self, cx, cy, r, rgba, ring=0):
        for y in range(int(cy - r), int(cy + r) + 1):
            for x in range(int(cx - r), int(cx + r) + 1):
                d = math.hypot(x - cx, y - cy)
                if d <= r and (not ring or d >= r - ring):
                    self.put(x, y, rgba)

    def line(self, x0, y0, x1, y1, rgba, width=1):
        steps = int(max(abs(x1 - x0), abs(y1 - y0))) + 1
        for i in range(steps + 1):
            t = i / steps
            self.circle(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, width / 2, rgba)

    def save(self, name):
        raw = b"".join(
            b"\x00" + bytes(c for p in self.px[y * self.w:(y + 1) * self.w] for c in p) for y in range(self.h)
        )

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
        (OUT / name).write_bytes(png)


def logos():
    c = Canvas(128, 128)
    c.rect(8, 8, 120, 120, (255, 36, 66, 255), radius=28)
    for i, x in enumerate((34, 54, 74, 94)):
        c.rect(x - 6, 50, x + 6, 78, (255, 255, 255, 255), radius=4)
    c.save("logo-xhs.png")

    c = Canvas(128, 128)
    c.rect(8, 8, 120, 120, (10, 10, 10, 255), radius=28)
    c.circle(54, 80, 16, (37, 244, 238, 255), ring=7)
    c.rect(64, 30, 72, 82, (254, 44, 85, 255))
    c.line(70, 32, 92, 46, (255, 255, 255, 255), width=8)
    c.save("logo-tiktok.png")

    c = Canvas(128, 128)
    c.rect(8, 8, 120, 120, (214, 41, 118, 255), radius=30)
    c.rect(30, 30, 98, 98, (255, 255, 255, 255), radius=20)
    c.rect(37, 37, 91, 91, (214, 41, 118, 255), radius=15)
    c.circle(64, 64, 15, (255, 255, 255, 255), ring=6)
    c.circle(82, 46, 4, (255, 255, 255, 255))
    c.save("logo-instagram.png")

    c = Canvas(128, 128)
    c.rect(8, 8, 120, 120, (0, 0, 0, 255), radius=24)
    c.line(36, 34, 92, 94, (255, 255, 255, 255), width=10)
    c.line(92, 34, 36, 94, (255, 255, 255, 255), width=6)
    c.save("logo-x.png")

    c = Canvas(128, 128)
    c.rect(8, 8, 120, 120, (51, 112, 255, 255), radius=28)
    c.line(34, 80, 94, 50, (255, 255, 255, 255), width=12)
    c.line(40, 44, 62, 68, (255, 255, 255, 255), width=10)
    c.save("logo-feishu.png")


def guides():
    # A settings page with a ticked box beside a line of text.
    c = Canvas(1410, 516, (255, 255, 255, 255))
    c.rect(0, 0, 1410, 64, (244, 244, 244, 255))
    c.rect(40, 22, 420, 42, (212, 212, 212, 255), radius=10)
    for i, y in enumerate((130, 190)):
        c.rect(120, y, 820 - i * 200, y + 18, (229, 229, 229, 255), radius=9)
    c.rect(80, 270, 1330, 400, (250, 250, 249, 255), radius=14)
    c.rect(120, 312, 166, 358, (10, 10, 10, 255), radius=8)
    c.line(130, 336, 141, 348, (255, 255, 255, 255), width=6)
    c.line(141, 348, 157, 322, (255, 255, 255, 255), width=6)
    c.rect(200, 322, 980, 346, (115, 115, 115, 255), radius=12)
    c.save("guide-remote-debugging.png")

    # A permission prompt with its Allow button.
    c = Canvas(916, 502, (255, 255, 255, 255))
    c.rect(0, 0, 916, 502, (244, 244, 244, 255))
    c.rect(120, 60, 796, 442, (255, 255, 255, 255), radius=18)
    c.rect(170, 110, 600, 136, (64, 64, 64, 255), radius=12)
    for i, y in enumerate((176, 214, 252)):
        c.rect(170, y, 740 - i * 90, y + 16, (212, 212, 212, 255), radius=8)
    c.rect(430, 350, 580, 402, (255, 255, 255, 255), radius=10)
    c.rect(432, 352, 578, 400, (229, 229, 229, 255), radius=9)
    c.rect(600, 350, 750, 402, (10, 10, 10, 255), radius=10)
    c.rect(640, 370, 710, 382, (255, 255, 255, 255), radius=6)
    c.save("guide-allow-prompt.png")


if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    logos()
    guides()
