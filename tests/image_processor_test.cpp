// The operation engine driven by a fake owner: the events and their order,
// undo, cancel, the error path, and the rule that the viewed document never
// sees a write.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/pipeline.h"
#include "core/settings.h"
#include "formats/registry.h"
#include "core/strings.h"
#include "processing/geometry.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"
#include "viewer/image_processor.h"

namespace tabrix {
namespace {

class FakeOwner : public ProcessorOwner {
public:
    // Takes the place of the window that owns a processor. It records every event the worker posts
    // and can raise the cancel flag the moment the start event arrives, so tests can check the
    // exact event sequence and the cancel path.
    void post(ProcessorEvent event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is raised while the start event is being posted, so the operation sees the
        // cancel before it does any work. The start event is still recorded.
        if (event.id == wm::ProcessorStarted && cancelOnStart) cancelRequested.store(true);
        events.push_back(std::move(event));
    }
    // Called only after runOp has joined the worker, so the list is complete. Returns the event
    // ids in posting order, which the tests compare against an expected sequence.
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> out;
        for (const ProcessorEvent& e : events) out.push_back(e.id);
        return out;
    }
    // Returns the first event with the given id, or null when none was posted; tests use the null
    // case to tell a delivered result from a dropped one.
    const ProcessorEvent* find(uint32_t id) const {
        for (const ProcessorEvent& e : events)
            if (e.id == id) return &e;
        return nullptr;
    }

    // Set before the run starts; post reads it under the lock.
    bool cancelOnStart = false;
    // Every posted event in arrival order, public so tests can read each event's value and
    // document directly.
    std::vector<ProcessorEvent> events;

private:
    std::mutex mutex_;
};

// Runs one operation to its end on the worker thread.
std::unique_ptr<ImageProcessor::Processor> runOp(FakeOwner& owner, const ImageDocument& doc, ProcessorOp op,
                                                 ProcessorParams params = {}) {
    // Start hands the operation to a worker thread. Joining here makes every test synchronous, and
    // the worker is returned so its result() code can still be checked.
    auto worker = ImageProcessor::Start(owner, doc, op, std::move(params));
    worker->join();
    return worker;
}

ImageDocument trueColourDoc(uint32_t w, uint32_t h, uint32_t seed) {
    ImageDocument d;
    d.setImage(testsupport::trueColour(w, h, seed));
    return d;
}

// Compares only width * bitsPerPixel / 8 bytes of each row, so any padding past a row's pixels is
// ignored; palettes are not compared. A 21-pixel 24-bit row gives 63 bytes.
bool sameBytes(const Image& a, const Image& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.bitsPerPixel() != b.bitsPerPixel()) return false;
    for (uint32_t r = 0; r < a.height(); ++r)
        if (std::memcmp(a.row(r), b.row(r), size_t(a.width()) * a.bitsPerPixel() / 8) != 0) return false;
    return true;
}

// The lookup table is shared and immutable; param2 is copied as given. The tests pass either 0 or
// 0x10000, the bit 16 that the indexed cases set.
ProcessorParams negativeParams(uint32_t param2) {
    ProcessorParams p;
    p.table = std::make_shared<const std::array<uint32_t, 256>>(negativeTable());
    p.param2 = param2;
    return p;
}

using Events = std::vector<uint32_t>;
using namespace wm;

class ImageProcessorTest : public testsupport::SettingsTest {};

