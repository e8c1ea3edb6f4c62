// The commands of the tabrix program, each in a file of its own over the
// shared runner. Each returns the exit status.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "convert/script.h"
#include "core/formatcode.h"
#include "formats/jpeg/transform.h"
#include "processing/operation_args.h"

namespace tabrix {

class FormatRegistry;

namespace app {

struct OutputRules;

// thumbnail: see loadFile.
int commandInfo(const FormatRegistry& registry, const std::vector<std::string>& files, bool json, bool full,
                uint32_t page, uint32_t thumbnail = 0);
// ops: the --op operations, applied in order after loading and after the
// image operations of script.
int commandDecode(const FormatRegistry& registry, const std::string& file, const std::string& output,
                  uint32_t page, uint32_t frame, const OutputRules& rules, uint32_t thumbnail = 0,
                  const std::vector<ImageOperation>& ops = {}, const Script& script = {});
// frame 0 saves the whole document (every frame the format can hold).
int commandConvert(const FormatRegistry& registry, FormatCode code, const std::string& file,
                   const std::string& output, uint32_t page, uint32_t frame, const OutputRules& rules,
                   const std::vector<ImageOperation>& ops = {}, const Script& script = {});

// Each file in place, or the one file into output when that is not empty.
int commandJpegTransform(const FormatRegistry& registry, JpegTransform code, const std::vector<std::string>& files,
                         const std::string& output, bool perfect);

}  // namespace app
}  // namespace tabrix
