/*
 * Composes the next view frame ahead on a worker thread and hands it over only to a request that
 * matches it exactly. start drops any earlier frame, records a key of pixel pointers, geometry and
 * options, keeps both images alive and composes into a window-sized buffer. take compares keys,
 * joins the worker, copies the rows into the caller's buffer and drops the frame. drop and the
 * destructor join the worker before releasing anything it reads.
 */
#include "viewer/precompose.h"

#include <cstring>

namespace tabrix::view {

ComposeKey composeKey(const Image& image, const Image& alpha, const ViewGeometry& geometry,
                      const ComposeOptions& options) {
    // An empty image gives a null pointer, so two keys built with empty alpha images compare equal
    // on that field.
    return {image.isEmpty() ? nullptr : image.pixels(), alpha.isEmpty() ? nullptr : alpha.pixels(), geometry, options};
}

Precomposer::~Precomposer() { finish(); }

void Precomposer::finish() {
    if (worker_.joinable()) worker_.join();
}

void Precomposer::start(const Image& image, const Image& alpha, const ViewGeometry& geometry,
                        const ComposeOptions& options) {
    // Joining the previous worker first keeps frame_ and the held images from being replaced while
    // they are read.
    drop();
    const ViewGeometry& g = geometry;
    // With a zero-sized client area or no pixels nothing is held, so holds is false for every key.
    if (g.client.width <= 0 || g.client.height <= 0 || image.isEmpty() || !image.hasPixels()) return;
    std::lock_guard lock(mutex_);
    key_ = composeKey(image, alpha, geometry, options);
    image_ = image;
    alpha_ = alpha;
    held_ = true;
    // One 32-bit pixel per client cell with rows packed at width: 1920 by 1080 gives 2,073,600
    // entries.
    frame_.resize(size_t(g.client.width) * size_t(g.client.height));
    worker_ = std::thread([this, g, options] {
        composeView(image_, alpha_, g, options, frame_.data(), size_t(g.client.width));
    });
}

bool Precomposer::holds(const ComposeKey& key) const {
    std::lock_guard lock(mutex_);
    return held_ && key_ == key;
}

const uint8_t* Precomposer::picture() const {
    std::lock_guard lock(mutex_);
    return held_ ? key_.pixels : nullptr;
}

bool Precomposer::take(const ComposeKey& key, uint32_t* out, size_t stride) {
    if (!holds(key)) return false;
    // holds only compares keys; the worker must finish before frame_ is read.
    finish();
    const size_t width = size_t(key.geometry.client.width);
    // Row by row because out's stride may be wider than the frame.
    for (int32_t y = 0; y < key.geometry.client.height; ++y)
        std::memcpy(out + size_t(y) * stride, frame_.data() + size_t(y) * width, width * sizeof(uint32_t));
    drop();
    return true;
}

void Precomposer::drop() {
    finish();
    std::lock_guard lock(mutex_);
    held_ = false;
    image_ = Image();
    alpha_ = Image();
    // The frame is as large as the window: not kept beside the picture shown.
    std::vector<uint32_t>().swap(frame_);
}

}  // namespace tabrix::view