// A successful mirror posts five events in a fixed order. Start and Done carry the operation code,
// and Ended carries 0 for success.
TEST_F(ImageProcessorTest, EventsInOrderAndUndoRecorded) {
    const ImageDocument viewed = trueColourDoc(21, 11, 1);
    const Image pristine = viewed.image().clone();
    FakeOwner owner;
    auto worker = runOp(owner, viewed, ProcessorOp::Mirror);
    EXPECT_EQ(owner.ids(), (Events{ProcessorStarted, ProcessorResult, ProcessorDone, ProcessorEnded,
                                   ProcessorProgressEnded}));
    EXPECT_EQ(owner.events[0].value, uint32_t(ProcessorOp::Mirror));
    EXPECT_EQ(owner.find(ProcessorDone)->value, uint32_t(ProcessorOp::Mirror));
    EXPECT_EQ(owner.find(ProcessorEnded)->value, 0u);
    // The worker also marks the owner finished once it ends.
    EXPECT_TRUE(owner.finished.load());
    // The result is the mirrored picture; the viewed one is untouched and kept for undo.
    ImageDocument expected = viewed;
    // The expected picture comes from applying the geometry routine to a copy, so the processor is
    // checked against that routine rather than against stored bytes.
    ASSERT_TRUE(mirrorHorizontal(expected, nullptr));
    ASSERT_TRUE(owner.find(ProcessorResult)->document);
    EXPECT_TRUE(sameBytes(owner.find(ProcessorResult)->document->image(), expected.image()));
    // The viewed document still matches the clone taken before the run, so the operation wrote
    // only into its own pixels.
    EXPECT_TRUE(sameBytes(viewed.image(), pristine));
    ASSERT_TRUE(owner.lastUndoableOp.has_value());
    EXPECT_EQ(*owner.lastUndoableOp, ProcessorOp::Mirror);
    ASSERT_TRUE(owner.undoDocument);
    // The undo document shares pixel memory with the viewed picture instead of duplicating it.
    // That holds only because the viewed pixels are never written.
    EXPECT_TRUE(owner.undoDocument->image().sharesPixelsWith(viewed.image()));
}

TEST_F(ImageProcessorTest, UndoOffRecordsNothing) {
    // With undo disabled by an override, the result still arrives, but neither the undo operation
    // nor the undo document is recorded.
    ASSERT_TRUE(settings::addOverride("Undo\\Enabled=0"));
    const ImageDocument viewed = trueColourDoc(8, 8, 2);
    FakeOwner owner;
    runOp(owner, viewed, ProcessorOp::Flip);
    EXPECT_NE(owner.find(ProcessorResult), nullptr);
    EXPECT_FALSE(owner.lastUndoableOp.has_value());
    EXPECT_FALSE(owner.undoDocument);
}

TEST_F(ImageProcessorTest, OperationsThatCannotBeUndoneLeaveTheUndoState) {
    ImageDocument pasted = trueColourDoc(5, 4, 3);
    FakeOwner owner;
    ProcessorParams p;
    // The pasted picture travels in the params as a shared const document and replaces the 9 x 9
    // viewed one, which is why the result is 5 wide.
    p.pasted = std::make_shared<const ImageDocument>(pasted);
    runOp(owner, trueColourDoc(9, 9, 4), ProcessorOp::PasteAsNew, p);
    // A new picture: the view is reset after the end.
    EXPECT_EQ(owner.ids(), (Events{ProcessorStarted, ProcessorResult, ProcessorDone, ProcessorEnded,
                                   ProcessorNewPicture, ProcessorProgressEnded}));
    EXPECT_EQ(owner.find(ProcessorResult)->document->image().width(), 5u);
    EXPECT_FALSE(owner.lastUndoableOp.has_value());
}

TEST_F(ImageProcessorTest, LookupTableOnTrueColourSkipsTheDoneEvent) {
    const ImageDocument viewed = trueColourDoc(6, 5, 5);
    FakeOwner owner;
    runOp(owner, viewed, ProcessorOp::Negative, negativeParams(0));
    // A lookup table on true colour posts four events, with no Done. The first byte is inverted,
    // so a byte of 40 comes back as 215.
    EXPECT_EQ(owner.ids(), (Events{ProcessorStarted, ProcessorResult, ProcessorEnded, ProcessorProgressEnded}));
    const Image& out = owner.find(ProcessorResult)->document->image();
    EXPECT_EQ(out.row(0)[0], 255 - viewed.image().row(0)[0]);
    // On an indexed picture (bit 16) the window gets the Done event.
    ImageDocument indexed;
    // A 6 x 5 indexed picture with four palette colours.
    indexed.setImage(testsupport::indexed(6, 5, testsupport::colours(4, 1), 2));
    FakeOwner owner2;
    runOp(owner2, indexed, ProcessorOp::Negative, negativeParams(0x10000));
    EXPECT_EQ(owner2.ids(), (Events{ProcessorStarted, ProcessorResult, ProcessorDone, ProcessorEnded,
                                    ProcessorProgressEnded}));
    // Only the palette changed.
    EXPECT_TRUE(owner2.find(ProcessorResult)->document->image().sharesPixelsWith(indexed.image()));
    // The first palette entry is inverted in all three channels: 0x102030 would come back as
    // 0xEFDFCF.
    EXPECT_EQ(owner2.find(ProcessorResult)->document->image().palette()[0], indexed.image().palette()[0] ^ 0xFFFFFF);
}

