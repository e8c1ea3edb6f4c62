/*
 * Runs one picture operation for a window on a worker and reports back through messages posted to
 * the owner. Start clears the owner's finished and cancel flags, posts ProcessorStarted and starts
 * a Processor. run copies the document twice, keeping one copy untouched for undo, and hands the
 * other to execute, which dispatches the operation to the processing library. Any exception
 * becomes a message id through failureMessage. The outcome is posted as result, done and ended
 * messages, and on success an undoable operation stores the original in the owner;
 * operationForMenu maps menu commands to an operation and its parameter.
 */
#include "viewer/image_processor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/errors.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/jpeg/transform.h"
#include "formats/registry.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "processing/lookup.h"
#include "processing/colour_settings.h"
#include "processing/palette_file.h"
#include "processing/resample.h"

namespace tabrix {

namespace {

// These settings are read each time an operation runs, so a change applies from the next
// operation.
constinit const NumericSetting kUndoEnabled{"Undo\\Enabled"};
constinit const NumericSetting kResizeResample{"Resize\\Resample"};
constinit const NumericSetting kResizeProportional{"Resize\\Proportional"};
constinit const NumericSetting kRotateResample{"Rotate\\Resample"};
constinit const NumericSetting kBackgroundColour{"Window\\BackgroundColor"};
constinit const NumericSetting kCountDeepColours{"Color\\CountDeepColors"};

uint32_t backgroundColour() { return kBackgroundColour.getColour(); }

// A failure with its message id, thrown inside the worker.
struct OperationFailure {
    // Carries a message id out of a worker operation; failureMessage returns it unchanged.
    uint32_t id;
};

// The five operations that apply a 256-entry lookup table; run treats them differently when they
// act on true colour.
bool isLookupOp(ProcessorOp op) {
    switch (op) {
        case ProcessorOp::Negative:
        case ProcessorOp::ColourBalance:
        case ProcessorOp::BrightnessContrast:
        case ProcessorOp::Solarize:
        case ProcessorOp::Gamma: return true;
        default: return false;
    }
}

// Operations that leave no undo state, even when undo is enabled.
bool isUndoable(ProcessorOp op) {
    return op != ProcessorOp::ScreenCapture && op != ProcessorOp::PasteAsNew && op != ProcessorOp::Copy &&
           op != ProcessorOp::Wallpaper;
}

// The worker's receiver: the owner's cancel flag decides, and its end is
// announced to the owner.
class NiceThreadProgress : public Progress {
public:
    explicit NiceThreadProgress(ProcessorOwner& owner) : owner_(owner) {}
    // In run this receiver is destroyed after ProcessorEnded and ProcessorNewPicture are posted,
    // so ProcessorProgressEnded is the last message of an operation.
    ~NiceThreadProgress() override { owner_.post({wm::ProcessorProgressEnded, 0, nullptr}); }
    // Ignores the counts and just returns the owner's cancel flag.
    bool step(uint32_t, uint32_t) override { return owner_.cancelRequested.load(); }

private:
    ProcessorOwner& owner_;
};

// A load receiver for the JPEG path that stops when the owner cancels.
class ReloadProgress : public ReadProgress {
public:
    explicit ReloadProgress(Progress& outer) : outer_(outer) {}
    // Forwards load progress to the worker's receiver, so a cancel also stops the reload.
    bool step(uint32_t done, uint32_t total) override { return outer_.step(done, total); }

private:
    Progress& outer_;
};

// The message of the exception in flight, as a load reports it.
uint32_t failureMessage(std::string& detail) {
    // Must be called from inside a catch handler, because the bare throw rethrows the exception
    // being handled. An invalid_argument leaves its text in detail. Anything else asks the format
    // registry for a load message and falls back to UnknownError when it has none.
    try {
        throw;
    } catch (OperationFailure f) {
        return f.id;
    } catch (const std::invalid_argument& e) {
        detail = e.what();
        return msg::OperationBadValue;
    } catch (PALERROR e) {
        return messageForPaletteError(e);
    } catch (...) {
        const uint32_t id = builtinFormats().messageForLoadException();
        return id ? id : msg::UnknownError;
    }
}

const std::array<uint32_t, 256>& tableOf(const ProcessorParams& params) {
    // A missing table is a bad value, reported as OperationBadValue through failureMessage.
    if (!params.table) throw std::invalid_argument("no lookup table");
    return *params.table;
}

// Code 26: a deep picture on a display of few colours is reduced for it.
bool reduceForDisplay(ImageDocument& doc, Progress& progress, const DisplayColours& display) {
    // Nothing is done, and the operation counts as completed, when the display's colour count is 0
    // or above 256, when the picture already has 8 bits or fewer, or when Color\CountDeepColors is
    // set.
    if (display.count == 0 || display.count > 256 || doc.image().bitsPerPixel() <= 8 || kCountDeepColours.enabled())
        return true;
    using namespace keys;
    // The palette and dither settings come from one of three groups: a palette that is not fixed,
    // a fixed palette of 16 colours or fewer, or a larger fixed one. The colour count is raised to
    // at least 2.
    const bool sixteen = display.count <= 16;
    const NumericSetting& paletteType = !display.fixedPalette ? kDitherPalettePaletteType
                                        : sixteen             ? kDither16FixSysColorPaletteType
                                                              : kDither256FixSysColorPaletteType;
    const NumericSetting& ditherType = !display.fixedPalette ? kDitherPaletteDitherType
                                       : sixteen             ? kDither16FixSysColorDitherType
                                                             : kDither256FixSysColorDitherType;
    return reduceColors(doc, &progress, std::max<uint32_t>(2, display.count),
                        reduceOptionsFrom(paletteType.get(), ditherType.get()));
}

// Code 29 on the document's file, written back in place; the document is
// then the file's new picture.
bool transformFile(ImageDocument& doc, Progress& progress, const ProcessorParams& params) {
    // A document without a file name cannot be transformed in place.
    if (params.fileName.empty()) throw OperationFailure{msg::OperationNeedsFile};
    const auto code = JpegTransform(params.param1);
    // Only codes from 1 to Rotate270 are accepted; 0 and higher values are bad values.
    if (params.param1 == 0 || params.param1 > uint32_t(JpegTransform::Rotate270))
        throw std::invalid_argument("unknown JPEG transformation");
    // The whole file is read, within memoryInputLimit, and transformed in memory. When there is
    // nothing to do or the transform is refused, the file and the document stay as they are and
    // the operation still counts as completed.
    const std::vector<uint8_t> source = readInputWhole(params.fileName, memoryInputLimit());
    MemoryOutFile out;
    const JpegTransformResult result =
        transformJPEG(source, code, out, progress, JpegTransformOptions::fromSettings());
    if (result.nothingToDo() || result.refused) return true;
    const std::vector<uint8_t>& bytes = out.data();
    {
        // A link stays a link: the file it names is replaced, beside itself.
        std::string target = params.fileName;
        // realpath follows every link; if it fails, the name is used as given.
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
        struct stat old;
        // Only an existing regular file is replaced. WriteFailed is not one of failureMessage's
        // named types, so it reaches its last handler.
        if (::stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) throw OUTFILEERROR::WriteFailed;
        // The old file's owner and mode are kept, and the old file is replaced only if commit
        // succeeds.
        AtomicFile file(target);
        file.keepOwnerAndMode(old);
        OutFile stream(file.release());
        stream.write(bytes.data(), bytes.size());
        stream.close();
        if (!file.commit()) throw OUTFILEERROR::WriteFailed;
    }
    // The new picture is loaded from the bytes in memory rather than read again from disk, keeping
    // the page number. The document is replaced only after the load succeeds; a load error becomes
    // an OperationFailure.
    ImageDocument fresh;
    fresh.pageNumber = doc.pageNumber;
    MemoryInStream in(bytes.data(), bytes.size(), 0, params.fileName);
    ReloadProgress reload(progress);
    const uint32_t id = loadDocument(builtinFormats(), in, fresh, reload);
    if (id) throw OperationFailure{id};
    doc = fresh;
    return true;
}

}  // namespace

std::array<uint32_t, 256> negativeTable() {
    std::array<uint32_t, 256> t{};
    // Each index maps to its complement in all three channels: 0 gives 0xFFFFFF and 255 gives 0.
    for (uint32_t i = 0; i < 256; ++i) t[i] = (255 - i) * 0x010101u;
    return t;
}

// Returns nothing for a command it does not handle or a number out of range.
std::optional<MenuOperation> operationForMenu(MenuCommand command, uint32_t number) {
    switch (command) {
        case MenuCommand::MirrorLeftRight: return MenuOperation{ProcessorOp::Mirror, 0};
        case MenuCommand::FlipTopBottom: return MenuOperation{ProcessorOp::Flip, 0};
        case MenuCommand::RotateClockwise: return MenuOperation{ProcessorOp::RotateClockwise, 0};
        case MenuCommand::RotateCounterClockwise: return MenuOperation{ProcessorOp::RotateCounterClockwise, 0};
        case MenuCommand::RotateUpsideDown: return MenuOperation{ProcessorOp::Rotate180, 0};
        case MenuCommand::RotateByAngle: return MenuOperation{ProcessorOp::RotateAngle, 0};
        case MenuCommand::ReverseColours: return MenuOperation{ProcessorOp::Negative, 0};
        case MenuCommand::JpegCommand: {
            // Mirror, flip, counter-clockwise, clockwise, upside down.
            static constexpr uint32_t kCodes[] = {1, 2, 7, 5, 6};
            // number indexes kCodes, so 3 yields code 5.
            if (number >= std::size(kCodes)) return std::nullopt;
            return MenuOperation{ProcessorOp::JpegTransform, kCodes[number]};
        }
        case MenuCommand::FilterCommand:
            // Filter numbers run from 0 to kMosaicFilter inclusive.
            if (number > kMosaicFilter) return std::nullopt;
            return MenuOperation{ProcessorOp::Filter, number};
    }
    return std::nullopt;
}

ImageProcessor::Processor::Processor(ProcessorOwner& owner, const ImageDocument& document, ProcessorOp op,
                                     ProcessorParams params)
    : owner_(owner), document_(document), op_(op), params_(std::move(params)) {}

std::unique_ptr<ImageProcessor::Processor> ImageProcessor::Start(ProcessorOwner& owner,
                                                                 const ImageDocument& document, ProcessorOp op,
                                                                 ProcessorParams params) {
    // The flags are reset before the worker exists, so a cancel or finished state left from the
    // previous operation cannot affect this one. ProcessorStarted carries the operation's number.
    owner.finished.store(false);
    owner.cancelRequested.store(false);
    owner.post({wm::ProcessorStarted, uint32_t(op), nullptr});
    auto worker = std::make_unique<Processor>(owner, document, op, std::move(params));
    worker->start();
    return worker;
}

bool ImageProcessor::Processor::execute(ImageDocument& doc, Progress& progress) {
    // Every operation below builds new pixels, or writes through
    // Image::mutablePixels, which first gives the image pixels of its own
    // when they are shared: the viewed document, the undo document and the
    // frames of an animation never see a write, whatever Undo\Enabled says.
    const ProcessorParams& p = params_;
    switch (op_) {
        case ProcessorOp::RotateClockwise: return rotateQuarter(doc, &progress, 1);
        case ProcessorOp::RotateCounterClockwise: return rotateQuarter(doc, &progress, 3);
        case ProcessorOp::Rotate180: return rotateQuarter(doc, &progress, 2);
        case ProcessorOp::RotateAngle:
            // param1 is signed fixed point with 16 fraction bits: 0x005A0000 gives 90.0 and
            // 0xFFFF0000 gives -1.0.
            return rotateAngle(doc, &progress, int32_t(p.param1) / 65536.0, kRotateResample.enabled(),
                               backgroundColour());
        case ProcessorOp::Flip: return flipVertical(doc, &progress);
        case ProcessorOp::Mirror: return mirrorHorizontal(doc, &progress);
        case ProcessorOp::Resize: {
            // Resize\Proportional adds the proportional and both centring flags, and
            // Resize\Resample chooses filtered over point resizing. Both get the window's
            // background colour.
            const uint32_t flags = kResizeProportional.enabled()
                                       ? resizeflags::Proportional | resizeflags::CentreX | resizeflags::CentreY
                                       : 0;
            return kResizeResample.enabled() ? resizeFiltered(doc, &progress, p.param1, p.param2, flags,
                                                              backgroundColour())
                                             : resizePoint(doc, &progress, p.param1, p.param2, flags,
                                                           backgroundColour());
        }
        // Setting the resolution always reports completion.
        case ProcessorOp::SetResolution: setResolution(doc, p.resolution, true); return true;
        case ProcessorOp::BlackWhite:
            // The threshold runs only if the table pass completed.
            return applyLookupTable(doc, tableOf(p).data(), p.param2, &progress) &&
                   thresholdToBlackWhite(doc, &progress);
        case ProcessorOp::Grey: return convertToGrey(doc, &progress);
        case ProcessorOp::Reduce16: return reduceColors(doc, &progress, 16, p.reduce);
        // A param2 of 0 means 256 colours.
        case ProcessorOp::Reduce256: return reduceColors(doc, &progress, p.param2 ? p.param2 : 256, p.reduce);
        case ProcessorOp::TrueColour: return toTrueColor(doc, &progress);
        case ProcessorOp::Negative:
        case ProcessorOp::ColourBalance:
        case ProcessorOp::BrightnessContrast:
        case ProcessorOp::Solarize:
        case ProcessorOp::Gamma: return applyLookupTable(doc, tableOf(p).data(), p.param2, &progress);
        case ProcessorOp::PaletteEdit: {
            // Only an 8-bit picture has its palette replaced, on a copy of the image that is then
            // given back to the document.
            if (doc.image().bitsPerPixel() != 8) throw OperationFailure{msg::OperationNeedsIndexed};
            if (p.palette.empty()) throw std::invalid_argument("an empty palette");
            Image image = doc.image();
            image.palette() = p.palette;
            doc.setImage(std::move(image));
            return true;
        }
        case ProcessorOp::ApplyPalette:
            return mapToPalette(doc, p.palette, p.reduce.dither == DitherType::Diffusion, &progress);
        case ProcessorOp::Reserved: return true;
        case ProcessorOp::Filter: {
            // A custom kernel takes precedence over param2. Otherwise param2 is the mosaic number
            // or a built-in kernel number, and an unknown number is a bad value.
            if (p.kernel) return convolve(doc, &progress, *p.kernel);
            if (p.param2 == kMosaicFilter) return applyMosaic(doc, &progress, backgroundColour());
            const std::optional<ConvolutionKernel> builtin = builtinKernel(p.param2);
            if (!builtin) throw std::invalid_argument("no filter number " + std::to_string(p.param2));
            return convolve(doc, &progress, *builtin);
        }
        case ProcessorOp::Crop: return cropSelection(doc, &progress, p.rect);
        case ProcessorOp::PasteAsNew:
            if (!p.pasted) throw std::invalid_argument("nothing to paste");
            // The document becomes the pasted one and is then reduced to suit a display of few
            // colours.
            doc = *p.pasted;
            return reduceForDisplay(doc, progress, p.display);
        case ProcessorOp::JpegTransform: return transformFile(doc, progress, p);
        case ProcessorOp::Paste:
        case ProcessorOp::Cut:
        case ProcessorOp::ScreenCapture:
        case ProcessorOp::Copy:
        // These operations are reported as unavailable here.
        case ProcessorOp::Wallpaper: throw OperationFailure{msg::OperationNotAvailable};
    }
    // An op value outside the cases above ends here as a bad value.
    throw std::invalid_argument("unknown operation " + std::to_string(uint32_t(op_)));
}

void ImageProcessor::Processor::run() {
    uint32_t failure = 0;
    {
        NiceThreadProgress progress(owner_);
        // Undo is decided at the start, so changing the setting during the run has no effect on
        // this operation.
        const bool undoEnabled = kUndoEnabled.enabled();
        // The document as it was: what the window shows, kept for undo.
        auto original = std::make_shared<const ImageDocument>(document_);
        // execute works only on this copy; original keeps the document as it was.
        auto result = std::make_shared<ImageDocument>(document_);
        bool completed = false;
        try {
            completed = execute(*result, progress);
        } catch (...) {
            // An invalid_argument's text goes to detail_.
            failure = failureMessage(detail_);
        }
        result_ = failure;
        // Lookups on true colour are those without kLookupIndexedBit in param2.
        const bool lookupOnTrueColour = isLookupOp(op_) && !(params_.param2 & kLookupIndexedBit);
        // finished is set before any result is posted.
        owner_.finished.store(true);
        if (failure == 0) {
            // A cancel requested after execute returned still discards the result. Only
            // true-colour lookups post anything then: the original document and ProcessorDone.
            if (owner_.cancelRequested.load() || !completed) {
                if (lookupOnTrueColour) {
                    owner_.post({wm::ProcessorResult, 0, original});
                    owner_.post({wm::ProcessorDone, uint32_t(op_), nullptr});
                }
            } else {
                // On success the result is posted and, for undoable operations, the original
                // becomes the owner's undo document; ProcessorDone follows, except for true-colour
                // lookups.
                owner_.post({wm::ProcessorResult, 0, result});
                if (undoEnabled && isUndoable(op_)) {
                    owner_.lastUndoableOp = op_;
                    owner_.undoDocument = original;
                }
                if (!lookupOnTrueColour) owner_.post({wm::ProcessorDone, uint32_t(op_), nullptr});
            }
        }
        // ProcessorEnded is posted in every case, carrying 0 or the failure id.
        owner_.post({wm::ProcessorEnded, failure, nullptr});
        // Screen captures and pastes as new announce a new picture whenever nothing failed,
        // whether cancelled or not.
        if (failure == 0 && (op_ == ProcessorOp::ScreenCapture || op_ == ProcessorOp::PasteAsNew))
            owner_.post({wm::ProcessorNewPicture, 0, nullptr});
    }
}

}  // namespace tabrix
