// Four-character format codes ("BMPW", "GIF ", ...); four zero bytes when unknown.
#pragma once
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace tabrix {

struct FormatCode {
    std::array<char, 4> c{0, 0, 0, 0};

    constexpr FormatCode() = default;
    // Keeps the four characters of a five-byte literal such as "GIF ", dropping its terminating
    // zero.
    constexpr FormatCode(const char (&s)[5]) : c{s[0], s[1], s[2], s[3]} {}
    static FormatCode fromString(std::string_view s) {
        FormatCode f;
        // Longer strings are cut to four characters; shorter ones keep zeros behind, so "JPG"
        // gives J, P, G, 0.
        for (size_t i = 0; i < 4 && i < s.size(); ++i) f.c[i] = s[i];
        return f;
    }
    constexpr bool isUnknown() const { return c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0; }
    // The unknown code reads as no text, not four zero bytes.
    std::string str() const { return isUnknown() ? std::string() : std::string(c.data(), 4); }
    constexpr bool operator==(const FormatCode&) const = default;
};

}  // namespace tabrix