TEST_F(ImageProcessorTest, CancelDropsTheResult) {
    const ImageDocument viewed = trueColourDoc(40, 30, 6);
    const Image pristine = viewed.image().clone();
    // A turn, a resolution change (which never asks the progress receiver)
    // and a lookup table on an indexed picture: nothing comes back.
    struct Case {
        ProcessorOp op;
        ProcessorParams params;
    };
    ProcessorParams resolution;
    resolution.resolution = {300, 300, ResolutionUnit::Inch};
    // Each case cancels on start and must post only Started, Ended and ProgressEnded: no result
    // and no undo, yet finished is still set.
    for (const Case& c : {Case{ProcessorOp::RotateClockwise, {}}, Case{ProcessorOp::SetResolution, resolution},
                          Case{ProcessorOp::Negative, negativeParams(0x10000)}}) {
        SCOPED_TRACE(uint32_t(c.op));
        FakeOwner owner;
        owner.cancelOnStart = true;
        runOp(owner, viewed, c.op, c.params);
        EXPECT_EQ(owner.ids(), (Events{ProcessorStarted, ProcessorEnded, ProcessorProgressEnded}));
        EXPECT_FALSE(owner.lastUndoableOp.has_value());
        EXPECT_TRUE(owner.finished.load());
    }
    // A cancelled lookup table on a true-colour picture hands back the
    // unchanged document, so the window drops its live preview.
    FakeOwner owner;
    owner.cancelOnStart = true;
    // A cancelled lookup-table run on true colour still posts a result and Done. The result's
    // pixels are the viewed ones, shared rather than copied, and Done carries the operation code.
    runOp(owner, viewed, ProcessorOp::BrightnessContrast, negativeParams(0));
    EXPECT_EQ(owner.ids(), (Events{ProcessorStarted, ProcessorResult, ProcessorDone, ProcessorEnded,
                                   ProcessorProgressEnded}));
    EXPECT_TRUE(owner.find(ProcessorResult)->document->image().sharesPixelsWith(viewed.image()));
    EXPECT_EQ(owner.find(ProcessorDone)->value, uint32_t(ProcessorOp::BrightnessContrast));
    EXPECT_TRUE(sameBytes(viewed.image(), pristine));
}

