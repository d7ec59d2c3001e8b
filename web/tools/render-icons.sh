#!/usr/bin/env bash
# Renders the page's PNG icons from src/icon.svg with rsvg-convert
# (Debian's librsvg2-bin). Run by hand after changing the icon; the
# pictures are kept in the repository so that the build needs no renderer.
# The maskable and home-screen pictures fill their square (no rounded
# corners): the system lays its own shape over them, and the ring already
# lies inside the maskable safe zone.
set -euo pipefail
src="$(cd "$(dirname "$0")/../src" && pwd)"
square=$(sed 's/ rx="112"//' "$src/icon.svg")
rsvg-convert -w 192 -h 192 "$src/icon.svg" -o "$src/icon-192.png"
rsvg-convert -w 512 -h 512 "$src/icon.svg" -o "$src/icon-512.png"
rsvg-convert -w 512 -h 512 -o "$src/icon-maskable-512.png" <<<"$square"
rsvg-convert -w 180 -h 180 -o "$src/apple-touch-icon.png" <<<"$square"
