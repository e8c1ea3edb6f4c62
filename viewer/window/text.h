// Text for the status bar and the overlays: one font, lines drawn once and
// kept (the last few), so an unchanged status costs a copy.
#pragma once
#include <SDL.h>
#include <SDL_ttf.h>

#include <list>
#include <string>

namespace tabrix::window {

class TextPainter {
public:
    TextPainter();
    ~TextPainter();
    TextPainter(const TextPainter&) = delete;
    TextPainter& operator=(const TextPainter&) = delete;

    // False without a usable font: text is then left out, nothing else.
    bool available() const { return font_ != nullptr; }
    int lineHeight() const { return lineHeight_; }

    // Draws one line with its top-left corner at (x, y), cut at maxWidth;
    // returns its width.
    int draw(SDL_Surface* target, const std::string& text, int x, int y, SDL_Color colour, int maxWidth = 1 << 20);
    int width(const std::string& text);

private:
    struct Entry {
        std::string text;
        uint32_t colour;
        SDL_Surface* surface;
    };
    TTF_Font* font_ = nullptr;
    int lineHeight_ = 16;
    std::list<Entry> cache_;
};

}  // namespace tabrix::window
