// The next picture drawn ahead: while the window shows one picture, the one
// a step will bring is composed on a worker at the place it is expected to
// take, so the step only copies it into the window.
#pragma once
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/image.h"
#include "viewer/compose.h"

namespace tabrix::view {

// What a composed frame shows; two frames with equal keys are the same pixels.
struct ComposeKey {
    const uint8_t* pixels = nullptr;
    const uint8_t* alpha = nullptr;
    ViewGeometry geometry;
    ComposeOptions options;
    bool operator==(const ComposeKey& o) const {
        return pixels == o.pixels && alpha == o.alpha && geometry.origin == o.geometry.origin &&
               geometry.displayed == o.geometry.displayed && geometry.client == o.geometry.client &&
               options.background == o.options.background && options.sharpZoomIn == o.options.sharpZoomIn &&
               options.checkerboard == o.options.checkerboard;
    }
};

ComposeKey composeKey(const Image& image, const Image& alpha, const ViewGeometry& geometry,
                      const ComposeOptions& options);

class Precomposer {
public:
    Precomposer() = default;
    // Waits for a frame in progress.
    ~Precomposer();
    Precomposer(const Precomposer&) = delete;
    Precomposer& operator=(const Precomposer&) = delete;

    // Composes the picture into a frame of its own on a worker. The images'
    // pixels must not change any more (a loaded picture nobody edits).
    // Replaces the frame held before.
    void start(const Image& image, const Image& alpha, const ViewGeometry& geometry, const ComposeOptions& options);
    // When the frame held shows exactly what key asks for: waits for it,
    // copies it into out (client.height rows of stride pixels), lets it go
    // and returns true. Otherwise out is untouched and false is returned.
    bool take(const ComposeKey& key, uint32_t* out, size_t stride);
    // The frame held, if any, is for key.
    bool holds(const ComposeKey& key) const;
    // The pixels of the picture the frame held shows; null when none is held.
    const uint8_t* picture() const;
    void drop();

private:
    void finish();

    mutable std::mutex mutex_;
    bool held_ = false;
    ComposeKey key_;
    Image image_, alpha_;  // kept alive while the worker reads them
    std::vector<uint32_t> frame_;
    std::thread worker_;
};

}  // namespace tabrix::view
