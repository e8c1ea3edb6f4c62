// The tabrix command: GNU-style long options plus the "/" start-up options.
#include "app/cli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/registry.h"
#include "core/strings.h"
#include "platform/files.h"

namespace tabrix {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

// The start-up option keywords, in index order.
constexpr std::string_view kSlashKeywords = "INI LOG RED GRE BLU BRI CON COL GAM GRA NEG WPO SHO ZOO PRI SCR SIN NEW";

struct SlashOption {
    int index;
    std::string value;
};

// An argument is a "/" option only when its three letters are a keyword and
// nothing before the value looks like a path.
bool parseSlashOption(std::string_view arg, SlashOption& out) {
    if (arg.size() < 4 || arg[0] != '/') return false;
    size_t valueAt = arg.find_first_of("=:");
    std::string_view head = arg.substr(1, valueAt == std::string_view::npos ? std::string_view::npos : valueAt - 1);
    if (head.find_first_of("/.") != std::string_view::npos) return false;
    char key[3];
    for (int i = 0; i < 3; ++i) {
        char c = head.size() > size_t(i) ? head[i] : 0;
        key[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    for (size_t pos = 0; pos + 3 <= kSlashKeywords.size(); pos += 4) {
        if (kSlashKeywords.compare(pos, 3, std::string_view(key, 3)) == 0) {
            out.index = int(pos / 4);
            out.value = valueAt == std::string_view::npos ? std::string() : std::string(arg.substr(valueAt + 1));
            return true;
        }
    }
    return false;
}

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        // Keep valid UTF-8; a stray byte of a non-UTF-8 name becomes U+FFFD.
        size_t len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
        bool ok = len && c < 0xF5 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(s.substr(i, len));
            i += len - 1;
        } else {
            out += "\\ufffd";
        }
    }
    out += '"';
}

void printMessage(const std::string& file, uint32_t id) {
    std::fprintf(stderr, "tabrix: %s: %s\n", file.c_str(), std::string(loadString(id)).c_str());
}

struct InfoRow {
    std::string file;
    const FormatInfo* format = nullptr;
    DetectResult result;
    uint32_t messageId = 0;
};

InfoRow detectFile(const std::string& file) {
    InfoRow row;
    row.file = file;
    try {
        InFile stream(file, InStream::kDefaultBufferSize);
        if (detectFormat(stream, &row.result)) {
            row.format = formatInfo(row.result.formatCode);
            if (!row.format) row.messageId = msg::UnknownError;
        } else {
            row.messageId = msg::UnrecognizedFormat;
        }
    } catch (...) {
        row.messageId = messageForCurrentException();
        if (row.messageId == 0) row.messageId = msg::FileIOError;
    }
    return row;
}

std::string jsonLine(const InfoRow& row) {
    std::string out = "{\"file\":";
    appendJsonString(out, row.file);
    if (row.format) {
        out += ",\"format\":";
        appendJsonString(out, row.result.formatCode.str());
        out += ",\"name\":";
        appendJsonString(out, row.format->longName());
        out += ",\"width\":" + std::to_string(row.result.width);
        out += ",\"height\":" + std::to_string(row.result.height);
        out += ",\"bits\":" + std::to_string(row.result.bitsPerPixel);
    } else {
        out += ",\"format\":null,\"name\":null,\"width\":null,\"height\":null,\"bits\":null";
    }
    if (row.messageId) {
        out += ",\"message_id\":" + std::to_string(row.messageId) + ",\"message\":";
        appendJsonString(out, loadString(row.messageId));
    }
    out += "}";
    return out;
}

