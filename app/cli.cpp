// The tabrix command: GNU-style long options plus the "/" start-up options,
// dispatched to one file per command.
#include "app/cli.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>

#include "app/batch.h"
#include "app/commands.h"
#include "app/operations.h"
#include "app/runner.h"
#include "app/settings_cli.h"
#include "app/startup.h"
#include "convert/script.h"
#include "core/pipeline.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "platform/settings_file.h"
#include "platform/user_folders.h"

namespace tabrix {

namespace {

std::optional<FormatCode> parseFormat(const FormatRegistry& registry, std::string_view name) {
    std::string up;
    for (char c : name) up += char(std::toupper(static_cast<unsigned char>(c)));
    static const std::pair<const char*, const char*> aliases[] = {
        {"JPG", "JFIF"}, {"JPEG", "JFIF"}, {"BMP", "BMPW"}, {"ICO", "ICOW"}, {"TIF", "TIFF"}};
    for (const auto& [alias, code] : aliases)
        if (up == alias) return FormatCode::fromString(code);
    if (up.empty() || up.size() > 4) return std::nullopt;
    while (up.size() < 4) up += ' ';
    FormatCode code = FormatCode::fromString(up);
    for (const WritableFormat& w : registry.writableFormats())
        if (w.code == code) return code;
    return std::nullopt;
}

void printHelp(const FormatRegistry& registry) {
    std::printf(
        "Usage: tabrix COMMAND [OPTIONS] FILE...\n"
        "\n"
        "Commands:\n"
        "  --info FILE...             recognise each file by content and print its format,\n"
        "                             width, height and bits per pixel (reads headers only)\n"
        "  --info --full FILE...      load each file and add pages, scale, resolution,\n"
        "                             message, animation and the file-information items\n"
        "  --info --json [--full] FILE...  the same as JSON Lines, one object per file\n"
        "  --decode FILE -o OUT.pam [--page N] [--frame K]\n"
        "                             write the decoded picture as PAM (\"-o -\": stdout)\n"
        "  --convert [FORMAT] FILE -o OUT\n"
        "                             load FILE and save it in FORMAT (by default the\n"
        "                             format OUT's extension names)\n"
        "  --convert FORMAT --out-dir DIR [OPTIONS] FILE...\n"
        "                             convert many files into DIR, each named after its\n"
        "                             source with FORMAT's extension (see Batch options)\n"
        "  --set-mtime created|now|exif FILE...\n"
        "                             set each file's modification time to its creation\n"
        "                             time, the current time or its picture's EXIF date\n"
        "  --jpeg-transform OP FILE...  turn or mirror JPEG files without loss, each in\n"
        "                             place (or into -o OUT for one file); OP is auto (as\n"
        "                             the EXIF orientation asks), rot90, rot180, rot270\n"
        "                             (clockwise), mirror (left-right), flip (top-bottom),\n"
        "                             transpose or transverse. Partial edge blocks that\n"
        "                             cannot move are dropped, with a warning; --perfect\n"
        "                             refuses instead\n"
        "  [--view] [FILE|FOLDER|SHOW.SHW]...\n"
        "                             open the viewer window (the default when a display\n"
        "                             is present); --help keys lists its keys\n"
        "  --help, -h                 show this help\n"
        "  --help settings            list every setting with its values, default and meaning\n"
        "  --help ops                 list the image operations of --op with their arguments\n"
        "  --help keys                list the viewer's keys, as the Keys settings make them\n"
        "  --version, -V              show the version\n"
        "\n"
        "Options:\n"
        "  --set 'KEY=VALUE'          override a setting for this run only, e.g.\n"
        "                             --set 'SaveOptions\\PNG\\Interlace=1'\n"
        "                             or --set 'SaveOptions\\TIFF\\Compression\\Color=5' (LZW)\n"
        "                             or --set 'SaveOptions\\JFIF\\Quality=90' (JPEG: also Smooth,\n"
        "                             Entropy, Progressive, Exif)\n"
        "  --page N                   the page (or icon) to load, 1 by default\n"
        "  --frame K                  the frame of an animation --decode or --convert\n"
        "                             writes (--convert otherwise keeps every frame the\n"
        "                             format can hold)\n"
        "  --thumbnail N              with --decode or --info --full: load for a thumbnail\n"
        "                             of N pixels (a JPEG is decoded at 1/2, 1/4 or 1/8\n"
        "                             of its size when that still covers N)\n"
        "  --op NAME[=ARGS]           with --decode or --convert: apply an image operation\n"
        "                             after loading (repeatable, in order), e.g. --op rot90,\n"
        "                             --op resize=800x600,fit, --op colors=256,adaptive,fs\n"
        "  --script S                 with --decode or --convert: run the image operations\n"
        "                             of the conversion script S after loading, before any\n"
        "                             --op. S is a file, or a name in the script folder\n"
        "                             ($TABRIX_SCRIPT, else Scripts in ~/.local/share/tabrix)\n"
        "                             with or without .SCR or .SCQ. Its FileFormat and\n"
        "                             OutputDir lines are for batch conversion and are\n"
        "                             ignored here\n"
        "  --allow-partial            let a partly decoded picture replace an existing\n"
        "                             file (never the file it was read from)\n"
        "  --perfect                  --jpeg-transform refuses, leaving the file as it was,\n"
        "                             when edge blocks would be dropped\n"
        "  --                         end of options: every further argument is a file\n"
        "\n"
        "Batch options (--convert FORMAT --out-dir DIR):\n"
        "  --if-exists ask|skip|rename|replace\n"
        "                             when a target exists: ask (the default on a\n"
        "                             terminal), skip (the default otherwise), rename\n"
        "                             (NAME-1.ext, NAME-2.ext, ...) or replace it (only\n"
        "                             ever by a complete file). A target written earlier\n"
        "                             in the same run is never replaced\n"
        "  --delete-source            delete each source once its new file is safely in\n"
        "                             place; never when the picture was partly decoded,\n"
        "                             had more pages, or the target is the source itself\n"
        "  --jobs N                   convert N files at a time (0: one per processor);\n"
        "                             the files written are the same as with --jobs 1\n"
        "  --dry-run                  list what would be written and every conflict\n"
        "  --json                     one JSON object per file, in input order\n"
        "  --files-from LIST          read more file names from LIST, one a line (- for\n"
        "                             standard input)\n"
        "  --shard K/N                convert only the K-th of N slices of the sorted\n"
        "                             list, so N machines can share one batch\n"
        "  Quoted patterns (\"*.png\") are expanded when no file has that very name.\n"
        "  /INI=PATH                  the settings file to use\n"
        "  /RED= /GRE= /BLU= /BRI= /CON= /COL=N  (-100 to 100), /GAM=G (0.1 to 10), /GRA,\n"
        "  /NEG                       one colour adjustment every loaded picture takes first\n"
        "  /SCR=NAME FILE...          convert the files with script NAME as the\n"
        "                             FileConverter settings say (format, folder)\n"
        "  /LOG=FILE                  append every message to FILE (also $TABRIX_LOG)\n"
        "  /ZOO=PERCENT /WPO=MIN|MAX|RES /SHO /NEW /SIN[=NAME]  the viewer window's\n"
        "                             zoom, placement, slideshow, new window and single\n"
        "                             instance (the files go to the running viewer)\n"
        "                             (options are known by their first three letters, in\n"
        "                             any case, with a value after = or :)\n"
        "\n"
        "Exit status: 0 success, 1 a file could not be loaded or saved, 2 a file decoded\n"
        "only partly (the picture so far was still written), 64 usage error,\n"
        "130 interrupted (Ctrl-C), 143 terminated (SIGTERM).\n"
        "\n"
        "FORMAT is a four-character code in any case (trailing blanks optional) or one of\n"
        "jpg, jpeg, bmp, ico, tif. Formats (\"recognised\": identified, not yet read):\n");
    for (const FormatInfo& f : registry.formatTable()) {
        const WriterEntry* w = registry.writer(f.code);
        const bool writable = w && w->create;
        const char* reading = registry.canRead(f.code) ? "read" : f.readable ? "recognised" : "";
        std::printf("  \"%s\"  %-32s %s%s%s\n", f.code.str().c_str(), std::string(f.longName()).c_str(), reading,
                    writable && *reading ? ", " : "", writable ? "write" : "");
    }
}

// After --convert, a word that is not a format is taken for the file only
// when it cannot be a misspelt format: it names something or looks like a path.
bool displayPresent() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

bool looksLikeFile(std::string_view text) {
    if (text == "-" || text.find_first_of("./") != std::string_view::npos) return true;
    struct stat st;
    return ::stat(std::string(text).c_str(), &st) == 0;
}

// The writable format whose extension the name ends in.
std::optional<FormatCode> formatFromName(const FormatRegistry& registry, const std::string& name) {
    const FormatInfo* f = formatForFileName(registry, name, true);
    if (!f) return std::nullopt;
    return f->code;
}

std::optional<JpegTransform> parseTransform(std::string_view name) {
    static const std::pair<std::string_view, JpegTransform> kNames[] = {
        {"auto", JpegTransform::FromExif},        {"mirror", JpegTransform::MirrorLeftRight},
        {"flip", JpegTransform::MirrorTopBottom}, {"transpose", JpegTransform::Transpose},
        {"transverse", JpegTransform::Transverse}, {"rot90", JpegTransform::Rotate90},
        {"rot180", JpegTransform::Rotate180},     {"rot270", JpegTransform::Rotate270}};
    for (const auto& [text, code] : kNames)
        if (text == name) return code;
    return std::nullopt;
}

bool parseCount(std::string_view text, uint32_t& out) {
    if (text.empty() || text.size() > 9) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v == 0) return false;
    out = v;
    return true;
}

constinit const TextSetting kConvertFileType{"FileConverter\\FileType"};
constinit const TextSetting kConvertFolders{"FileConverter\\MRUDirectoryList"};
constinit const NumericSetting kConvertSaveMask{"FileConverter\\SaveMask"};
constinit const NumericSetting kConvertDeleteOriginal{"FileConverter\\DeleteOriginal"};
constinit const NumericSetting kConvertUseOriginalDir{"FileConverter\\UseOriginalDir"};

// /SCR=NAME FILE...: the batch converter as the settings say, with the
// named script.
int scriptBatch(const FormatRegistry& registry, const std::string& name, app::BatchRequest batch,
                const std::vector<ImageOperation>& ops) {
    using namespace app;
    if (name.empty()) {
        std::fprintf(stderr, "tabrix: %s\n", std::string(loadString(msg::NoScriptFile)).c_str());
        return kExitUsage;
    }
    if (batch.sources.files.empty() && batch.sources.filesFrom.empty())
        return usageError("/SCR=" + name + " needs files to convert");
    const std::optional<std::string> path = findScript(name);
    Script script;
    try {
        script = readScriptFile(path ? *path : name);
    } catch (const ScriptError& e) {
        return usageError(e.text());
    }
    const std::optional<FormatCode> format = parseFormat(registry, kConvertFileType.get());
    if (!format)
        return usageError("FileConverter\\FileType \"" + kConvertFileType.get() + "\" is not a format Tabrix writes");
    batch.format = *format;
    batch.saveMask = kConvertSaveMask.enabled();
    batch.deleteSource = batch.deleteSource || kConvertDeleteOriginal.enabled();
    if (!kConvertUseOriginalDir.enabled()) {
        const std::string folders = kConvertFolders.get();
        batch.outDir = folders.substr(0, folders.find('|'));
    }
    const std::string scriptPath = path ? *path : name;
    if (int status = useScriptSettings(registry, script, scriptPath, batch)) return status;
    if (batch.outDir.empty() && !kConvertUseOriginalDir.enabled()) {
        bool scriptSaysOriginal = false;
        for (const ScriptOperation& op : script)
            if (const auto* d = op.as<ConvertOperation::TargetDirParams>()) scriptSaysOriginal = d->useoriginaldir;
        if (!scriptSaysOriginal)
            return usageError("/SCR has no output folder: set FileConverter\\UseOriginalDir=1, put a folder first in "
                              "FileConverter\\MRUDirectoryList, or give the script a Set Output Directory");
    }
    batch.operations = [&ops, &script](ImageDocument& doc, Progress* progress) {
        Progress none;
        return applyOperationsTo(doc, ops, progress ? *progress : none, script);
    };
    return commandBatch(registry, batch);
}

}  // namespace