// With undo off nothing copies the pixels ahead: the operations must still
// never write into memory the viewed document (and an animation's frames)
// share.
TEST_F(ImageProcessorTest, TheViewedDocumentNeverSeesAWrite) {
    // Runs every check twice, once with undo off and once with it on.
    for (const char* undo : {"Undo\\Enabled=0", "Undo\\Enabled=1"}) {
        SCOPED_TRACE(undo);
        // Clearing and resetting before each round keeps the previous round's override from still
        // applying.
        settings::clearOverrides();
        settings::resetCachesForTesting();
        ASSERT_TRUE(settings::addOverride(undo));
        const ImageDocument viewed = trueColourDoc(33, 17, 7);
        const Image pristine = viewed.image().clone();
        for (ProcessorOp op : {ProcessorOp::Negative, ProcessorOp::Gamma, ProcessorOp::BlackWhite}) {
            FakeOwner owner;
            // All three operations use the negative table; BlackWhite gets 0x10000 in param2, the
            // other two get 0.
            runOp(owner, viewed, op, negativeParams(op == ProcessorOp::BlackWhite ? 0x10000 : 0));
            ASSERT_NE(owner.find(ProcessorResult), nullptr);
            // The result must differ from the original, so the untouched check below cannot pass
            // merely because nothing was done.
            EXPECT_FALSE(sameBytes(owner.find(ProcessorResult)->document->image(), pristine));
            EXPECT_TRUE(sameBytes(viewed.image(), pristine));
        }
        ImageDocument indexed;
        indexed.setImage(testsupport::indexed(9, 9, testsupport::colours(5, 2), 3));
        const Palette before = indexed.image().palette();
        ProcessorParams edit;
        // A second five-colour set: the result must take its entry 2, while every entry of the
        // indexed document stays as before.
        edit.palette = testsupport::colours(5, 9);
        FakeOwner owner;
        runOp(owner, indexed, ProcessorOp::PaletteEdit, edit);
        EXPECT_EQ(owner.find(ProcessorResult)->document->image().palette()[2], edit.palette[2]);
        for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(indexed.image().palette()[i], before[i]);
    }
}