int commandInfo(const std::vector<std::string>& files, bool json) {
    int status = kExitOk;
    std::vector<InfoRow> rows;
    for (const std::string& file : files) {
        InfoRow row = detectFile(file);
        if (row.messageId) {
            printMessage(file, row.messageId);
            status = kExitFailed;
        }
        if (json) {
            std::printf("%s\n", jsonLine(row).c_str());
            std::fflush(stdout);
        } else {
            rows.push_back(std::move(row));
        }
    }
    if (json) return status;

    size_t fileWidth = 4, nameWidth = 4;
    for (const InfoRow& r : rows) {
        fileWidth = std::max(fileWidth, r.file.size());
        if (r.format) nameWidth = std::max(nameWidth, r.format->longName().size());
    }
    std::printf("%-*s  %-6s  %-*s  %7s  %7s  %4s\n", int(fileWidth), "FILE", "FORMAT", int(nameWidth), "NAME",
                "WIDTH", "HEIGHT", "BITS");
    for (const InfoRow& r : rows) {
        if (r.format) {
            const std::string code = r.result.formatCode.str();
            std::printf("%-*s  \"%s\"  %-*s  %7u  %7u  %4u\n", int(fileWidth), r.file.c_str(), code.c_str(),
                        int(nameWidth), std::string(r.format->longName()).c_str(), r.result.width,
                        r.result.height, r.result.bitsPerPixel);
        } else {
            std::printf("%-*s  %-6s  %-*s  %7s  %7s  %4s\n", int(fileWidth), r.file.c_str(), "-", int(nameWidth),
                        std::string(loadString(r.messageId)).c_str(), "-", "-", "-");
        }
    }
    return status;
}

void printHelp() {
    std::printf(
        "Usage: tabrix COMMAND [OPTIONS] FILE...\n"
        "\n"
        "Commands:\n"
        "  --info FILE...          recognise each file by content and print its format,\n"
        "                          width, height and bits per pixel (reads headers only)\n"
        "  --info --json FILE...   the same as JSON Lines, one object per file\n"
        "  --help                  show this help\n"
        "  --version               show the version\n"
        "\n"
        "Options:\n"
        "  --                      end of options: every further argument is a file\n"
        "  /KEY[=VALUE]            start-up options (first three letters of INI, LOG, RED,\n"
        "                          GRE, BLU, BRI, CON, COL, GAM, GRA, NEG, WPO, SHO, ZOO,\n"
        "                          PRI, SCR, SIN, NEW, in any case) are recognised\n"
        "\n"
        "Exit status: 0 success, 1 a file could not be read or recognised,\n"
        "2 a file decoded only partly, 64 usage error.\n"
        "\n"
        "Formats recognised:\n");
    for (const FormatInfo& f : formatTable()) {
        if (!f.readable) continue;
        std::printf("  \"%s\"  %s\n", f.code.str().c_str(), std::string(f.longName()).c_str());
    }
}

int usageError(const char* what) {
    std::fprintf(stderr, "tabrix: %s\nTry 'tabrix --help' for more information.\n", what);
    return kExitUsage;
}

}  // namespace

int runCli(int argc, char** argv) {
    enum class Command { None, Info, Help, Version } command = Command::None;
    bool json = false;
    bool optionsEnded = false;
    std::vector<std::string> files;
    std::vector<SlashOption> slashOptions;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && arg.size() > 2 && arg.substr(0, 2) == "--") {
            auto setCommand = [&](Command c) {
                if (command != Command::None && command != c) return false;
                command = c;
                return true;
            };
            bool ok = true;
            if (arg == "--info") ok = setCommand(Command::Info);
            else if (arg == "--help") ok = setCommand(Command::Help);
            else if (arg == "--version") ok = setCommand(Command::Version);
            else if (arg == "--json") json = true;
            else return usageError(("unknown option '" + std::string(arg) + "'").c_str());
            if (!ok) return usageError("only one command may be given");
            continue;
        }
        SlashOption opt;
        if (!optionsEnded && parseSlashOption(arg, opt)) {
            slashOptions.push_back(std::move(opt));
            continue;
        }
        files.emplace_back(arg);
    }

    switch (command) {
        case Command::Help: printHelp(); return kExitOk;
        case Command::Version: std::printf("tabrix %s\n", TABRIX_VERSION); return kExitOk;
        case Command::Info:
            if (files.empty()) return usageError("--info needs at least one file");
            return commandInfo(files, json);
        case Command::None:
            if (files.empty()) {
                printHelp();
                return kExitUsage;
            }
            return usageError("no command given (use --info)");
    }
    return kExitUsage;
}

}  // namespace tabrix
