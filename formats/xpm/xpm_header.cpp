#include "formats/xpm/xpm_header.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace tabrix {

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void skipSpaces(std::string_view text, size_t& i) {
    while (i < text.size() && isSpace(text[i])) ++i;
}

bool skipLiteral(std::string_view text, size_t& i, std::string_view literal) {
    if (text.substr(i, literal.size()) != literal) return false;
    i += literal.size();
    return true;
}

std::optional<uint32_t> number(std::string_view text, size_t& i) {
    skipSpaces(text, i);
    uint32_t value;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    i = size_t(end - text.data());
    return value;
}

// The four values, separated by white space; hot spot and extension marker may follow.
bool parseValues(std::string_view values, XpmHeader& header) {
    size_t i = 0;
    uint32_t* fields[] = {&header.width, &header.height, &header.colours, &header.charsPerPixel};
    for (uint32_t* field : fields) {
        const auto v = number(values, i);
        if (!v || *v == 0) return false;
        if (i < values.size() && !isSpace(values[i])) return false;
        *field = *v;
    }
    return true;
}

std::optional<XpmHeader> parseVersion3(std::string_view text, size_t i) {
    XpmHeader header;
    header.version = 3;
    // Skip the declaration and any comments up to the first string, which must
    // follow the array's opening brace.
    bool seenBrace = false;
    while (i < text.size() && text[i] != '"') {
        if (text.substr(i, 2) == "/*") {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 2;
            continue;
        }
        if (text[i] == '{') seenBrace = true;
        ++i;
    }
    if (i == text.size() || !seenBrace) return std::nullopt;
    const size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (!parseValues(text.substr(i + 1, close - i - 1), header)) return std::nullopt;
    header.dataOffset = close + 1;
    return header;
}

std::optional<XpmHeader> parseVersion2(std::string_view text, size_t i) {
    XpmHeader header;
    header.version = 2;
    const size_t lineEnd = text.find('\n', i);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    i = lineEnd + 1;
    const size_t valuesEnd = text.find('\n', i);
    if (valuesEnd == std::string_view::npos) return std::nullopt;
    if (!parseValues(text.substr(i, valuesEnd - i), header)) return std::nullopt;
    header.dataOffset = valuesEnd + 1;
    return header;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "#define <name>_format 1" and the four values, one per line, in any order.
std::optional<XpmHeader> parseVersion1(std::string_view text, size_t i) {
    XpmHeader header;
    header.version = 1;
    uint32_t found = 0;  // one bit per key
    for (;;) {
        skipSpaces(text, i);
        if (!skipLiteral(text, i, "#define")) break;
        const size_t lineEnd = std::min(text.find('\n', i), text.size());
        if (lineEnd == text.size()) return std::nullopt;  // a cut-off line
        const std::string_view line = text.substr(i, lineEnd - i);
        size_t j = 0;
        skipSpaces(line, j);
        const size_t nameStart = j;
        while (j < line.size() && !isSpace(line[j])) ++j;
        const std::string_view name = line.substr(nameStart, j - nameStart);
        const auto value = number(line, j);
        if (!value) return std::nullopt;
        if (endsWith(name, "_format")) {
            if (*value != 1) return std::nullopt;
            found |= 1;
        } else if (endsWith(name, "_width")) {
            header.width = *value, found |= 2;
        } else if (endsWith(name, "_height")) {
            header.height = *value, found |= 4;
        } else if (endsWith(name, "_ncolors")) {
            header.colours = *value, found |= 8;
        } else if (endsWith(name, "_chars_per_pixel")) {
            header.charsPerPixel = *value, found |= 16;
        }
        i = lineEnd + 1;
        header.dataOffset = i;
    }
    if (found != 31 || header.width == 0 || header.height == 0 || header.colours == 0 ||
        header.charsPerPixel == 0)
        return std::nullopt;
    return header;
}

}  // namespace

std::optional<XpmHeader> parseXpmHeader(std::string_view text) {
    text = text.substr(0, kXpmMaxHeaderBytes);
    size_t i = 0;
    skipSpaces(text, i);
    if (text.substr(i, 7) == "#define") return parseVersion1(text, i);
    size_t j = i;
    if (skipLiteral(text, j, "!")) {
        skipSpaces(text, j);
        if (!skipLiteral(text, j, "XPM2")) return std::nullopt;
        return parseVersion2(text, i);
    }
    if (!skipLiteral(text, i, "/*")) return std::nullopt;
    skipSpaces(text, i);
    if (!skipLiteral(text, i, "XPM")) return std::nullopt;
    skipSpaces(text, i);
    if (!skipLiteral(text, i, "*/")) return std::nullopt;
    return parseVersion3(text, i);
}

std::optional<XpmHeader> readXpmHeader(InStream& stream) {
    const int64_t left = stream.size() - stream.base() - stream.tell();
    const size_t n = size_t(std::clamp<int64_t>(left, 0, int64_t(kXpmMaxHeaderBytes)));
    std::string text(n, '\0');
    stream.read(text.data(), n);
    return parseXpmHeader(text);
}

}  // namespace tabrix
