// A small text file (palette, filter) read forward through the usual 32 KiB
// buffer, for readers that bound their lines themselves.
#pragma once
#include <cstdint>
#include <string>

#include "core/streams.h"

namespace tabrix {

class TextInFile : public InStream {
public:
    // Throws INFILEERROR::OpenFailed when the file cannot be opened or is a
    // folder.
    explicit TextInFile(const std::string& path);
    ~TextInFile() override;
    std::string name() const override { return name_; }
    int64_t size() override { return size_; }

protected:
    void refill() override;

private:
    int handle_ = -1;
    int64_t size_ = -1;
    std::string name_;
};

}  // namespace tabrix
