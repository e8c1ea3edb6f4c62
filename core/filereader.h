// A format's reader: decodes one page of its stream into a document.
#pragma once

namespace tabrix {

class FileReader {
public:
    virtual ~FileReader() = default;
};

}  // namespace tabrix
