#!/usr/bin/env bash
# Redraws every icon file of this folder with ImageMagick. The PNGs, the .ico,
# the .icns and the raw window icon are committed; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ink='#1f2430'
# The fingerprint: open ridges around one centre (angle ranges in degrees,
# 0 = right, clockwise), drawn as polylines at 512 px and scaled down.
ridge_path() { # $1 = radius, $2 = from, $3 = to
  # Separate round-capped segments: this ImageMagick strokes open polylines wrongly.
  python3 -c 'import math,sys
r,a,b=map(float,sys.argv[1:])
pts=[(256+r*math.cos(math.radians(a+(b-a)*i/40)),290+1.18*r*math.sin(math.radians(a+(b-a)*i/40))) for i in range(41)]
print(" ".join("line %.1f,%.1f %.1f,%.1f"%(p+q) for p,q in zip(pts,pts[1:])))' "$@"
}
ridge_table=(
  "34 150 400" "78 185 355" "78 20 95" "122 195 345" "122 5 60" "166 205 335" "210 215 325"
)
ridges=()
for r in "${ridge_table[@]}"; do ridges+=("$(ridge_path $r)"); done
draw_mark() { # $1 = stroke width, $2 = output, $3 = background
  local args=()
  for r in "${ridges[@]}"; do args+=(-draw "fill none stroke-linecap round $r"); done
  convert -size 512x512 "xc:$3" -fill none -stroke "$ink" -strokewidth "$1" \
    -draw "stroke-linecap round" "${args[@]}" "$2"
}

# Application icon: the mark on a white tile with a dark outline.
draw_mark 24 "$tmp/mark.png" none
convert -size 512x512 xc:none -fill white -stroke "$ink" -strokewidth 22 \
  -draw "roundrectangle 20,20 491,491 110,110" "$tmp/tile.png"
convert "$tmp/tile.png" \( "$tmp/mark.png" -resize 78% \) -gravity center -composite "$tmp/app.png"

png() { convert "$tmp/app.png" -resize "$1" -depth 8 -strip -define png:exclude-chunks=date,time "$2"; }
png 32x32 32x32.png
png 128x128 128x128.png
png 256x256 128x128@2x.png
convert "$tmp/app.png" -strip \( -clone 0 -resize 16x16 \) \( -clone 0 -resize 32x32 \) \
  \( -clone 0 -resize 48x48 \) \( -clone 0 -resize 256x256 \) -delete 0 -depth 8 icon.ico
# Raw 32x32 RGBA, rows top to bottom: the shell's default window icon.
convert 32x32.png -depth 8 rgba:window-32x32.rgba

# .icns: the container of 128 and 256 px PNG entries ('ic07', 'ic08').
python3 - "$tmp" <<'PY'
import struct, subprocess, sys
tmp = sys.argv[1]
entries = b""
for kind, size in ((b"ic07", 128), (b"ic08", 256)):
    path = f"{tmp}/icns-{size}.png"
    subprocess.run(["convert", f"{tmp}/app.png", "-resize", f"{size}x{size}", "-depth", "8", "-strip", path], check=True)
    data = open(path, "rb").read()
    entries += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY

# Menu-bar icon. Panels recolour fills only, so the ridges are written as
# filled outlines (28 px wide at 512), then drawn twice:
# - tray-symbolic.svg: the symbolic image that tray hosts recolour to the
#   panel's text colour. Its own colour, a grey of relative luminance 0.18,
#   contrasts 4.5:1 with black and with white alike, for hosts that show it
#   as drawn. KDE recolours through the ColorScheme-Text class, GTK and GNOME
#   Shell through the "-symbolic" file name.
# - tray-44x44.png: the fallback image (44x44, 22 pt at 2x), the glyph in black
#   inside a white halo, so that it stands out from dark and light panels.
python3 - "$tmp/tray-paths.txt" "${ridge_table[@]}" <<'PY'
import math, sys

half = 14  # half the ridge width
out, table = sys.argv[1], [tuple(map(float, r.split())) for r in sys.argv[2:]]

def outline(r, a, b, steps=32, cap_steps=8):
    """A ridge's stroke with round caps as one closed polygon."""
    centre, normal, tangent = [], [], []
    for i in range(steps + 1):
        t = math.radians(a + (b - a) * i / steps)
        centre.append((256 + r * math.cos(t), 290 + 1.18 * r * math.sin(t)))
        dx, dy = -r * math.sin(t), 1.18 * r * math.cos(t)
        length = math.hypot(dx, dy)
        tangent.append((dx / length, dy / length))
        normal.append((-dy / length, dx / length))

    def at(p, n, s):
        return (p[0] + s * n[0], p[1] + s * n[1])

    def cap(p, n, t, sign):
        return [(p[0] + half * sign * (math.cos(f) * n[0] + math.sin(f) * t[0]),
                 p[1] + half * sign * (math.cos(f) * n[1] + math.sin(f) * t[1]))
                for f in (math.pi * k / cap_steps for k in range(1, cap_steps))]

    left = [at(p, n, half) for p, n in zip(centre, normal)]
    right = [at(p, n, -half) for p, n in zip(centre, normal)]
    return (left + cap(centre[-1], normal[-1], tangent[-1], 1) + right[::-1]
            + cap(centre[0], normal[0], tangent[0], -1))

polygons = [outline(*r) for r in table]
paths = ["M" + " L".join("%.1f,%.1f" % p for p in poly) + "Z" for poly in polygons]
with open(out, "w") as f:
    f.write("\n".join(paths) + "\n")

xs = [x for poly in polygons for x, _ in poly]
ys = [y for poly in polygons for _, y in poly]
side = max(max(xs) - min(xs), max(ys) - min(ys)) + 8
x0 = (min(xs) + max(xs) - side) / 2
y0 = (min(ys) + max(ys) - side) / 2
with open("tray-symbolic.svg", "w") as f:
    f.write('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="%.1f %.1f %.1f %.1f">\n'
            % (x0, y0, side, side))
    f.write('<style id="current-color-scheme">.ColorScheme-Text{color:#767676}</style>\n')
    f.write('<path class="ColorScheme-Text" fill="currentColor" d="%s"/>\n</svg>\n' % "".join(paths))
PY
tray_args=()
while read -r p; do tray_args+=(-draw "fill white stroke white stroke-width 32 stroke-linejoin round path '$p'"); done <"$tmp/tray-paths.txt"
while read -r p; do tray_args+=(-draw "fill black stroke none path '$p'"); done <"$tmp/tray-paths.txt"
convert -size 512x512 xc:none "${tray_args[@]}" -trim +repage -resize 42x42 -gravity center -background none \
  -extent 44x44 -strip -define png:exclude-chunks=date,time PNG32:tray-44x44.png
