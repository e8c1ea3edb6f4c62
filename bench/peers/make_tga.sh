#!/bin/bash
# Targa pictures for bench/peers/tga.tsv, written by ImageMagick and Pillow
# from the benchmark set's 3.4 MP flower.ppm: 24-bit raw and run-length,
# 8-bit colour-mapped raw and run-length.
#   bash bench/peers/make_tga.sh [DIR] [CORPUS]   (defaults /tmp/tabrix-bench-tga, /tmp/tabrix-bench-corpus)
set -euo pipefail
dir=${1:-/tmp/tabrix-bench-tga}
corpus=${2:-/tmp/tabrix-bench-corpus}
src=$corpus/flower.ppm
[ -f "$src" ] || { echo "missing $src: bash /work/shared/bench/make-bench-corpus.sh $corpus" >&2; exit 1; }
mkdir -p "$dir"
convert "$src" -compress None "$dir/flower-24.tga"
convert "$src" -compress RLE "$dir/flower-24-rle.tga"
/usr/bin/python3 - "$src" "$dir" <<'PY'
import sys
from PIL import Image
src, out = sys.argv[1], sys.argv[2]
im = Image.open(src).quantize(256)
im.save(out + "/flower-8.tga")
im.save(out + "/flower-8-rle.tga", compression="tga_rle")
PY
ls -l "$dir"
