#!/bin/bash
# Builds the GEM, MacPaint, Utah RLE and Bio-Rad PIC pictures of bench/peers/rare.tsv
# from the benchmark set with netpbm:  bash bench/peers/make_rare.sh DIR [BENCH_SET]
set -euo pipefail
out=${1:?output folder}
set=${2:-/tmp/tabrix-bench-corpus}
mkdir -p "$out"
cd "$out"
# A dithered photo: short runs everywhere, the hard case for the run coders.
ppmtopgm "$set/photo8m.ppm" > photo-grey.pgm
pgmtopbm -fs photo-grey.pgm > photo-dither.pbm
# pbmtogem codes a white or black stretch of more than 127 bytes as one run,
# which no reader (gemtopnm included) accepts: its pictures stay 1016 pixels wide.
pamcut -width 1016 "$set/fax.pbm" | pbmtogem > fax.img
pamcut -width 1016 photo-dither.pbm | pbmtogem > photo-dither.img
pbmtomacp "$set/fax.pbm" > fax.mac
pbmtomacp photo-dither.pbm > photo-dither.mac
pnmtorle "$set/photo8m.ppm" > photo8m.rle
pnmtorle photo-grey.pgm > photo-grey.rle
# netpbm writes no Bio-Rad files: a 76-byte header in front of the PGM's samples.
python3 - photo-grey.pgm photo-grey.pic <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
fields = data.split(b'\n', 3)
w, h = map(int, fields[1].split())
header = bytearray(76)
struct.pack_into('<HHH', header, 0, w, h, 1)
struct.pack_into('<H', header, 14, 1)
struct.pack_into('<H', header, 54, 12345)
open(sys.argv[2], 'wb').write(bytes(header) + fields[3][:w * h])
PY
rm -f photo-grey.pgm photo-dither.pbm
ls -l
