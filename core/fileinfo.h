// Entries of the file-information list a reader attaches to its document:
// label and value texts for display, and raw directory entries for writers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace tabrix {

struct Resolution;

class FileFormatInfoItem {
public:
    virtual ~FileFormatInfoItem() = default;
    // Identifies the kind of item; writers select items by it.
    virtual const char* className() const = 0;
    virtual std::string label() const = 0;
    virtual std::string value() const = 0;

    // An item that states the picture's resolution answers a copy that
    // states `resolution` instead (setting the resolution keeps the two in
    // step); every other item answers null.
    virtual std::shared_ptr<FileFormatInfoItem> withResolution(const Resolution& resolution) const {
        (void)resolution;
        return nullptr;
    }

    // The image of the file (1 = the first) the item describes, so the items
    // of an animation's frames can be told apart; 0 for the whole file.
    uint32_t frame() const { return frame_; }
    void setFrame(uint32_t frame) { frame_ = frame; }

private:
    uint32_t frame_ = 0;
};

class FileComment : public FileFormatInfoItem {
public:
    explicit FileComment(std::string text) : text_(std::move(text)) {}
    const char* className() const override { return "FileComment"; }
    std::string label() const override { return "Comment"; }
    std::string value() const override { return text_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class ImageDocument;

// The document's first comment with text, for writers that store one.
const FileComment* findComment(const ImageDocument& document);

class GeneralFileFormatInfo : public FileFormatInfoItem {
public:
    GeneralFileFormatInfo(std::string label, std::string value, uint32_t frame = 0)
        : label_(std::move(label)), value_(std::move(value)) {
        setFrame(frame);
    }
    const char* className() const override { return "GFFI"; }
    std::string label() const override { return label_; }
    std::string value() const override { return value_; }

private:
    std::string label_, value_;
};

}  // namespace tabrix
