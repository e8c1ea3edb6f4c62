// The batch form of --convert, and --set-mtime.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert/converter.h"
#include "convert/script.h"
#include "core/formatcode.h"
#include "core/image.h"
#include "core/progress.h"

namespace tabrix {

class FormatRegistry;

namespace app {

// Where the files come from.
struct BatchSources {
    std::vector<std::string> files;  // arguments; quoted patterns expanded
    std::string filesFrom;           // a list file, "-" standard input; empty: none
    uint32_t shardIndex = 0, shardCount = 0;  // --shard K/N; count 0: all
};

struct BatchRequest {
    FormatCode format;
    std::string outDir;
    BatchSources sources;
    // Unset: ask on a terminal, else skip.
    std::optional<FileConverter::IfExists> ifExists;
    bool saveMask = true;
    bool deleteSource = false;
    bool dryRun = false;
    bool json = false;
    bool allowPartial = false;
    uint32_t jobs = 1;  // 0: one per processor
    // The image operations for each picture (a script's, then --op).
    std::function<bool(ImageDocument&, Progress*)> operations;
};

int commandBatch(const FormatRegistry& registry, const BatchRequest& request);

// A script's output format and folder replace the request's (the last of
// each kind wins; a word when they differ). A script naming folders or
// filter files of another system (drive letters, backslashes) is refused
// before anything is converted. Returns 0 or the usage status.
int useScriptSettings(const FormatRegistry& registry, const Script& script, const std::string& name,
                      BatchRequest& request);
int commandSetTime(const FormatRegistry& registry, FileConverter::TimeStampMode mode, const BatchSources& sources,
                   bool json, uint32_t jobs);

}  // namespace app
}  // namespace tabrix
