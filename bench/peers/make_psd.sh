#!/bin/sh
# PSD pictures of 3.4 MP written by ImageMagick from the benchmark set's photo,
# for bench/peers/psd.tsv:  sh bench/peers/make_psd.sh DIR [BENCH_SET]
set -e
dir=${1:?usage: make_psd.sh DIR [BENCH_SET]}
set_dir=${2:-/tmp/tabrix-bench-corpus}
mkdir -p "$dir"
src="$dir/photo3m.ppm"
convert "$set_dir/photo8m.ppm" -resize 2464x "$src"
convert "$src" -compress none "$dir/photo3m-rgb-raw.psd"
convert "$src" -compress RLE "$dir/photo3m-rgb-rle.psd"
convert "$src" -colorspace Gray -compress RLE "$dir/photo3m-grey-rle.psd"
convert "$src" -colorspace Gray -compress none "$dir/photo3m-grey-raw.psd"
rm -f "$src"
