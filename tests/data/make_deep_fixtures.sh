#!/bin/sh
# Writes the 16-bit sources and, from them, the full-precision fixtures (deep_*) and the netpbm
# ones (pnm_*) of this directory; see README.md. Needs Debian's imagemagick (/usr/bin/convert, not
# a stand-in earlier in PATH) and netpbm. Run it here: sh make_deep_fixtures.sh
set -eu
cd "$(dirname "$0")"
convert=/usr/bin/convert
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

printf 'P2\n4 3\n65535\n0 1 255 256\n257 4095 12345 32768\n40000 54321 65534 65535\n' > src_gray16.pgm
printf 'P2\n4 3\n65535\n65535 0 32768 65535\n1 65534 12345 65535\n0 30000 65535 2\n' > src_alpha16.pgm
printf 'P2\n4 3\n1000\n0 1 999 1000\n500 250 750 3\n998 2 10 100\n' > src_gray1000.pgm
printf 'P3\n2 2\n15\n0 1 2  3 4 5\n15 14 13  7 8 15\n' > src_rgb15.ppm
printf 'P3\n4 3\n65535\n%s\n%s\n%s\n' \
  '65535 0 0  0 65535 0  0 0 65535  65535 65535 65535' \
  '0 0 0  1 2 3  1000 20000 30000  32767 32768 32769' \
  '65534 1 4660  43981 52719 4096  255 256 257  12345 23456 34567' > src_rgb16.ppm

pamstack -tupletype GRAYSCALE_ALPHA src_gray16.pgm src_alpha16.pgm > "$scratch/gray_alpha.pam" 2>/dev/null
pamstack -tupletype RGB_ALPHA src_rgb16.ppm src_alpha16.pgm > "$scratch/rgba.pam" 2>/dev/null

$convert src_gray16.pgm -strip PNG:deep_gray.png
$convert "$scratch/gray_alpha.pam" -strip -define png:bit-depth=16 -define png:color-type=4 PNG:deep_gray_alpha.png
$convert src_rgb16.ppm -strip PNG48:deep_rgb.png
$convert "$scratch/rgba.pam" -strip PNG64:deep_rgba.png

$convert src_gray16.pgm -strip -compress None deep_gray.tif
pgmtopgm < src_gray16.pgm | pnmtotiff -miniswhite -lzw > deep_gray_white.tif 2>/dev/null
$convert src_rgb16.ppm -strip -interlace plane -compress Zip deep_rgb_planes.tif
$convert "$scratch/rgba.pam" -strip -define tiff:tile-geometry=16x16 -compress LZW deep_rgba_tiles.tif
# ImageMagick warns that the predictor tag is unknown to it and fails, having written the file.
$convert src_rgb16.ppm -strip -define quantum:format=floating-point -depth 32 -compress None \
  deep_rgb_float.tif 2>/dev/null || test -s deep_rgb_float.tif
$convert "$scratch/rgba.pam" -strip -define quantum:format=floating-point -depth 32 -interlace plane \
  -compress LZW deep_rgba_float_planes.tif

# Raw PGM and PPM from the plain sources, and one plain file from a raw one.
pgmtopgm < src_gray.pgm > pnm_gray.pgm
ppmtoppm < src_rgb.ppm > pnm_rgb.ppm
pgmtopgm < src_gray16.pgm > pnm_gray16.pgm
ppmtoppm < src_rgb16.ppm > pnm_rgb16.ppm
pgmtopgm < src_gray1000.pgm > pnm_gray1000.pgm
ppmtoppm < src_rgb15.ppm > pnm_rgb15.ppm
pnmtoplainpnm pnm_rgb16.ppm > pnm_plain_rgb16.ppm
