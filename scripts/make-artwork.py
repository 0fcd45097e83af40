#!/usr/bin/python3
"""Draws the program's artwork into resources/: icon.ico, splash.png and the hicolor icons.

Needs Debian's python3-pil. The generated files are committed; run this again after changing
it:  scripts/make-artwork.py [output-dir]
"""
import math
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFilter

# The dark theme's colours.
BACKGROUND = (30, 30, 30)        # #1e1e1e
PANEL = (45, 45, 45)             # #2d2d2d
TAB = (60, 60, 60)               # #3c3c3c
EDGE = (85, 85, 85)              # #555
GREEN = (76, 175, 80)            # #4CAF50
GREEN_DARK = (56, 142, 60)       # #388e3c
TEXT = (224, 224, 224)           # #e0e0e0

ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
ICO_SIZES = [16, 24, 32, 48, 64, 128, 256]
WORK = 1024  # icons are drawn large and scaled down, which smooths every edge


def pulse_points(x0, x1, y, amplitude, width):
    """A flat wire with one heartbeat-like pulse in its middle."""
    points = []
    steps = 200
    for i in range(steps + 1):
        x = x0 + (x1 - x0) * i / steps
        t = (x - (x0 + x1) / 2) / width
        dy = 0.0
        if abs(t) < 1:
            # One full wave, damped at both ends so the wire stays straight outside it.
            dy = -math.sin(t * 2 * math.pi) * (1 - t * t) ** 2 * amplitude
        points.append((x, y + dy))
    return points


def draw_icon(size):
    s = WORK
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    margin = s * 0.04
    d.rounded_rectangle([margin, margin, s - margin, s - margin], radius=s * 0.2, fill=PANEL,
                        outline=EDGE, width=int(s * 0.02))
    # The dusk: a green crescent low over the wire.
    cx, cy, r = s * 0.5, s * 0.36, s * 0.22
    moon = Image.new("L", (s, s), 0)
    md = ImageDraw.Draw(moon)
    md.ellipse([cx - r, cy - r, cx + r, cy + r], fill=255)
    md.ellipse([cx - r * 0.62, cy - r * 1.12, cx + r * 1.22, cy + r * 0.62], fill=0)
    img.paste(GREEN, (0, 0), moon)
    # The wire and its pulse, thick enough to survive 16 px.
    wire = pulse_points(s * 0.14, s * 0.86, s * 0.72, s * 0.1, s * 0.26)
    stroke(d, wire, TEXT, s * 0.055)
    for x in (s * 0.14, s * 0.86):
        d.ellipse([x - s * 0.05, s * 0.72 - s * 0.05, x + s * 0.05, s * 0.72 + s * 0.05], fill=GREEN)
    return img.resize((size, size), Image.LANCZOS)


def stroke(draw, points, fill, width):
    """A thick polyline as a row of discs: PIL's wide-line joints leave notches on curves."""
    r = width / 2
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        n = max(1, int(math.hypot(x1 - x0, y1 - y0) / (r * 0.25)))
        for k in range(n + 1):
            x, y = x0 + (x1 - x0) * k / n, y0 + (y1 - y0) * k / n
            draw.ellipse([x - r, y - r, x + r, y + r], fill=fill)


def vertical_gradient(width, height, top, bottom):
    img = Image.new("RGB", (width, height))
    d = ImageDraw.Draw(img)
    for y in range(height):
        f = y / (height - 1)
        d.line([(0, y), (width, y)], fill=tuple(round(a + (b - a) * f) for a, b in zip(top, bottom)))
    return img


def draw_splash():
    # The program writes the title into y 40..100 and the maker into the last 80..30 px, and
    # its messages along the bottom edge: those bands stay plain and dark for white text.
    w, h = 800, 600
    img = vertical_gradient(w, h, (36, 36, 36), (20, 20, 20))
    d = ImageDraw.Draw(img)
    d.line([(250, 112), (550, 112)], fill=GREEN_DARK, width=2)

    # Two ends of a call joined by one wire, with a soft glow under the pulse.
    wire_y = 330
    wire = pulse_points(190, 610, wire_y, 70, 150)
    glow = Image.new("RGB", (w, h), (0, 0, 0))
    ImageDraw.Draw(glow).line(wire, fill=GREEN, width=18, joint="curve")
    glow = glow.filter(ImageFilter.GaussianBlur(14))
    img = Image.blend(img, Image.composite(glow, img, glow.convert("L").point(lambda v: min(255, v * 2))), 0.55)
    d = ImageDraw.Draw(img)
    stroke(d, wire, GREEN, 5)
    for cx in (150, 650):
        d.ellipse([cx - 44, wire_y - 44, cx + 44, wire_y + 44], fill=PANEL, outline=GREEN, width=4)
        # A head and shoulders: someone at each end.
        d.ellipse([cx - 12, wire_y - 26, cx + 12, wire_y - 2], fill=TEXT)
        d.chord([cx - 24, wire_y + 4, cx + 24, wire_y + 44], 180, 360, fill=TEXT)

    # Dusk above the wire: a thin crescent and a few faint points of light.
    moon = Image.new("L", (w, h), 0)
    md = ImageDraw.Draw(moon)
    md.ellipse([372, 150, 428, 206], fill=255)
    md.ellipse([384, 142, 440, 198], fill=0)
    img.paste(GREEN, (0, 0), moon)
    d = ImageDraw.Draw(img)
    for x, y in [(120, 170), (230, 210), (560, 160), (680, 220), (300, 150), (470, 230), (90, 260), (720, 150)]:
        d.ellipse([x - 1.5, y - 1.5, x + 1.5, y + 1.5], fill=(110, 110, 110))
    d.line([(60, 450), (740, 450)], fill=TAB, width=1)
    return img


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "resources"
    out.mkdir(parents=True, exist_ok=True)
    icons = {size: draw_icon(size) for size in ICON_SIZES}
    for size, img in icons.items():
        folder = out / "hicolor" / f"{size}x{size}"
        folder.mkdir(parents=True, exist_ok=True)
        img.save(folder / "gloamwire.png", optimize=True)
    icons[256].save(out / "icon.ico", sizes=[(n, n) for n in ICO_SIZES],
                    append_images=[icons[n] for n in ICO_SIZES if n != 256])
    draw_splash().save(out / "splash.png", optimize=True)


if __name__ == "__main__":
    main()
