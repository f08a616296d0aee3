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
ridges=(
  "$(ridge_path 34 150 400)"
  "$(ridge_path 78 185 355)"
  "$(ridge_path 78 20 95)"
  "$(ridge_path 122 195 345)"
  "$(ridge_path 122 5 60)"
  "$(ridge_path 166 205 335)"
  "$(ridge_path 210 215 325)"
)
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

# Menu-bar icon: the bare mark, dark on transparent, 44x44 (22 pt at 2x).
draw_mark 34 "$tmp/tray.png" none
convert "$tmp/tray.png" -trim +repage -resize 40x40 -gravity center -background none \
  -extent 44x44 -strip -define png:exclude-chunks=date,time PNG32:tray-44x44.png
