#!/usr/bin/env bash
# Regenerates every bitmap under assets/images/ from its SVG source:
#   images/src/<type>.svg  -> images/<type>.png      (128x128, transparent)
#   images/app_logo.svg    -> images/app_logo.png    (256x256)
#                          -> images/app_logo.ico    (16, 24, 32, 48, 64, 256)
#   images/src/tray_<state>.svg -> images/tray_<state>.ico (16, 22, 24, 32, 48, 64)
#   images/app_logo.svg    -> images/icons/<size>.png (the launcher icon in the hicolor theme:
#                             16, 24, 32, 48, 64, 128, 256; the SVG itself is the scalable one)
# Needs rsvg-convert (librsvg2-bin), ImageMagick's convert and fonts-dejavu-core, all listed in
# scripts/deps.sh. ImageMagick on Debian 12 has no working SVG reader, so librsvg draws and
# ImageMagick only packs the icon.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
img="$here/images"

for tool in rsvg-convert convert; do
  command -v "$tool" >/dev/null || { echo "make-images.sh: $tool is missing (run scripts/deps.sh)" >&2; exit 1; }
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Profile-type logos.
for type in ipsec ikev2 wireguard openconnect anyconnect openvpn; do
  rsvg-convert --width 128 --height 128 --background-color none \
    -o "$img/$type.png" "$img/src/$type.svg"
done

# Application logo, and the icon: each size drawn from the vector so small ones stay sharp.
rsvg-convert --width 256 --height 256 --background-color none -o "$img/app_logo.png" "$img/app_logo.svg"
sizes=(16 24 32 48 64 256)
frames=()
for s in "${sizes[@]}"; do
  rsvg-convert --width "$s" --height "$s" --background-color none -o "$tmp/$s.png" "$img/app_logo.svg"
  frames+=("$tmp/$s.png")
done
convert "${frames[@]}" "$img/app_logo.ico"

# Tray icons, one per connection state; panels are 16 to 64 pixels high.
for state in off connecting connected; do
  frames=()
  for s in 16 22 24 32 48 64; do
    rsvg-convert --width "$s" --height "$s" --background-color none -o "$tmp/tray-$s.png" "$img/src/tray_$state.svg"
    frames+=("$tmp/tray-$s.png")
  done
  convert "${frames[@]}" "$img/tray_$state.ico"
done

# The launcher icon, each size drawn from the vector.
mkdir -p "$img/icons"
for s in 16 24 32 48 64 128 256; do
  rsvg-convert --width "$s" --height "$s" --background-color none -o "$img/icons/$s.png" "$img/app_logo.svg"
done

# Strip time stamps so rerunning gives the same bytes when nothing changed.
for f in "$img"/*.png "$img"/icons/*.png; do
  convert "$f" -define png:exclude-chunks=date,time -strip "PNG32:$f"
done

echo "make-images.sh: wrote $(cd "$img" && ls *.png *.ico icons/*.png | tr '\n' ' ')"
