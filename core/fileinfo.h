// Entries of the file-information list a reader attaches to its document.
#pragma once
#include <string>

namespace tabrix {

class FileFormatInfoItem {
public:
    virtual ~FileFormatInfoItem() = default;
    virtual std::string label() const = 0;
    virtual std::string value() const = 0;
};

}  // namespace tabrix
