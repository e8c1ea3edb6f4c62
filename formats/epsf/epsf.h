// Encapsulated PostScript: written only, never recognised. The picture is one
// level 1 `image` (grey) or `colorimage` (colour) of hex samples, scaled to
// its size at its resolution (72 per inch when it has no unit).
#pragma once
#include "core/filereader.h"
#include "core/format.h"

namespace tabrix {

class WriteEPSF : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

}  // namespace tabrix