TEST_F(ImageProcessorTest, FailuresAreReportedLikeLoadErrors) {
    struct Case {
        ProcessorOp op;
        uint32_t param1, param2;
        uint32_t message;
    };
    // Each case fails before any result is posted, and each names the message code it expects in
    // the end event.
    const Case cases[] = {
        {ProcessorOp::Paste, 0, 0, msg::OperationNotAvailable},
        {ProcessorOp::Cut, 0, 0, msg::OperationNotAvailable},
        {ProcessorOp::ScreenCapture, 0, 0, msg::OperationNotAvailable},
        {ProcessorOp::Copy, 0, 0, msg::OperationNotAvailable},
        {ProcessorOp::Wallpaper, 1, 0, msg::OperationNotAvailable},
        {ProcessorOp::Filter, 0, 23, msg::OperationBadValue},
        {ProcessorOp::PaletteEdit, 0, 0, msg::OperationNeedsIndexed},
        {ProcessorOp::JpegTransform, 5, 0, msg::OperationNeedsFile},
        {ProcessorOp(77), 0, 0, msg::OperationBadValue},
        // 45 degrees of a 1 x 60000 line: too large a picture.
        {ProcessorOp::RotateAngle, 45u << 16, 0, msg::ImageTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(uint32_t(c.op));
        ImageDocument viewed;
        // Only the rotate case gets the 1 x 60000 picture. Turned 45 degrees, its bounding box
        // would be about 42427 pixels each way (60000 × sin 45° plus the one-pixel width).
        viewed.setImage(c.op == ProcessorOp::RotateAngle ? Image(1, 60000, 24, 0) : Image(4, 4, 24, 0));
        FakeOwner owner;
        ProcessorParams p;
        p.param1 = c.param1;
        p.param2 = c.param2;
        auto worker = runOp(owner, viewed, c.op, p);
        // A failure posts just three events. The message code sits in the end event and is also
        // returned by result().
        EXPECT_EQ(owner.ids(), (Events{ProcessorStarted, ProcessorEnded, ProcessorProgressEnded}));
        EXPECT_EQ(owner.find(ProcessorEnded)->value, c.message);
        EXPECT_EQ(worker->result(), c.message);
        EXPECT_FALSE(owner.lastUndoableOp.has_value());
        // Every failure code has a non-empty message string, so the window can show it like a load
        // error.
        EXPECT_FALSE(std::string(loadString(c.message)).empty());
    }
}

TEST_F(ImageProcessorTest, AngleArrivesInSixteenDotSixteen) {
    // Stored as 0xBBGGRR, 255 is red. In a 24-bit pixel it reads as bytes 0, 0, 255, which is what
    // the corner check expects.
    ASSERT_TRUE(settings::addOverride("Window\\BackgroundColor=255"));  // red, stored 0xBBGGRR
    const ImageDocument viewed = trueColourDoc(13, 7, 8);
    for (auto [degrees, turns] : {std::pair<int32_t, int>{90, 1}, {-90, 3}, {180, 2}}) {
        FakeOwner owner;
        ProcessorParams p;
        // The angle is whole degrees times 65536. For -90 the int32 value -5898240 is cast to
        // uint32, so its two's-complement bits arrive and must equal three quarter turns.
        p.param1 = uint32_t(degrees * 65536);
        runOp(owner, viewed, ProcessorOp::RotateAngle, p);
        ImageDocument expected = viewed;
        // The reference comes from the quarter-turn routine on a copy of the viewed document.
        ASSERT_TRUE(rotateQuarter(expected, nullptr, turns));
        ASSERT_NE(owner.find(ProcessorResult), nullptr);
        EXPECT_TRUE(sameBytes(owner.find(ProcessorResult)->document->image(), expected.image()));
    }
    // 45 degrees: the corners take the background colour.
    FakeOwner owner;
    ProcessorParams p;
    // 45 << 16 is 45.0 in 16.16. The first pixel of row 0 lies outside the turned picture, so it
    // is filled with the background.
    p.param1 = 45u << 16;
    runOp(owner, viewed, ProcessorOp::RotateAngle, p);
    const uint8_t* corner = owner.find(ProcessorResult)->document->image().row(0);
    EXPECT_EQ(corner[0], 0);
    EXPECT_EQ(corner[1], 0);
    EXPECT_EQ(corner[2], 255);
}

// Code 29 turns the JPEG file itself; the result is the file's new picture.
TEST_F(ImageProcessorTest, JpegTransformationRewritesTheFile) {
    // The scratch directory holds a copy of the corpus file so the test can rewrite it freely.
    testsupport::ScratchDir dir("jpegop");
    const testsupport::Bytes original =
        testsupport::readFile(std::string(TABRIX_TEST_DATA) + "/corpus/jpeg/cjpeg-baseline-444.jpg");
    ASSERT_FALSE(original.empty());
    dir.save("a.jpg", original);
    // Turned through a link, which stays a link to the turned file.
    ASSERT_EQ(::symlink("a.jpg", (dir.path() + "/link.jpg").c_str()), 0);
    ImageDocument viewed;
    {
        MemoryInStream in(original.data(), original.size());
        ReadProgress quiet;
        // Decoded from memory to get the viewed picture; loadDocument returns 0 on success.
        ASSERT_EQ(loadDocument(builtinFormats(), in, viewed, quiet), 0u);
    }
    ASSERT_EQ(viewed.image().width(), 101u);
    FakeOwner owner;
    ProcessorParams p;
    p.param1 = 5;  // clockwise
    // The operation gets the link's path, not the file's. Afterwards a.jpg has new bytes and
    // link.jpg is still a symlink, so the file was rewritten through the link instead of the link
    // being replaced.
    p.fileName = dir.path() + "/link.jpg";
    auto worker = runOp(owner, viewed, ProcessorOp::JpegTransform, p);
    ASSERT_EQ(worker->result(), 0u);
    EXPECT_EQ(owner.ids(), (Events{ProcessorStarted, ProcessorResult, ProcessorDone, ProcessorEnded,
                                   ProcessorProgressEnded}));
    const testsupport::Bytes now = dir.load("a.jpg");
    EXPECT_NE(now, original);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/link.jpg"));
    ImageDocument reread;
    MemoryInStream in(now.data(), now.size());
    ReadProgress quiet;
    // The rewritten file is decoded again and must equal the posted result byte for byte.
    ASSERT_EQ(loadDocument(builtinFormats(), in, reread, quiet), 0u);
    const Image& result = owner.find(ProcessorResult)->document->image();
    // Turned: the old height is the new width, less a partial block at the
    // edge that cannot move (67 rows: 3 go).
    EXPECT_EQ(result.width(), 64u);
    EXPECT_EQ(result.height(), 101u);
    EXPECT_TRUE(sameBytes(result, reread.image()));
    // A file transformation is still recorded as the last undoable operation.
    EXPECT_EQ(*owner.lastUndoableOp, ProcessorOp::JpegTransform);
}

// Each 8 x 8 block of the mosaic shows one colour; a picture smaller than
// a block becomes one colour.
TEST_F(ImageProcessorTest, MosaicMakesBlocksOfOneColour) {
    // 40 x 24 is exactly 5 x 3 blocks; 5 x 3 is smaller than a single block.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{40, 24}, {5, 3}}) {
        SCOPED_TRACE(w);
        FakeOwner owner;
        ProcessorParams p;
        // The mosaic is chosen through param2, like any other filter number.
        p.param2 = kMosaicFilter;
        runOp(owner, trueColourDoc(w, h, 9), ProcessorOp::Filter, p);
        ASSERT_NE(owner.find(ProcessorResult), nullptr) << owner.find(ProcessorEnded)->value;
        const Image& out = owner.find(ProcessorResult)->document->image();
        ASSERT_EQ(out.width(), w);
        ASSERT_EQ(out.height(), h);
        size_t uneven = 0;
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t x = 0; x < w; ++x) {
                // Each pixel is compared with the top-left pixel of its block, and the min keeps
                // that pixel inside the picture. At x = 13 in the 40-wide case the block starts at
                // 8; in the 5 x 3 case every pixel compares with (0, 0).
                const uint32_t br = std::min(r / 8 * 8, h - 1), bx = std::min(x / 8 * 8, w - 1);
                uneven += std::memcmp(out.row(r) + 3 * x, out.row(br) + 3 * bx, 3) != 0;
            }
        EXPECT_EQ(uneven, 0u);
    }
}

