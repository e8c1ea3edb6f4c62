// Optimal Huffman tables for a sequential scan, counted from coefficient
// arrays before the library writes them. The library's own optimisation runs
// its whole entropy coder once more just to count symbols; counting here takes
// a fraction of that, and the tables are the ones it would have built.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace tabrix::jpeg {

// The code lengths and symbol order of an optimal table for `freq` (257
// entries; modified), with no code longer than 16 bits and no code of all
// ones, built as the JPEG standard's Annex K describes. False when the tree
// grows deeper than the length-limiting step takes (32 bits).
bool buildOptimalTable(long freq[257], JHUFF_TBL& table);

// Counts the symbols of one sequential scan over every component of `cinfo`
// (its image size, sampling factors and table numbers set) as the library
// would code the blocks of `arrays`, edge padding included, and installs the
// resulting tables in `cinfo`, to be sent with the scan; the caller then
// switches the library's own optimisation off. Arrays are read through the
// memory manager of `owner`, which must hold them whole in memory. False,
// with `cinfo` unchanged, when a coefficient is out of range for 8-bit
// samples or a table cannot be built: the library, counting itself, then
// reports the fault as it does.
bool presetOptimalTables(j_compress_ptr cinfo, j_common_ptr owner, jvirt_barray_ptr* arrays);

}  // namespace tabrix::jpeg
