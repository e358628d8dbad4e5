#!/usr/bin/env python3
# Finds where to point in a window that X cannot tell apart inside (Qt
# draws its tables and buttons itself), from a picture of the window:
#
#   DISPLAY=:N x-window-look.py selected WINDOW-ID FROM TO
#       "X Y" (window coordinates) in the first column of the selected row, whose
#       highlight spans most of the columns FROM..TO (fractions of the
#       window's width); exits 1 when no row is highlighted there.
#   DISPLAY=:N x-window-look.py row WINDOW-ID FROM TO Y
#       whether the table between FROM and TO shows a row at line Y: exits 0
#       when the left half of that stretch holds anything but the table's
#       white face a few lines around Y (a row's icon and name), else 1.
# Exits 2 when the window could not be pictured (it went, or is not shown).
#   DISPLAY=:N x-window-look.py buttons WINDOW-ID AT
#       "TOP BOTTOM" of each button (18-60 rows high) that a vertical line
#       through column AT (a fraction of the width; best clear of the
#       buttons' texts) crosses, top first.
import subprocess
import sys

USAGE = "usage: x-window-look.py selected WINDOW-ID FROM TO | row WINDOW-ID FROM TO Y | " \
    "buttons WINDOW-ID AT\n"


def picture(window):
    try:
        ppm = subprocess.run(["import", "-window", window, "ppm:-"], check=True,
                             capture_output=True, timeout=60).stdout
    except subprocess.CalledProcessError as e:
        sys.stderr.write("x-window-look: no picture of %s: %s" % (window, e.stderr.decode(errors="replace")))
        sys.exit(2)
    except subprocess.TimeoutExpired:
        sys.stderr.write("x-window-look: no picture of %s within 60 s\n" % window)
        sys.exit(2)
    # P6 header: magic, width, height, maximum, each after white space.
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        start = at
        while not ppm[at:at + 1].isspace():
            at += 1
        fields.append(ppm[start:at])
    if fields[0] != b"P6" or fields[3] not in (b"255", b"65535"):
        sys.stderr.write("x-window-look: unexpected picture format %r\n" % fields)
        sys.exit(2)
    width, height = int(fields[1]), int(fields[2])
    pixels = ppm[at + 1:]
    if fields[3] == b"65535":  # two bytes a sample, the high one first
        pixels = pixels[0::2]
    if len(pixels) < width * height * 3:
        sys.stderr.write("x-window-look: short picture\n")
        sys.exit(2)
    return width, height, pixels


def highlighted(rgb):
    # The selection's colour: a strong blue (what Qt's styles paint a
    # selected row with), far from the greys and black text around it.
    r, g, b = rgb
    return b >= 140 and b - r >= 80 and b - g >= 20


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(USAGE)
        sys.exit(2)
    mode, window = sys.argv[1], sys.argv[2]
    width, height, pixels = picture(window)

    def at(x, y):
        i = (y * width + x) * 3
        return pixels[i], pixels[i + 1], pixels[i + 2]

    if mode == "selected" and len(sys.argv) == 5:
        x0 = int(width * float(sys.argv[3]))
        x1 = int(width * float(sys.argv[4]))
        rows = [y for y in range(height)
                if sum(highlighted(at(x, y)) for x in range(x0, x1, 2)) * 2 >
                (x1 - x0) * 0.6]
        if not rows:
            sys.stderr.write("x-window-look: no selected row\n")
            sys.exit(1)
        # The first run of highlighted lines.
        top = bottom = rows[0]
        for y in rows[1:]:
            if y != bottom + 1:
                break
            bottom = y
        # Near the row's left end: in the first (name) column.
        print(x0 + 20, (top + bottom) // 2)
    elif mode == "row" and len(sys.argv) == 6:
        x0 = int(width * float(sys.argv[3])) + 4
        x1 = int(width * (float(sys.argv[3]) + float(sys.argv[4])) / 2)
        y = int(sys.argv[5])
        marked = any(at(x, line) != (255, 255, 255)
                     for line in range(max(0, y - 4), min(height, y + 5))
                     for x in range(x0, x1))
        sys.exit(0 if marked else 1)
    elif mode == "buttons" and len(sys.argv) == 4:
        # A button's frame is a mid grey line above and below a face that
        # is nearly the background; a line edit's frame is the same grey,
        # round a white field.
        x = int(width * float(sys.argv[3]))
        frames = [y for y in range(height)
                  if max(abs(c - 171) for c in at(x, y)) <= 10]
        for top, bottom in zip(frames, frames[1:]):
            white = sum(at(x, y) == (255, 255, 255) for y in range(top + 1, bottom))
            if 18 <= bottom - top <= 60 and white * 2 < bottom - top:
                print(top, bottom)
    else:
        sys.stderr.write(USAGE)
        sys.exit(2)


if __name__ == "__main__":
    main()
