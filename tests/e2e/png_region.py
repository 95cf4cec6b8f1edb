"""Writes the pixels of one rectangle of a PNG as raw RGBA rows (4 bytes a
pixel, no padding), for a reader that takes plain pixel data.
Usage: /usr/bin/python3 png_region.py INPUT.png X Y WIDTH HEIGHT OUTPUT.rgba
"""
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402


def main():
    source, output = sys.argv[1], sys.argv[6]
    x, y, width, height = (int(value) for value in sys.argv[2:6])
    image = GdkPixbuf.Pixbuf.new_from_file(source)
    if x < 0 or y < 0 or width <= 0 or height <= 0 or x + width > image.get_width() or y + height > image.get_height():
        raise SystemExit(f"the rectangle {x},{y} {width}x{height} is outside the {image.get_width()}x{image.get_height()} image")
    region = image.new_subpixbuf(x, y, width, height).add_alpha(False, 0, 0, 0)
    pixels = region.get_pixels()
    stride = region.get_rowstride()
    with open(output, "wb") as out:
        for row in range(height):
            out.write(pixels[row * stride:row * stride + width * 4])


if __name__ == "__main__":
    main()