int runCli(int argc, char** argv, app::ViewerEntry viewer) {
    using namespace app;
    // The program's wiring: its formats and the settings file.
    const FormatRegistry& registry = builtinFormats();
    settings::setStore(settings::fileStore());

    enum class Command { None, Info, Decode, Convert, JpegTransform, SetTime, Help, Version, View } command = Command::None;
    bool json = false, full = false, optionsEnded = false, allowPartial = false, perfect = false;
    JpegTransform transform = JpegTransform::FromExif;
    bool outputGiven = false, pageGiven = false;
    uint32_t page = 1, frame = 0, thumbnail = 0;
    std::string output;
    std::optional<FormatCode> convertFormat;
    std::vector<std::string> files;
    std::vector<app::SlashOption> slashOptions;
    std::vector<std::string> overrides;
    std::vector<ImageOperation> ops;
    std::string scriptName;
    bool scriptGiven = false;
    // The batch form of --convert, and --set-mtime.
    app::BatchRequest batch;
    bool batchOptionGiven = false, outDirGiven = false;
    const char* batchOption = nullptr;
    FileConverter::TimeStampMode stampMode = FileConverter::TimeStampMode::Now;

    auto setCommand = [&](Command c) {
        if (command != Command::None && command != c) return false;
        command = c;
        return true;
    };

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && ((arg.size() > 2 && arg.substr(0, 2) == "--") || arg == "-o" || arg == "-h" || arg == "-V")) {
            std::string_view name = arg, inlineValue;
            bool hasInline = false;
            if (size_t eq = arg.find('='); eq != std::string_view::npos && arg != "-o") {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
                hasInline = true;
            }
            auto value = [&](std::string_view& out) {
                if (hasInline) {
                    out = inlineValue;
                    return true;
                }
                if (i + 1 >= argc) return false;
                out = argv[++i];
                return true;
            };
            std::string_view v;
            if (name == "--info") {
                if (!setCommand(Command::Info)) return usageError("only one command may be given");
            } else if (name == "--decode") {
                if (!setCommand(Command::Decode)) return usageError("only one command may be given");
            } else if (name == "--convert") {
                if (!setCommand(Command::Convert)) return usageError("only one command may be given");
                if (!value(v)) return usageError("--convert needs a format");
                convertFormat = parseFormat(registry, v);
                // Without a format the output name's extension tells it;
                // what followed --convert is then the file.
                if (!convertFormat) {
                    if (!looksLikeFile(v)) return usageError("'" + std::string(v) + "' is not a writable format");
                    files.emplace_back(v);
                }
            } else if (name == "--jpeg-transform") {
                if (!setCommand(Command::JpegTransform)) return usageError("only one command may be given");
                if (!value(v)) return usageError("--jpeg-transform needs an operation");
                const std::optional<JpegTransform> op = parseTransform(v);
                if (!op)
                    return usageError("'" + std::string(v) +
                                      "' is not a JPEG transformation (auto, rot90, rot180, rot270, flip, mirror, "
                                      "transpose, transverse)");
                transform = *op;
            } else if (name == "--set-mtime") {
                if (!setCommand(Command::SetTime)) return usageError("only one command may be given");
                if (!value(v)) return usageError("--set-mtime needs created, now or exif");
                if (v == "created") stampMode = FileConverter::TimeStampMode::Created;
                else if (v == "now") stampMode = FileConverter::TimeStampMode::Now;
                else if (v == "exif") stampMode = FileConverter::TimeStampMode::Exif;
                else return usageError("--set-mtime needs created, now or exif, not '" + std::string(v) + "'");
            } else if (name == "--out-dir") {
                if (!value(v) || v.empty()) return usageError("--out-dir needs a folder");
                batch.outDir = v;
                outDirGiven = true;
            } else if (name == "--if-exists") {
                batchOptionGiven = true, batchOption = "--if-exists";
                if (!value(v)) return usageError("--if-exists needs ask, skip, rename or replace");
                if (v == "ask") batch.ifExists = FileConverter::IfExists::Ask;
                else if (v == "skip") batch.ifExists = FileConverter::IfExists::Skip;
                else if (v == "rename") batch.ifExists = FileConverter::IfExists::Rename;
                else if (v == "replace") batch.ifExists = FileConverter::IfExists::Replace;
                else return usageError("--if-exists needs ask, skip, rename or replace, not '" + std::string(v) + "'");
            } else if (name == "--delete-source") {
                batchOptionGiven = true, batchOption = "--delete-source";
                batch.deleteSource = true;
            } else if (name == "--dry-run") {
                batchOptionGiven = true, batchOption = "--dry-run";
                batch.dryRun = true;
            } else if (name == "--jobs") {
                if (!value(v) || v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string_view::npos)
                    return usageError("--jobs needs a number (0: one per processor)");
                batch.jobs = uint32_t(std::stoul(std::string(v)));
            } else if (name == "--files-from") {
                if (!value(v) || v.empty()) return usageError("--files-from needs a list file or -");
                batch.sources.filesFrom = v;
            } else if (name == "--shard") {
                uint32_t k = 0, n = 0;
                const size_t slash = value(v) ? v.find('/') : std::string_view::npos;
                if (slash == std::string_view::npos || !parseCount(v.substr(0, slash), k) ||
                    !parseCount(v.substr(slash + 1), n) || k > n)
                    return usageError("--shard needs K/N with 1 <= K <= N");
                batch.sources.shardIndex = k;
                batch.sources.shardCount = n;
            } else if (name == "--perfect") {
                perfect = true;
            } else if (name == "--view") {
                if (!setCommand(Command::View)) return usageError("only one command may be given");
            } else if (name == "--help" || name == "-h") {
                if (!setCommand(Command::Help)) return usageError("only one command may be given");
            } else if (name == "--version" || name == "-V") {
                if (!setCommand(Command::Version)) return usageError("only one command may be given");
            } else if (name == "--json") {
                json = true;
            } else if (name == "--full") {
                full = true;
            } else if (name == "-o" || name == "--output") {
                if (!value(v) || v.empty()) return usageError("-o needs a file name");
                output = v;
                outputGiven = true;
            } else if (name == "--page") {
                if (!value(v) || !parseCount(v, page)) return usageError("--page needs a number from 1");
                pageGiven = true;
            } else if (name == "--frame") {
                if (!value(v) || !parseCount(v, frame)) return usageError("--frame needs a number from 1");
            } else if (name == "--thumbnail") {
                if (!value(v) || !parseCount(v, thumbnail)) return usageError("--thumbnail needs a size from 1");
            } else if (name == "--allow-partial") {
                allowPartial = true;
            } else if (name == "--op") {
                if (!value(v) || v.empty()) return usageError("--op needs NAME[=ARGS] (tabrix --help ops lists them)");
                try {
                    ops.push_back(parseOperation(v));
                    // A bare filter name may be one of the user's filters.
                    if (!ops.back().filterFile.empty()) ops.back().filterFile = resolveFilterFile(ops.back().filterFile);
                } catch (const OperationSyntaxError& e) {
                    return usageError(std::string("--op: ") + e.what());
                }
            } else if (name == "--script") {
                if (!value(v) || v.empty()) return usageError(messageText(msg::NoScriptFile));
                if (scriptGiven) return usageError("--script may be given once");
                scriptName = v;
                scriptGiven = true;
            } else if (name == "--set") {
                if (!value(v)) return usageError("--set needs KEY=VALUE");
                overrides.emplace_back(v);
            } else {
                return usageError("unknown option '" + std::string(arg) + "'");
            }
            continue;
        }
        if (!optionsEnded) {
            if (std::optional<app::SlashOption> opt = app::parseSlashOption(arg)) {
                slashOptions.push_back(std::move(*opt));
                continue;
            }
        }
        files.emplace_back(arg);
    }

    // An option the command would not use is refused rather than ignored.
    auto notFor = [&](const char* option, const char* commandName) {
        return usageError(std::string(option) + " does not apply to " + commandName);
    };
    if (command == Command::Info) {
        if (outputGiven) return notFor("-o", "--info (it writes to standard output)");
        if (frame) return notFor("--frame", "--info");
        if (allowPartial) return notFor("--allow-partial", "--info");
    }
    if ((command == Command::Decode || command == Command::Convert) && !(command == Command::Convert && outDirGiven)) {
        const char* name = command == Command::Decode ? "--decode" : "--convert";
        if (json) return notFor("--json", name);
        if (full) return notFor("--full", name);
    }
    if (!ops.empty() && command != Command::Decode && command != Command::Convert)
        return usageError("--op applies only to --decode and --convert");
    if (scriptGiven && command != Command::Decode && command != Command::Convert)
        return usageError("--script applies only to --decode and --convert");
    Script script;
    std::string scriptPath;
    if (scriptGiven) {
        const std::optional<std::string> path = findScript(scriptName);
        try {
            script = readScriptFile(path ? *path : scriptName);
        } catch (const ScriptError& e) {
            return usageError(e.text());
        }
        scriptPath = path ? *path : scriptName;
        // Output folders are the batch converter's; a filter file named for
        // another system would do nothing, which deserves a word.
        if (!(command == Command::Convert && outDirGiven))
            for (const ScriptProblem& problem : scriptProblems(script))
                if (script[problem.index].code == ConvertOperation::Code::Filter)
                    printError(scriptPath, "warning: " + problem.text);
    }
    if (command == Command::Info && !full && pageGiven) return notFor("--page", "--info without --full");
    if (command == Command::Info && !full && thumbnail) return notFor("--thumbnail", "--info without --full");
    if (command == Command::Convert && thumbnail) return notFor("--thumbnail", "--convert");
    if (command == Command::JpegTransform) {
        if (json) return notFor("--json", "--jpeg-transform");
        if (full) return notFor("--full", "--jpeg-transform");
        if (pageGiven) return notFor("--page", "--jpeg-transform");
        if (frame) return notFor("--frame", "--jpeg-transform");
        if (allowPartial) return notFor("--allow-partial", "--jpeg-transform");
        if (thumbnail) return notFor("--thumbnail", "--jpeg-transform");
    } else if (perfect) {
        return usageError("--perfect applies only to --jpeg-transform");
    }

    bool scriptStartup = false;
    for (const app::SlashOption& opt : slashOptions) scriptStartup |= opt.keyword == app::StartupKeyword::Script;
    // /SCR=NAME FILE... is the batch form too, driven by the settings.
    const bool batchForm = (command == Command::Convert && outDirGiven) || (command == Command::None && scriptStartup);
    const bool listGiven = !batch.sources.filesFrom.empty() || batch.sources.shardCount;
    if (outDirGiven && command != Command::Convert) return usageError("--out-dir applies only to --convert");
    if (batchOptionGiven && !batchForm)
        return usageError(std::string(batchOption) + " applies only to --convert FORMAT --out-dir DIR");
    if ((listGiven || batch.jobs != 1) && !batchForm && command != Command::SetTime)
        return usageError("--files-from, --shard and --jobs apply only to --convert FORMAT --out-dir DIR and --set-mtime");
    if (batchForm && command == Command::Convert) {
        if (outputGiven) return usageError("--out-dir and -o cannot both be given");
        if (!convertFormat) return usageError("the batch form needs a format: --convert FORMAT --out-dir DIR FILE...");
        if (pageGiven || frame) return usageError("--page and --frame apply only to a single --convert");
    }
    if (command == Command::SetTime && (outputGiven || !ops.empty() || pageGiven || frame || full))
        return usageError("--set-mtime takes only files (and --json, --jobs, --files-from, --shard)");

    // The settings file named by /INI applies before anything reads a setting.
    std::string iniPath;
    for (const app::SlashOption& opt : slashOptions)
        if (opt.keyword == app::StartupKeyword::Ini && !opt.value.empty()) iniPath = opt.value;
    const bool runs = command == Command::Info || command == Command::Decode || command == Command::Convert ||
                      command == Command::JpegTransform || command == Command::SetTime ||
                      command == Command::View || (command == Command::None && scriptStartup);
    if (int status = applySettings(iniPath, overrides, runs); status != kExitOk) return status;

    // The second pass: the other start-up options, in order.
    app::StartupOptions startup = app::applyStartupOptions(slashOptions);
    app::readLoadingSettings(startup);
    {
        std::string log = startup.log;
        if (log.empty())
            if (const char* env = std::getenv("TABRIX_LOG"); env && *env) log = env;
        std::string why;
        if (!log.empty() && !openLog(log, why)) return usageError("the log " + log + ": " + why);
        if (!log.empty()) {
            std::string line = "tabrix";
            for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
            logLine(line);
        }
    }
    for (const std::string& w : startup.warnings) printError(w.substr(0, w.find(':')), "warning:" + w.substr(w.find(':') + 1));
    if (startup.adjust) {
        // The start-up colour options: the first thing every loaded picture takes.
        ImageOperation record;
        record.kind = ImageOperation::Kind::Adjust;
        record.adjust = *startup.adjust;
        record.beforeScript = true;
        for (const app::SlashOption& o : slashOptions)
            if (o.keyword >= app::StartupKeyword::Red && o.keyword <= app::StartupKeyword::Negative)
                record.text += (record.text.empty() ? "" : " ") + o.text;
        ops.insert(ops.begin(), record);
    }

    installInterruptHandler();
    OutputRules rules;
    rules.allowPartial = allowPartial;
    switch (command) {
        case Command::Help:
            if (files.size() == 1 && files[0] == "settings")
                printSettingsHelp();
            else if (files.size() == 1 && files[0] == "ops")
                std::fputs(operationsHelp().c_str(), stdout);
            else if (files.size() == 1 && files[0] == "keys")
                printKeysHelp();
            else
                printHelp(registry);
            return finishStandardOutput(kExitOk);
        case Command::Version: std::printf("tabrix %s\n", TABRIX_VERSION); return finishStandardOutput(kExitOk);
        case Command::Info:
            if (files.empty()) return usageError("--info needs at least one file");
            return finishStandardOutput(commandInfo(registry, files, json, full, page, thumbnail));
        case Command::Decode:
            if (files.size() != 1) return usageError("--decode needs exactly one file");
            if (output.empty()) return usageError("--decode needs -o OUT.pam");
            return finishStandardOutput(commandDecode(registry, files[0], output, page, frame, rules, thumbnail, ops, script));
        case Command::Convert:
            if (batchForm) {
                batch.format = *convertFormat;
                batch.sources.files = files;
                batch.json = json;
                batch.allowPartial = allowPartial;
                if (files.empty() && batch.sources.filesFrom.empty())
                    return usageError("--convert --out-dir needs files (or --files-from LIST)");
                if (scriptGiven)
                    if (int status = useScriptSettings(registry, script, scriptPath, batch)) return status;
                if (!ops.empty() || !script.empty())
                    batch.operations = [&ops, &script](ImageDocument& doc, Progress* progress) {
                        Progress none;
                        return applyOperationsTo(doc, ops, progress ? *progress : none, script);
                    };
                return commandBatch(registry, batch);
            }
            if (files.size() != 1) return usageError("--convert needs exactly one file");
            if (output.empty()) return usageError("--convert needs -o OUT");
            if (!convertFormat) {
                convertFormat = formatFromName(registry, output);
                if (!convertFormat)
                    return usageError("the format cannot be told from the name '" + output +
                                      "': give it as --convert FORMAT");
            }
            return finishStandardOutput(commandConvert(registry, *convertFormat, files[0], output, page, frame, rules, ops, script));
        case Command::JpegTransform:
            if (files.empty()) return usageError("--jpeg-transform needs at least one file");
            if (outputGiven && files.size() != 1) return usageError("--jpeg-transform -o OUT takes exactly one file");
            return finishStandardOutput(commandJpegTransform(registry, transform, files, output, perfect));
        case Command::SetTime:
            batch.sources.files = files;
            if (files.empty() && batch.sources.filesFrom.empty())
                return usageError("--set-mtime needs files (or --files-from LIST)");
            return commandSetTime(registry, stampMode, batch.sources, json, batch.jobs);
        case Command::None:
            if (startup.script) {
                batch.sources.files = files;
                batch.json = json;
                batch.allowPartial = allowPartial;
                return scriptBatch(registry, *startup.script, batch, ops);
            }
            if (!displayPresent()) {
                if (files.empty()) return usageError("no command given");
                return usageError("no command given (use --info, --decode, --convert or --jpeg-transform)");
            }
            [[fallthrough]];
        case Command::View: {
            if (!viewer) {
                printProgramError("this build has no viewer window");
                return kExitFailed;
            }
            if (!displayPresent()) {
                printProgramError("no display: the viewer window needs an X11 or Wayland display, and neither "
                                     "DISPLAY nor WAYLAND_DISPLAY is set");
                return kExitFailed;
            }
            ViewRequest request;
            request.files = files;
            request.startup = startup;
            request.ops = ops;
            return viewer(registry, request);
        }
    }
    return kExitUsage;
}

}  // namespace tabrix
