// Filter files (".FLT"): a convolution kernel as 8-bit text with "\r\n" line
// ends. A title line; "WIDTH HEIGHT"; 1 or 0 for absolute; "BIAS DIVISOR";
// then HEIGHT rows of WIDTH coefficients separated by spaces. The numbers
// are kept as the user typed them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/streams.h"
#include "processing/convolution.h"

namespace tabrix {

// Lines longer than this (without their end) are refused, so a huge file
// without line ends is never read whole.
constexpr uint32_t kFilterLineMax = 256;

// Why a filter cannot be read, built or written: a message id (msg::Filter...)
// and, for FilterEvenSize and FilterTooLarge, the sizes the message names.
struct FilterError {
    uint32_t message = 0;
    uint32_t width = 0, height = 0;
};

// A filter as its file holds it.
struct FilterText {
    uint32_t width = 1, height = 1;
    bool absolute = false;
    std::string bias = "0", divisor = "1";
    std::vector<std::string> coefficients{"1"};  // width x height, top row first
};

// The kernel the texts describe, checked as the reader checks a file:
// FilterEvenSize, then FilterTooLarge (with the sizes), FilterCannotRead for
// a text that is not one finite number fitting 16.16 fixed point (or the
// wrong number of coefficients), FilterZeroDivisor for a divisor that is 0
// once in fixed point.
ConvolutionKernel kernelOf(const FilterText& text);

// Texts that read back to exactly this kernel, each the shortest decimal
// that rounds to its fixed-point value ("0.5", "-1", "44").
FilterText filterTextOf(const ConvolutionKernel& kernel);

// Refuses (FilterError, before writing anything) what kernelOf refuses, and
// with FilterCannotWrite a row longer than kFilterLineMax, which no reader
// would take back. Stream failures pass through as OUTFILEERROR.
void writeFilter(const FilterText& text, OutStream& stream);

// Throws FilterError: FilterEvenSize or FilterTooLarge for the sizes line
// (checked before any row is read), FilterZeroDivisor, and FilterCannotRead
// for anything else that is wrong: a missing line, a line longer than
// kFilterLineMax or holding a NUL byte, text where a number belongs, a row
// with fewer or more numbers than the width, NaN, infinities and values
// outside 16.16 fixed point, or a read failure. Nothing after the last row is
// read.
ConvolutionKernel readFilter(InStream& stream);
// The same from a file; one that cannot be opened gives FilterCannotRead.
ConvolutionKernel readFilterFile(const std::string& path);

// The message's full text, the sizes and the file's path filled in.
std::string filterErrorText(const FilterError& error, const std::string& path);

}  // namespace tabrix