// A filter number runs its built-in kernel; a kernel handed over (a user's
// filter) wins over the number.
TEST_F(ImageProcessorTest, FiltersRunTheirKernel) {
    const ImageDocument viewed = trueColourDoc(23, 17, 4);
    const ConvolutionKernel shift = ConvolutionKernel::fromReal(3, 1, false, 0, 1, std::vector<double>{0, 0, 1});
    struct Case {
        uint32_t number;
        std::shared_ptr<const ConvolutionKernel> kernel;
        ConvolutionKernel expected;
    };
    // Filters 9 and 17 use their built-in kernels. The third case passes number 9 together with a
    // handed-over kernel, and the expected output is that kernel's, so it overrides the number.
    const Case cases[] = {
        {9, nullptr, *builtinKernel(9)},
        {17, nullptr, *builtinKernel(17)},
        {9, std::make_shared<const ConvolutionKernel>(shift), shift},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        FakeOwner owner;
        ProcessorParams p;
        p.param2 = c.number;
        p.kernel = c.kernel;
        runOp(owner, viewed, ProcessorOp::Filter, p);
        ASSERT_NE(owner.find(ProcessorResult), nullptr) << owner.find(ProcessorEnded)->value;
        ImageDocument direct = viewed;
        // The reference is produced by convolving a copy directly with the expected kernel.
        ASSERT_TRUE(convolve(direct, nullptr, c.expected));
        EXPECT_TRUE(sameBytes(owner.find(ProcessorResult)->document->image(), direct.image()));
        // The filter must actually change the picture, or the comparison above proves nothing.
        EXPECT_FALSE(sameBytes(viewed.image(), direct.image()));
        EXPECT_EQ(*owner.lastUndoableOp, ProcessorOp::Filter);
    }
}

