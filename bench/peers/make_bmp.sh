#!/bin/bash
# Bitmaps the benchmark set lacks, made with ImageMagick from its pictures:
# a 32-bit one (BI_RGB, alpha bytes all opaque) and an RLE8 screenshot.
#   bash bench/peers/make_bmp.sh DIR [BENCH_SET]
set -euo pipefail
out=${1:?usage: make_bmp.sh DIR [BENCH_SET]}
set_dir=${2:-/tmp/tabrix-bench-corpus}
mkdir -p "$out"
convert "$set_dir/flower.ppm" -alpha Set -define bmp3:alpha=true BMP3:"$out/flower-32.bmp"
convert "$set_dir/shot-8.bmp" -compress RLE BMP3:"$out/shot-rle8.bmp"
convert "$set_dir/flower.ppm" -colors 256 -compress RLE BMP3:"$out/flower-rle8.bmp"
