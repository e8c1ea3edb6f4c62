// What the benchmarks against Pillow and command-line peers share: loading a
// picture of the set, handing it to a peer as PPM, running a command or a
// Python script and reading what it prints, and medians.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_corpus.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/registry.h"

namespace tabrix::bench {

// The system Python carries Debian's Pillow (a Python on the PATH may not).
inline const char* const kPython = "/usr/bin/python3";

// Standard output of a shell command; ok when it exited with 0.
inline std::string commandOutput(const std::string& command, bool& ok) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    ok = p != nullptr;
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ok = pclose(p) == 0;
    return out;
}

// Runs `script` with the system Python and the given (shell-quoted)
// arguments; its standard output. Its standard error is dropped.
inline std::string runPython(const std::string& script, const std::string& args, bool& ok) {
    char path[] = "/tmp/tabrix-bench-XXXXXX.py";
    const int fd = mkstemps(path, 3);
    if (fd < 0) {
        ok = false;
        return {};
    }
    close(fd);
    std::ofstream(path) << script;
    const std::string out = commandOutput(std::string(kPython) + " " + path + " " + args + " 2>/dev/null", ok);
    std::remove(path);
    return out;
}

// Whether the system Python has Pillow.
inline bool havePillow() {
    bool ok = false;
    runPython("import PIL.Image\n", "", ok);
    return ok;
}

// A file of the set as a 24-bit document; false, with a message, when it is
// missing or is something else.
inline bool loadPhoto(const std::string& path, ImageDocument& doc) {
    const std::vector<uint8_t> bytes = readWholeFile(path);
    MemoryInStream in(bytes.data(), bytes.size());
    ReadProgress quiet;
    if (bytes.empty() || loadDocument(builtinFormats(), in, doc, quiet) != 0 || doc.errorMessageId != 0 ||
        doc.image().bitsPerPixel() != 24) {
        std::fprintf(stderr, "%s is missing or did not load as 24-bit colour: nothing to time\n", path.c_str());
        return false;
    }
    return true;
}

// RGB triples, top row first, of an 8-bit (through its palette) or 24-bit
// picture.
inline std::vector<uint8_t> rgbOf(const Image& image) {
    std::vector<uint8_t> out(size_t(image.width()) * image.height() * 3);
    uint8_t* d = out.data();
    const Palette& p = image.palette();
    for (uint32_t y = 0; y < image.height(); ++y) {
        const uint8_t* s = image.topRow(y);
        for (uint32_t x = 0; x < image.width(); ++x, d += 3) {
            if (image.bitsPerPixel() == 8) {
                const uint32_t c = p[s[x]];
                d[0] = Palette::red(c), d[1] = Palette::green(c), d[2] = Palette::blue(c);
            } else {
                d[0] = s[3 * x + 2], d[1] = s[3 * x + 1], d[2] = s[3 * x];
            }
        }
    }
    return out;
}

// The picture as binary PPM, for peers to read the very same pixels.
inline bool writePpm(const std::string& path, const Image& image) {
    const std::vector<uint8_t> rgb = rgbOf(image);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image.width() << " " << image.height() << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
    return bool(out);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace tabrix::bench