TEST_F(ImageProcessorTest, ResizeFollowsItsSettings) {
    ASSERT_TRUE(settings::addOverride("Window\\BackgroundColor=65280"));  // green
    const ImageDocument viewed = trueColourDoc(40, 20, 10);
    FakeOwner owner;
    ProcessorParams p;
    // The target is 20 x 20 for a 40 x 20 picture.
    p.param1 = 20;
    p.param2 = 20;
    runOp(owner, viewed, ProcessorOp::Resize, p);
    ASSERT_NE(owner.find(ProcessorResult), nullptr);
    const Image& out = owner.find(ProcessorResult)->document->image();
    ASSERT_EQ(out.width(), 20u);
    ASSERT_EQ(out.height(), 20u);
    // Proportional by default: 20 x 10 centred, bands of the background above and below.
    for (uint32_t y : {0u, 4u, 15u, 19u}) {
        // Kept in proportion, 40 x 20 scales by one half to 20 x 10, centred in 20 rows, which
        // leaves background bands in rows 0–4 and 15–19. Rows 0, 4, 15 and 19 are the bands'
        // edges. Green 65280 is 0x00FF00, read as bytes 0, 255, 0.
        const uint8_t* px = out.topRow(y);
        EXPECT_EQ(px[0], 0);
        EXPECT_EQ(px[1], 255);
        EXPECT_EQ(px[2], 0);
    }
    // Point sampling and no proportions: every pixel is a source pixel.
    ASSERT_TRUE(settings::addOverride("Resize\\Resample=0"));
    ASSERT_TRUE(settings::addOverride("Resize\\Proportional=0"));
    FakeOwner owner2;
    runOp(owner2, viewed, ProcessorOp::Resize, p);
    ASSERT_NE(owner2.find(ProcessorResult), nullptr);
    const Image& point = owner2.find(ProcessorResult)->document->image();
    std::set<uint32_t> source;
    for (uint32_t r = 0; r < 20; ++r)
        for (uint32_t x = 0; x < 40; ++x) {
            const uint8_t* px = viewed.image().row(r) + 3 * x;
            // Each source colour is packed from its three bytes in order into one number, so the
            // set holds every colour present in the viewed picture.
            source.insert(px[0] | px[1] << 8 | px[2] << 16);
        }
    size_t foreign = 0;
    for (uint32_t r = 0; r < 20; ++r)
        for (uint32_t x = 0; x < 20; ++x) {
            const uint8_t* px = point.row(r) + 3 * x;
            // A point-sampled pixel must be one of the source colours; any blended pixel would
            // count as foreign.
            foreign += !source.count(px[0] | px[1] << 8 | px[2] << 16);
        }
    EXPECT_EQ(foreign, 0u);
}

TEST_F(ImageProcessorTest, ColourDepthOperations) {
    const ImageDocument viewed = trueColourDoc(30, 20, 11);
    ProcessorParams reduce;
    reduce.reduce = {PaletteType::Adaptive, DitherType::None};
    // param2 caps the adaptive palette at 8 entries.
    reduce.param2 = 8;
    FakeOwner owner;
    runOp(owner, viewed, ProcessorOp::Reduce256, reduce);
    ASSERT_NE(owner.find(ProcessorResult), nullptr);
    const Image& eight = owner.find(ProcessorResult)->document->image();
    EXPECT_EQ(eight.bitsPerPixel(), 8u);
    EXPECT_LE(eight.palette().count(), 8u);

    FakeOwner owner16;
    // Reduce16 with the same params must stay within 16 colours.
    runOp(owner16, viewed, ProcessorOp::Reduce16, reduce);
    ASSERT_NE(owner16.find(ProcessorResult), nullptr);
    EXPECT_LE(owner16.find(ProcessorResult)->document->image().palette().count(), 16u);

    FakeOwner wide;
    // TrueColour takes the 8-bit result as its input and must widen it back to 24 bits.
    runOp(wide, *owner.find(ProcessorResult)->document, ProcessorOp::TrueColour);
    ASSERT_NE(wide.find(ProcessorResult), nullptr);
    EXPECT_EQ(wide.find(ProcessorResult)->document->image().bitsPerPixel(), 24u);

    ProcessorParams apply;
    // The palette has two entries; even with diffusion dithering, every pixel index must be 0 or
    // 1.
    apply.palette = BlackFirstPalette();
    apply.reduce.dither = DitherType::Diffusion;
    FakeOwner mapped;
    runOp(mapped, viewed, ProcessorOp::ApplyPalette, apply);
    ASSERT_NE(mapped.find(ProcessorResult), nullptr);
    const Image& bw = mapped.find(ProcessorResult)->document->image();
    EXPECT_EQ(bw.palette().count(), 2u);
    for (uint32_t r = 0; r < bw.height(); ++r)
        for (uint32_t x = 0; x < bw.width(); ++x) ASSERT_LT(bw.row(r)[x], 2);
}

