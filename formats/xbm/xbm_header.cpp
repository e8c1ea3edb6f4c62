#include "formats/xbm/xbm_header.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace tabrix {

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The name is either the bare key or ends in "_" and the key.
bool namesKey(std::string_view name, std::string_view key) {
    if (name == key) return true;
    return name.size() > key.size() && name.substr(name.size() - key.size()) == key &&
           name[name.size() - key.size() - 1] == '_';
}

}  // namespace

std::optional<XbmHeader> parseXbmHeader(std::string_view text) {
    text = text.substr(0, kXbmMaxHeaderBytes);
    XbmHeader header;
    size_t i = 0;
    for (;;) {
        while (i < text.size() && isSpace(text[i])) ++i;
        if (i == text.size()) return std::nullopt;
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("/*")) {
            const size_t end = rest.find("*/", 2);
            if (end == std::string_view::npos) return std::nullopt;
            i += end + 2;
            continue;
        }
        const size_t lineEnd = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, lineEnd);
        if (line.starts_with("#define")) {
            // "#define <name> <value>": only the size and hot-spot names matter.
            size_t j = 7;
            while (j < line.size() && isSpace(line[j])) ++j;
            const size_t nameStart = j;
            while (j < line.size() && !isSpace(line[j])) ++j;
            const std::string_view name = line.substr(nameStart, j - nameStart);
            while (j < line.size() && isSpace(line[j])) ++j;
            uint32_t value = 0;
            const auto [end, ec] = std::from_chars(line.data() + j, line.data() + line.size(), value);
            const bool isNumber = ec == std::errc() && (end == line.data() + line.size() || isSpace(*end));
            std::optional<uint32_t>* hot = nullptr;
            uint32_t* size = nullptr;
            if (namesKey(name, "width")) size = &header.width;
            else if (namesKey(name, "height")) size = &header.height;
            else if (namesKey(name, "x_hot")) hot = &header.xHot;
            else if (namesKey(name, "y_hot")) hot = &header.yHot;
            if ((size || hot) && !isNumber) return std::nullopt;
            if (size) *size = value;
            if (hot) *hot = value;
        } else if (!line.starts_with("#")) {
            // The bits array: "static [unsigned] char|short <name>[] = {".
            const size_t brace = rest.find('{');
            if (brace == std::string_view::npos) return std::nullopt;
            const std::string_view declaration = rest.substr(0, brace);
            if (declaration.find('[') == std::string_view::npos) return std::nullopt;
            header.shortWords = declaration.find("short") != std::string_view::npos;
            if (!header.shortWords && declaration.find("char") == std::string_view::npos) return std::nullopt;
            if (header.width == 0 || header.height == 0) return std::nullopt;
            header.dataOffset = i + brace + 1;
            return header;
        }
        if (lineEnd == rest.size()) return std::nullopt;  // cut off inside the header
        i += lineEnd + 1;
    }
}

std::optional<XbmHeader> readXbmHeader(InStream& stream) {
    const int64_t left = stream.size() - stream.base() - stream.tell();
    const size_t n = size_t(std::clamp<int64_t>(left, 0, int64_t(kXbmMaxHeaderBytes)));
    std::string text(n, '\0');
    stream.read(text.data(), n);
    return parseXbmHeader(text);
}

}  // namespace tabrix
