#!/bin/sh
# Builds the 3.4 MP Sun raster, SGI, XWD and FITS pictures of
# bench/peers/rasetc.tsv from the benchmark set's photo8m.ppm.
#   sh bench/peers/make_rasetc.sh DIR [BENCH_SET]
set -e
dir=${1:?usage: make_rasetc.sh DIR [BENCH_SET]}
set_dir=${2:-/tmp/tabrix-bench-corpus}
mkdir -p "$dir"
pamscale -width 2464 "$set_dir/photo8m.ppm" > "$dir/photo3m.ppm"
pnmtosgi -rle "$dir/photo3m.ppm" > "$dir/photo3m-rle.sgi"
pnmtosgi -verbatim "$dir/photo3m.ppm" > "$dir/photo3m-verbatim.sgi"
pamtofits "$dir/photo3m.ppm" > "$dir/photo3m.fits"
ppmtopgm "$dir/photo3m.ppm" | pamdepth 65535 | pamtofits > "$dir/photo3m-grey16.fits"
pnmtoxwd "$dir/photo3m.ppm" 2>/dev/null > "$dir/photo3m.xwd"
convert "$dir/photo3m.ppm" "$dir/photo3m-im.xwd"
pnmtorast -standard "$dir/photo3m.ppm" 2>/dev/null > "$dir/photo3m.ras"
pnmtorast -rle "$dir/photo3m.ppm" 2>/dev/null > "$dir/photo3m-rle.ras"
