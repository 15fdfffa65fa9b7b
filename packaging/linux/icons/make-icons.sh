#!/usr/bin/env bash
# Makes every icon of the program from its one drawing, ai.quorval.desktop.svg: the package's sizes
# for the desktop's icon theme, the window and tray icons compiled into the program
# (quorval-desktop/src/config/brand_icons.inc) and the page's logo (ui/src/assets/quorval-mark.svg).
# Run it after changing the drawing and commit what it writes.
# Needs gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin with librsvg2-common) and ImageMagick's convert.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
svg=$here/ai.quorval.desktop.svg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in 16 24 32 48 64 128 256; do
  gdk-pixbuf-thumbnailer -s "$size" "$svg" "$work/$size.png"
  # The thumbnailer keeps the drawing's aspect; ours is square, so each is size x size.
  [[ $(convert "$work/$size.png" -format '%wx%h' info:) == "${size}x${size}" ]] || { echo "bad size $size" >&2; exit 1; }
  # Stripped of dates and names, so the same drawing makes the same bytes.
  convert "$work/$size.png" -strip -define png:color-type=6 -define png:bit-depth=8 "$here/ai.quorval.desktop-$size.png"
done
convert "$here/ai.quorval.desktop-32.png" -depth 8 "rgba:$work/32.rgba"
cp "$svg" "$root/quorval-desktop/ui/src/assets/quorval-mark.svg"

python3 - "$here" "$work/32.rgba" "$root/quorval-desktop/src/config/brand_icons.inc" <<'PY'
import sys
icons, rgba, out = sys.argv[1:]
def array(name, data):
    rows = [", ".join(f"0x{b:02x}" for b in data[i:i + 16]) for i in range(0, len(data), 16)]
    return f"inline constexpr std::uint8_t {name}[{len(data)}] = {{\n    " + ",\n    ".join(rows) + ",\n};\n"
parts = ["// Made by packaging/linux/icons/make-icons.sh from ai.quorval.desktop.svg; do not edit.\n"]
parts.append(array("kIcon32Rgba", open(rgba, "rb").read()))
for size in (16, 24, 32, 48, 64, 128, 256):
    parts.append(array(f"kIcon{size}Png", open(f"{icons}/ai.quorval.desktop-{size}.png", "rb").read()))
open(out, "w").write("// clang-format off\n" + "\n".join(parts) + "// clang-format on\n")
PY
echo "icons written"
