#!/bin/bash
# 3.4 MP PCX pictures for bench/peers/pcx.tsv, made from the benchmark set's
# photo by independent writers: ImageMagick for 24 bits, netpbm for 8 bits.
#   bash bench/peers/make_pcx.sh DIR [BENCH_CORPUS]
set -euo pipefail
dir=${1:?usage: make_pcx.sh DIR [BENCH_CORPUS]}
corpus=${2:-/tmp/tabrix-bench-corpus}
mkdir -p "$dir"
# 3840 x 2160 scaled to 2464 x 1386 (3.4 MP).
pamscale -width 2464 -height 1386 "$corpus/photo8m.ppm" > "$dir/photo34.ppm"
convert "$dir/photo34.ppm" "$dir/photo34-24.pcx"
pnmquant 256 "$dir/photo34.ppm" 2>/dev/null | ppmtopcx -8bit > "$dir/photo34-8.pcx"
convert "$dir/photo34.ppm" -colors 256 -type Palette "$dir/photo34-im8.pcx"
rm "$dir/photo34.ppm"
