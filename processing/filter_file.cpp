// Filter files read line by line with a bound on every line, the sizes
// checked before any row is read, and every number checked by the same code
// whether it came from a file or from the editor.
#include "processing/filter_file.h"

#include <charconv>
#include <string_view>

#include "core/strings.h"
#include "processing/text_in_file.h"

namespace tabrix {

namespace {

[[noreturn]] void malformed() { throw FilterError{msg::FilterCannotRead}; }

// One line without its end; false at the end of the stream. Whatever goes
// wrong reading it makes the file malformed.
bool readLine(InStream& in, std::string& line) {
    try {
        if (!readBoundedLine(in, line, kFilterLineMax)) return false;
    } catch (LineTooLong) {
        malformed();
    } catch (INFILEERROR) {
        malformed();
    }
    if (line.find('\0') != std::string::npos) malformed();
    return true;
}

void nextLine(InStream& in, std::string& line) {
    if (!readLine(in, line)) malformed();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next run of non-space characters; empty at the end of the line.
std::string_view token(std::string_view& s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && !isSpace(s[n])) ++n;
    const std::string_view t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
}

// Digits only, at most 32 bits.
uint32_t unsignedNumber(std::string_view t) {
    uint32_t v = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || t.front() < '0' || t.front() > '9' || error != std::errc() || end != t.data() + t.size())
        malformed();
    return v;
}

// One real number, the whole text: an optional sign, decimal digits with an
// optional point and exponent (NaN and infinities pass here and are refused
// when the kernel is built). Not locale-dependent, unlike strtod.
double realNumber(std::string_view t) {
    if (t.size() > 1 && t.front() == '+' && t[1] != '-') t.remove_prefix(1);
    double v = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || error != std::errc() || end != t.data() + t.size()) malformed();
    return v;
}

void checkSizes(uint32_t width, uint32_t height) {
    if (width % 2 == 0 || height % 2 == 0) throw FilterError{msg::FilterEvenSize, width, height};
    if (width > kMaxKernelSide || height > kMaxKernelSide) throw FilterError{msg::FilterTooLarge, width, height};
}

// The fixed-point value fromReal gives the number, or none.
bool fixedValue(double v, int32_t& fixed) {
    try {
        const double one[1] = {v};
        fixed = ConvolutionKernel::fromReal(1, 1, false, 0, 1, one).coefficients[0];
        return true;
    } catch (KERNELERROR) {
        return false;
    }
}

// The shortest decimal that rounds to fixed / 65536. Five decimals always
// land within half a step (1/65536 > 1e-5), so none is longer than
// "-32768.00000".
std::string shortestText(int32_t fixed) {
    const double v = double(fixed) / 65536.0;
    char text[32];
    for (int digits = 0;; ++digits) {
        const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, digits).ptr;
        int32_t back = 0;
        if (fixedValue(realNumber(std::string_view(text, size_t(end - text))), back) && back == fixed)
            return std::string(text, end);
    }
}

}  // namespace

ConvolutionKernel kernelOf(const FilterText& text) {
    checkSizes(text.width, text.height);
    if (text.coefficients.size() != size_t(text.width) * text.height) malformed();
    const double bias = realNumber(text.bias);
    const double divisor = realNumber(text.divisor);
    std::vector<double> values(text.coefficients.size());
    for (size_t i = 0; i < values.size(); ++i) values[i] = realNumber(text.coefficients[i]);
    try {
        return ConvolutionKernel::fromReal(text.width, text.height, text.absolute, bias, divisor, values);
    } catch (KERNELERROR e) {
        switch (e) {
            case KERNELERROR::EvenSize: throw FilterError{msg::FilterEvenSize, text.width, text.height};
            case KERNELERROR::TooLarge: throw FilterError{msg::FilterTooLarge, text.width, text.height};
            case KERNELERROR::ZeroDivisor: throw FilterError{msg::FilterZeroDivisor};
            case KERNELERROR::BadNumber: break;
        }
        malformed();
    }
}

FilterText filterTextOf(const ConvolutionKernel& kernel) {
    FilterText t;
    t.width = kernel.width;
    t.height = kernel.height;
    t.absolute = kernel.absolute;
    t.bias = shortestText(kernel.bias);
    t.divisor = shortestText(kernel.divisor);
    t.coefficients.clear();
    for (int32_t c : kernel.coefficients) t.coefficients.push_back(shortestText(c));
    return t;
}

void writeFilter(const FilterText& text, OutStream& stream) {
    kernelOf(text);
    std::string lines = "Tabrix Filter\r\n" + std::to_string(text.width) + " " + std::to_string(text.height) +
                        "\r\n" + (text.absolute ? "1" : "0") + "\r\n";
    std::string line = text.bias + " " + text.divisor;
    for (uint32_t y = 0; y <= text.height; ++y) {
        if (y > 0) {
            line.clear();
            for (uint32_t x = 0; x < text.width; ++x) {
                if (x) line += ' ';
                line += text.coefficients[size_t(y - 1) * text.width + x];
            }
        }
        if (line.size() > kFilterLineMax) throw FilterError{msg::FilterCannotWrite};
        lines += line;
        lines += "\r\n";
    }
    stream.writeText(std::string_view(lines));
}

ConvolutionKernel readFilter(InStream& stream) {
    std::string line;
    nextLine(stream, line);  // the title says nothing we use
    FilterText text;
    nextLine(stream, line);
    std::string_view s = line;
    text.width = unsignedNumber(token(s));
    text.height = unsignedNumber(token(s));
    if (!token(s).empty()) malformed();
    checkSizes(text.width, text.height);

    nextLine(stream, line);
    s = line;
    text.absolute = unsignedNumber(token(s)) != 0;
    if (!token(s).empty()) malformed();

    nextLine(stream, line);
    s = line;
    text.bias = token(s);
    text.divisor = token(s);
    if (!token(s).empty()) malformed();

    text.coefficients.clear();
    text.coefficients.reserve(size_t(text.width) * text.height);
    for (uint32_t y = 0; y < text.height; ++y) {
        nextLine(stream, line);
        s = line;
        for (uint32_t x = 0; x < text.width; ++x) {
            const std::string_view t = token(s);
            if (t.empty()) malformed();
            text.coefficients.emplace_back(t);
        }
        // A longer row means the sizes line does not describe the file.
        if (!token(s).empty()) malformed();
    }
    return kernelOf(text);
}

ConvolutionKernel readFilterFile(const std::string& path) {
    try {
        TextInFile in(path);
        return readFilter(in);
    } catch (INFILEERROR) {
        malformed();
    }
}

std::string filterErrorText(const FilterError& error, const std::string& path) {
    const std::string_view pattern = loadString(error.message);
    std::string out;
    int sizes = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'u') {
            out += std::to_string(sizes++ == 0 ? error.width : error.height);
            ++i;
        } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            out += path;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace tabrix
