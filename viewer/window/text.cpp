/*
 * Draws single lines of text in one font into SDL surfaces. Each distinct line and colour is
 * rendered once, and the rendered surfaces are kept in a list ordered by last use. The constructor
 * opens the first font it finds among a few paths; without one, draw and width return 0.
 */
#include "viewer/window/text.h"

#include <cstdlib>

namespace tabrix::window {

namespace {

constexpr size_t kCachedLines = 96;
constexpr int kPointSize = 13;

const char* const kFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
};

}  // namespace

TextPainter::TextPainter() {
    if (TTF_Init() != 0) return;
    // The first path that opens wins; if none does, font_ stays null and lineHeight_ keeps its
    // default.
    for (const char* path : kFonts) {
        font_ = TTF_OpenFont(path, kPointSize);
        if (font_) break;
    }
    if (font_) lineHeight_ = TTF_FontLineSkip(font_);
}

TextPainter::~TextPainter() {
    for (Entry& e : cache_) SDL_FreeSurface(e.surface);
    if (font_) TTF_CloseFont(font_);
    TTF_Quit();
}

int TextPainter::width(const std::string& text) {
    int w = 0, h = 0;
    if (!font_ || text.empty() || TTF_SizeUTF8(font_, text.c_str(), &w, &h) != 0) return 0;
    return w;
}

int TextPainter::draw(SDL_Surface* target, const std::string& text, int x, int y, SDL_Color colour, int maxWidth) {
    if (!font_ || text.empty() || maxWidth <= 0 || !target) return 0;
    // The colour is packed as RGBA into one key, e.g. {230,230,230,255} gives 0xE6E6E6FF; a cached
    // line matches only when both text and colour are equal.
    const uint32_t key = uint32_t(colour.r) << 24 | uint32_t(colour.g) << 16 | uint32_t(colour.b) << 8 | colour.a;
    auto it = cache_.begin();
    for (; it != cache_.end(); ++it)
        if (it->colour == key && it->text == text) break;
    if (it == cache_.end()) {
        // Names from files may hold bytes that are not UTF-8; the font
        // library draws what it can of those.
        SDL_Surface* surface = TTF_RenderUTF8_Blended(font_, text.c_str(), colour);
        if (!surface) return 0;
        cache_.push_front({text, key, surface});
        // At most kCachedLines surfaces are kept; the least recently used one, at the back, is
        // freed.
        if (cache_.size() > kCachedLines) {
            SDL_FreeSurface(cache_.back().surface);
            cache_.pop_back();
        }
        it = cache_.begin();
    } else if (it != cache_.begin()) {
        // A hit moves to the front, so the back is always the line drawn longest ago.
        cache_.splice(cache_.begin(), cache_, it);
        it = cache_.begin();
    }
    const int w = std::min(it->surface->w, maxWidth);
    SDL_Rect src{0, 0, w, it->surface->h};
    SDL_Rect dst{x, y, w, it->surface->h};
    SDL_BlitSurface(it->surface, &src, target, &dst);
    return w;
}

}  // namespace tabrix::window
