#!/usr/bin/env bash
# Writes the picture-file fuzzer's seed corpus: tiny pictures in the forms the loader reads, made
# here with ImageMagick, plus a truncated and a corrupted one. Run from the repository root.
set -euo pipefail
out=fuzz/corpus/picture_file
mkdir -p "$out"
src=$(mktemp --suffix=.png)
trap 'rm -f "$src"' EXIT
convert -size 9x6 gradient:'#203040-#e0c080' "$src"
convert "$src" -type TrueColor "BMP3:$out/rgb24.bmp"
convert "$src" -colors 16 -type Palette "BMP3:$out/palette8.bmp"
convert "$src" -colors 16 -type Palette -compress RLE "BMP3:$out/rle8.bmp"
convert "$src" -monochrome "BMP3:$out/mono1.bmp"
convert "$src" -alpha set -channel A -evaluate set 50% "BMP:$out/argb32.bmp"
convert "$src" -quality 80 "JPEG:$out/baseline.jpg"
convert "$src" -quality 80 -interlace Plane "JPEG:$out/progressive.jpg"
convert "$src" -colorspace Gray -quality 80 "JPEG:$out/grey.jpg"
convert "$src" "PNG:$out/picture.png"
head -c 200 "$out/baseline.jpg" > "$out/truncated.jpg"
head -c 80 "$out/rgb24.bmp" > "$out/truncated.bmp"
# The other formats Qt reads, each with a header the loader checks against its data.
convert "$src" -colors 8 "GIF:$out/picture.gif"
convert "$src" "PPM:$out/binary.ppm"
convert "$src" -compress none "PGM:$out/plain.pgm"
convert "$src" -monochrome "XBM:$out/picture.xbm"
convert "$src" -colors 4 "XPM:$out/picture.xpm"