// Pasted as a new picture on a display of 16 colours: reduced for it.
TEST_F(ImageProcessorTest, PasteAsNewReducesForASmallDisplay) {
    ProcessorParams p;
    p.pasted = std::make_shared<const ImageDocument>(trueColourDoc(24, 16, 12));
    // A display of 16 colours makes the pasted true-colour picture get reduced to 8 bits with at
    // most 16 palette entries.
    p.display = {16, true};
    FakeOwner owner;
    runOp(owner, trueColourDoc(4, 4, 1), ProcessorOp::PasteAsNew, p);
    ASSERT_NE(owner.find(ProcessorResult), nullptr) << owner.find(ProcessorEnded)->value;
    const Image& out = owner.find(ProcessorResult)->document->image();
    EXPECT_EQ(out.bitsPerPixel(), 8u);
    EXPECT_LE(out.palette().count(), 16u);
    // Color\CountDeepColors keeps it as it is.
    ASSERT_TRUE(settings::addOverride("Color\\CountDeepColors=1"));
    FakeOwner keep;
    runOp(keep, trueColourDoc(4, 4, 1), ProcessorOp::PasteAsNew, p);
    // With the setting on, the result shares the pasted pixels, so it was neither reduced nor
    // copied.
    EXPECT_TRUE(keep.find(ProcessorResult)->document->image().sharesPixelsWith(p.pasted->image()));
}

// No fixture is needed, because this is a pure mapping from menu command and number to operation
// and code.
TEST(ImageProcessorMenu, CommandsMapToCodes) {
    struct Case {
        MenuCommand command;
        uint32_t number;
        ProcessorOp op;
        uint32_t param;
    };
    // JPEG command numbers 0 to 4 map to codes 1, 2, 7, 5 and 6. A filter command's number passes
    // through unchanged.
    const Case cases[] = {
        {MenuCommand::MirrorLeftRight, 0, ProcessorOp::Mirror, 0},
        {MenuCommand::FlipTopBottom, 0, ProcessorOp::Flip, 0},
        {MenuCommand::RotateClockwise, 0, ProcessorOp::RotateClockwise, 0},
        {MenuCommand::RotateCounterClockwise, 0, ProcessorOp::RotateCounterClockwise, 0},
        {MenuCommand::RotateUpsideDown, 0, ProcessorOp::Rotate180, 0},
        {MenuCommand::RotateByAngle, 0, ProcessorOp::RotateAngle, 0},
        {MenuCommand::ReverseColours, 0, ProcessorOp::Negative, 0},
        {MenuCommand::JpegCommand, 0, ProcessorOp::JpegTransform, 1},
        {MenuCommand::JpegCommand, 1, ProcessorOp::JpegTransform, 2},
        {MenuCommand::JpegCommand, 2, ProcessorOp::JpegTransform, 7},
        {MenuCommand::JpegCommand, 3, ProcessorOp::JpegTransform, 5},
        {MenuCommand::JpegCommand, 4, ProcessorOp::JpegTransform, 6},
        {MenuCommand::FilterCommand, 0, ProcessorOp::Filter, 0},
        {MenuCommand::FilterCommand, 22, ProcessorOp::Filter, 22},
    };
    for (const Case& c : cases) {
        const auto m = operationForMenu(c.command, c.number);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->op, c.op);
        EXPECT_EQ(m->number, c.param);
    }
    // Numbers past the tables are refused: JPEG command 5, and filter 23, the same filter number
    // the processor rejects as a bad value.
    EXPECT_FALSE(operationForMenu(MenuCommand::JpegCommand, 5).has_value());
    EXPECT_FALSE(operationForMenu(MenuCommand::FilterCommand, 23).has_value());
}

}  // namespace
}  // namespace tabrix
