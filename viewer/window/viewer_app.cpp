/*
 * Runs the viewer's SDL window. One window thread waits for SDL events, handles keys, mouse, drops
 * and window changes, then runs work that other threads posted to a mailbox, and paints. The
 * Navigator decodes files and delivers each shown file through the mailbox to onShown, which hands
 * the document to the ClientWindowModel. Paint then composes the visible part of the picture
 * straight into the window surface, reusing a frame drawn ahead when it matches, and adds scroll
 * bars, overlays and a status bar. Image operations, saving, slideshows and files handed over by a
 * second launch all report back through the same mailbox, so their results reach Viewer's state on
 * the window thread.
 */
#include <SDL.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/operations.h"
#include "app/runner.h"
#include "core/errors.h"
#include "core/fileinfo.h"
#include "core/pipeline.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/strings.h"
#include "platform/loader.h"
#include "platform/single_instance.h"
#include "slideshow/slideshow.h"
#include "viewer/client_window.h"
#include "viewer/compose.h"
#include "viewer/precompose.h"
#include "viewer/image_processor.h"
#include "viewer/key_bindings.h"
#include "viewer/navigator.h"
#include "viewer/slideshow_player.h"
#include "viewer/timer.h"
#include "viewer/window/host.h"
#include "viewer/window/text.h"
#include "viewer/window/viewer_main.h"
#include "viewer/window/x_errors.h"

namespace tabrix::window {

namespace {

using view::KeyAction;
using view::Point;

// Setting names read by composeOptions and startupOperations; background, sharp zoom-in and
// checkerboard go into every compose key.
constinit const NumericSetting kBackground{"Window\\BackgroundColor"};
constinit const NumericSetting kSharpZoomIn{"View\\SharpZoomIn"};
constinit const NumericSetting kCheckerboard{"View\\Checkerboard"};
constinit const NumericSetting kAdjustGamma{"Display\\AdjustGamma"};
constinit const TextSetting kDisplayGamma{"Display\\Gamma"};

// Space above and below the status text: the bar is one text line plus twice this, e.g. 16 + 6 =
// 22 pixels.
constexpr int kStatusPadding = 3;
// Size of the hidden window made before any placement from the start-up options is applied.
constexpr int kInitialWidth = 800, kInitialHeight = 600;

// Seconds on the steady clock, used for trace timestamps, durations and the settle deadline.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns the text after the last slash, or all of it: "/pics/cat.png" gives "cat.png", and "dir/"
// gives an empty string.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the window did, one line each, for the tests and the benchmark
// harness (TABRIX_VIEW_TRACE names the file).
class Trace {
public:
    // Appends to the named file. With the variable unset or empty, or the file not openable, every
    // line is dropped.
    Trace() {
        if (const char* path = std::getenv("TABRIX_VIEW_TRACE"); path && *path) file_ = std::fopen(path, "a");
    }
    ~Trace() {
        if (file_) std::fclose(file_);
    }
    // Lets callers skip building costly trace text when nothing is written.
    bool on() const { return file_ != nullptr; }
    void line(const std::string& text) {
        if (!file_) return;
        // Each line starts with the steady-clock time to the microsecond and is flushed at once,
        // so the file is complete at any moment.
        std::fprintf(file_, "%.6f %s\n", monotonicSeconds(), text.c_str());
        std::fflush(file_);
    }

private:
    std::FILE* file_ = nullptr;
};

// Work handed to the window thread from the others, in order.
class Mailbox {
public:
    // A type of 0 stops wake events. Setting a real type wakes the loop at once if work queued
    // before, as the navigator's does while the window is still being made.
    void setWakeEvent(uint32_t type) {
        std::lock_guard lock(mutex_);
        type_ = type;
        if (type_ && !queue_.empty()) pushWake();
    }
    // Only the post that finds the queue empty pushes an event: one wake-up covers everything
    // queued until the next drain.
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        const bool first = queue_.empty();
        queue_.push_back(std::move(fn));
        if (first && type_) pushWake();
    }
    // A wake-up with no work, for a repaint the host asks for.
    void wake() {
        std::lock_guard lock(mutex_);
        if (type_) pushWake();
    }
    // The queue is swapped out under the lock and run outside it, so posted functions may post
    // again without deadlocking; that work waits for the next drain.
    void drain() {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(queue_);
        }
        for (auto& fn : work) fn();
    }

private:
    // Called with mutex_ held; SDL_PushEvent may be called from any thread.
    void pushWake() {
        SDL_Event e{};
        e.type = type_;
        SDL_PushEvent(&e);
    }
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    uint32_t type_ = 0;
};

// Maps an SDL key to the name used for key chords. "F5" and "KP_7" come from their offset from F1
// and KP_1, whose codes SDL numbers in a row. Other keys give nothing and are handled as typed
// text or Ctrl/Alt characters.
std::optional<std::string> namedKey(SDL_Keycode sym) {
    switch (sym) {
        case SDLK_SPACE: return "Space";
        case SDLK_BACKSPACE: return "BackSpace";
        case SDLK_TAB: return "Tab";
        case SDLK_RETURN: return "Return";
        case SDLK_ESCAPE: return "Escape";
        case SDLK_DELETE: return "Delete";
        case SDLK_INSERT: return "Insert";
        case SDLK_HOME: return "Home";
        case SDLK_END: return "End";
        case SDLK_PAGEUP: return "PageUp";
        case SDLK_PAGEDOWN: return "PageDown";
        case SDLK_LEFT: return "Left";
        case SDLK_RIGHT: return "Right";
        case SDLK_UP: return "Up";
        case SDLK_DOWN: return "Down";
        case SDLK_KP_PLUS: return "KP_Add";
        case SDLK_KP_MINUS: return "KP_Subtract";
        case SDLK_KP_MULTIPLY: return "KP_Multiply";
        case SDLK_KP_DIVIDE: return "KP_Divide";
        case SDLK_KP_ENTER: return "KP_Enter";
        case SDLK_KP_PERIOD: return "KP_Decimal";
        case SDLK_KP_0: return "KP_0";
        default: break;
    }
    if (sym >= SDLK_KP_1 && sym <= SDLK_KP_9) return "KP_" + std::to_string(sym - SDLK_KP_1 + 1);
    if (sym >= SDLK_F1 && sym <= SDLK_F12) return "F" + std::to_string(sym - SDLK_F1 + 1);
    return std::nullopt;
}

// True for the keypad keys SDL numbers from divide through period, the digits and enter among
// them.
bool keypadKey(SDL_Keycode sym) { return sym >= SDLK_KP_DIVIDE && sym <= SDLK_KP_PERIOD; }

// Processor events arrive through forward, which initialise sets to post them to the window
// thread.
struct EngineOwner final : ProcessorOwner {
    std::function<void(ProcessorEvent)> forward;
    void post(ProcessorEvent event) override { forward(std::move(event)); }
};

// Owns the window and everything drawn in it; runViewer builds it, runs it once, and destroys it
// when run returns.
class Viewer {
public:
    Viewer(const FormatRegistry& registry, const app::ViewRequest& request)
        : registry_(registry), request_(request), startTime_(monotonicSeconds()) {}
    ~Viewer();
    int run();

private:
    bool initialise();
    void startLoading();
    void loop();
    void handle(const SDL_Event& e);
    void onShown(view::ShownFile shown);
    void composeAhead(const std::shared_ptr<ImageDocument>& document);
    void firstShow();
    void settleWindow();
    void paint();
    // False when the window already held that picture (force: draw anyway).
    bool composePicture(SDL_Surface* surface, int width, int height, bool force);
    void drawStatusBar(SDL_Surface* surface, const std::string& text, int width, int height);
    std::vector<std::pair<std::string, std::string>> overlayRows() const;
    void drawOverlay(SDL_Surface* surface, std::vector<std::pair<std::string, std::string>> rows, int width,
                     int height);
    void drawScrollBars(SDL_Surface* surface, const SdlHost::Status& status, int width);
    std::string statusText(const SdlHost::Status& status) const;
    void updateTitle();

    void onKeyDown(const SDL_KeyboardEvent& key);
    void onText(const char* text);
    void act(const view::KeyChord& chord);
    void perform(KeyAction action);
    void step(SequenceDirection direction);
    void scrollBy(int dx, int dy);
    void fit();
    void runOperation(ProcessorOp op);
    void onProcessor(const ProcessorEvent& event);
    void undo();
    void promptKey(const SDL_KeyboardEvent& key);
    void saveAs(const std::string& target);
    void toggleFolderShow();
    void startShow(std::vector<Slide> slides, size_t first, bool folderShow);
    void stopShow();
    void openFromInstance(std::vector<std::string> args);
    void message(const std::string& text);

    const FormatRegistry& registry_;
    const app::ViewRequest& request_;
    // Taken at construction, before any loading, so first-paint reports the whole start-up time.
    double startTime_;
    Trace trace_;
    Mailbox mailbox_;

    SDL_Window* window_ = nullptr;
    // The window's pixels as last drawn.
    SDL_Surface* surface_ = nullptr;
    // Surface pointer and size at the last paint; a change means a fresh surface that holds
    // nothing yet.
    int surfaceWidth_ = 0, surfaceHeight_ = 0;
    // Overlay rows last drawn; different rows force the picture to be composed again under them.
    std::vector<std::pair<std::string, std::string>> overlayShown_;
    std::unique_ptr<SdlHost> host_;
    std::unique_ptr<TextPainter> text_;
    std::unique_ptr<view::ThreadTimer> animationTimer_;
    std::unique_ptr<view::ClientWindowModel> model_;
    std::unique_ptr<view::Navigator> navigator_;
    view::KeyBindings keys_ = view::KeyBindings::defaults();
    std::unique_ptr<InstanceServer> instance_;

    // The shown file.
    std::string path_;
    std::shared_ptr<const ImageDocument> document_;
    // Nonzero when the shown file loaded with an error; saveAs then treats the picture as partly
    // decoded.
    uint32_t loadResult_ = 0;
    // Place in the sequence and its length; the status shows them only when both are nonzero.
    size_t position_ = 0, count_ = 0;
    // Set once by firstShow; until then paint is never called and composeAhead does nothing.
    bool windowShown_ = false;
    bool painted_ = false;
    // A delivered file that still has to be acknowledged to the navigator after the next paint.
    bool ackShown_ = false;
    // The animation was paused by onShown until its first frame is painted.
    bool animationHeld_ = false;
    // What the window holds, so a repaint that changes nothing is not
    // composed again.
    view::ComposeKey composed_;
    // The next picture, drawn while this one is looked at.
    view::Precomposer ahead_;
    // Set when startupOperations gave anything; composeAhead then does nothing.
    bool startupOps_ = false;
    // Status text last drawn, so paint can tell that the status changed.
    std::string lastStatus_;

    // Set for a key handled by name or chord, so the SDL_TEXTINPUT it also produces is ignored.
    bool suppressText_ = false;
    bool dragging_ = false;
    // Pointer position at the last drag step.
    Point dragFrom_;
    enum class Overlay { None, Info, Help } overlay_ = Overlay::None;
    bool prompting_ = false;
    // File name being typed while prompting_ is set.
    std::string prompt_;

    EngineOwner engine_;
    std::unique_ptr<ImageProcessor::Processor> processor_;
    std::thread saver_;
    // True from the start of a save until its result is posted back; a second save is refused
    // meanwhile.
    bool saving_ = false;

    std::unique_ptr<view::ThreadTimer> slideTimer_;
    std::unique_ptr<view::SlideshowPlayer> show_;
    // A copy of the running show's slides, for looking up a file name by the index the player
    // reports.
    std::vector<Slide> slides_;
    bool folderShow_ = false;
    // Full screen was turned on by startShow and is for stopShow to turn off.
    bool showMadeFullScreen_ = false;
    // Seconds per slide, shown in the status and changed by the speed keys.
    uint32_t showDelay_ = 0;

    bool running_ = true;
    // Exit status returned by run: ok unless the loop stopped on an interrupt.
    int status_ = app::kExitOk;
};

Viewer::~Viewer() {
    // No thread may wake the window while it is being destroyed: this
    // waits for a wake-up in flight and refuses later ones (their work
    // still queues, unread).
    mailbox_.setWakeEvent(0);
    // The save thread posts to the mailbox and reads registry_, so it ends before anything else
    // goes.
    if (saver_.joinable()) saver_.join();
    // Each object goes before what it was made over: the player before its timer, the model before
    // its animation timer, and the window before SDL_Quit.
    show_.reset();
    slideTimer_.reset();
    instance_.reset();
    navigator_.reset();
    processor_.reset();
    model_.reset();
    animationTimer_.reset();
    text_.reset();
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
}

// The start-up colour record, with the display's gamma when the settings
// ask for it and no /GAM gave one.
std::vector<ImageOperation> startupOperations(const std::vector<ImageOperation>& given) {
    // Works on a copy; the request's own list is left as given.
    std::vector<ImageOperation> ops = given;
    if (!kAdjustGamma.enabled()) return ops;
    const std::string text = kDisplayGamma.get();
    char* end = nullptr;
    const double gamma = std::strtod(text.c_str(), &end);
    // If no number parses or the value is out of range, the problem is reported and the display
    // gamma is skipped; a NaN fails both comparisons. "2.2" passes, "abc" does not.
    if (end == text.c_str() || !(gamma >= 0.1 && gamma <= 10)) {
        app::printProgramError("warning: Display\\Gamma \"" + text + "\" is not a gamma from 0.1 to 10; ignored");
        return ops;
    }
    // A gamma of 1 changes nothing, so no record is added.
    if (gamma == 1.0) return ops;
    // An adjust record already run before the script takes the display gamma only if it has no
    // gamma of its own; either way no second record is added.
    for (ImageOperation& op : ops)
        if (op.kind == ImageOperation::Kind::Adjust && op.beforeScript) {
            if (op.adjust.gamma == 0) op.adjust.gamma = gamma;
            return ops;
        }
    // Otherwise a record of its own goes first. For example, with Display\Gamma at 2.2 and no
    // operations given, the result is one before-script adjust of gamma 2.2.
    ImageOperation record;
    record.kind = ImageOperation::Kind::Adjust;
    record.adjust.gamma = gamma;
    record.beforeScript = true;
    record.text = "Display\\Gamma";
    ops.insert(ops.begin(), record);
    return ops;
}

// Runs from run() before initialise(), so the first file decodes while SDL and the window start;
// the navigator's deliveries queue in the mailbox until the wake event is set.
void Viewer::startLoading() {
    app::ViewRequest const& r = request_;
    view::Navigator::Prepare prepare;
    // Operations, when there are any, become the navigator's prepare step; startupOps_ records
    // that there are some.
    if (std::vector<ImageOperation> ops = startupOperations(r.ops); !ops.empty()) {
        prepare = [ops = std::move(ops)](ImageDocument& doc) {
            Progress none;
            app::applyOperationsTo(doc, ops, none);
        };
        startupOps_ = true;
    }
    // Delivered files go to onShown and documents loaded ahead go to composeAhead, both through
    // the mailbox, so they run on the window thread.
    navigator_ = std::make_unique<view::Navigator>(
        registry_, [this](view::ShownFile shown) { mailbox_.post([this, s = std::move(shown)]() mutable { onShown(std::move(s)); }); },
        std::move(prepare), nullptr, [this](const std::string&, const std::shared_ptr<ImageDocument>& document) {
            mailbox_.post([this, document] { composeAhead(document); });
        });
    std::vector<std::string> files = r.files;
    // Standard input is given once, however many times "-" is named.
    for (const std::string& f : files)
        if (f == "-") {
            navigator_->setStandardInput(app::standardInput());
            break;
        }
    // One name opens that file and several make a list. None opens nothing, and run() shows the
    // empty window itself.
    if (files.size() == 1)
        navigator_->open(files[0]);
    else if (files.size() > 1)
        navigator_->openList(files);
}

bool Viewer::initialise() {
    // Ctrl-C and SIGTERM set the program's interrupt flag (the loop looks
    // at it), so the window closes normally and a save in progress ends
    // before the program does.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The picture is composed here, only its visible part, straight into
    // the window's pixels: the display's own shared memory, the one frame
    // buffer, whatever the picture's size. A GPU renderer would take longer
    // to start than a photo takes to decode.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        app::printProgramError(std::string("cannot open the viewer window: ") + SDL_GetError());
        return false;
    }
    trace_.line("sdl-init");
    tolerateStaleWakeups();
    // The user event type that wakes SDL_WaitEventTimeout for mailbox work.
    const uint32_t wake = SDL_RegisterEvents(1);
    window_ = SDL_CreateWindow("Tabrix", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kInitialWidth,
                               kInitialHeight, SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (!window_) {
        app::printProgramError(std::string("cannot open the viewer window: ") + SDL_GetError());
        return false;
    }
    trace_.line("window");
    if (trace_.on()) trace_.line("drawing into the window surface");
    // Made before the host, whose status bar height comes from the font's line height.
    text_ = std::make_unique<TextPainter>();
    trace_.line("text");
    // Redraw requests from any thread become a mailbox wake-up, so the loop runs paint.
    host_ = std::make_unique<SdlHost>(window_, [this] { mailbox_.wake(); });
    host_->setStatusBarHeight(text_->lineHeight() + 2 * kStatusPadding);
    animationTimer_ = std::make_unique<view::ThreadTimer>();
    model_ = std::make_unique<view::ClientWindowModel>(*host_, *animationTimer_);
    engine_.forward = [this](ProcessorEvent e) { mailbox_.post([this, e = std::move(e)] { onProcessor(e); }); };

    std::vector<std::string> warnings;
    // Bindings from the settings replace the defaults; problems with them are printed as warnings,
    // not treated as fatal.
    keys_ = view::KeyBindings::fromSettings(&warnings);
    for (const std::string& w : warnings) app::printProgramError("warning: " + w);

    slideTimer_ = std::make_unique<view::ThreadTimer>();
    show_ = std::make_unique<view::SlideshowPlayer>(
        *slideTimer_,
        [this](size_t index) {
            mailbox_.post([this, index] {
                if (index >= slides_.size()) return;
                trace_.line("slide " + std::to_string(index + 1));
                navigator_->goTo(slides_[index].fileName);
            });
        },
        [this] { mailbox_.post([this] { stopShow(); }); });
    // Set last; work the navigator queued in the meantime gets its wake-up now.
    mailbox_.setWakeEvent(wake);
    // Files dropped on the window arrive as SDL_DROPFILE and are opened.
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_StartTextInput();
    trace_.line("ready");
    return true;
}

int Viewer::run() {
    const app::StartupOptions& startup = request_.startup;
    std::vector<std::string> handed;
    // One window is shared when either option asks for it, unless newWindow is set.
    const bool single = (startup.singleInstance || startup.instance) && !startup.newWindow;
    const std::string instanceName = startup.instance.value_or("");
    if (single) {
        char cwd[4096];
        // The current directory goes first so the receiving viewer can resolve relative names in
        // openFromInstance; "/" is sent when it cannot be read.
        handed.push_back(getcwd(cwd, sizeof cwd) ? cwd : "/");
        handed.insert(handed.end(), request_.files.begin(), request_.files.end());
        std::string why;
        // When a running viewer took the files, this process exits without opening a window.
        if (handOverToInstance(instanceName, handed, 5000, &why) == HandOverResult::Delivered) return app::kExitOk;
    }
    // The first picture decodes while the window is being made. Without a
    // session bus SDL would have one launched, a fork while the loader
    // runs: a bus that cannot be reached is what it gets instead (it only
    // lends SDL the screensaver and input-method services).
    trace_.line("start");
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); !bus || !*bus)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tabrix-no-session-bus", 1);
    startLoading();
    if (!initialise()) return app::kExitFailed;
    // The server starts only once the window exists, since each hand-over becomes mailbox work for
    // openFromInstance.
    if (single) {
        std::string why;
        auto handler = [this](std::vector<std::string> args) {
            mailbox_.post([this, a = std::move(args)]() mutable { openFromInstance(std::move(a)); });
        };
        instance_ = InstanceServer::start(instanceName, handler, &why);
        if (!instance_ && why.empty()) {
            // Another viewer started at the same moment and listens now.
            if (handOverToInstance(instanceName, handed, 5000, &why) == HandOverResult::Delivered)
                return app::kExitOk;
        }
        // Any other failure leaves this viewer running on its own.
        if (!instance_ && !why.empty()) app::printProgramError("warning: single instance: " + why);
    }
    // With no files, no onShown will come to show the window, so it is shown now.
    if (request_.files.empty()) firstShow();
    loop();
    return status_;
}

void Viewer::loop() {
    // Longest wait for an event, so an interrupt is seen within about 100 ms even when nothing
    // happens.
    constexpr int kInterruptCheckMs = 100;
    while (running_) {
        SDL_Event e;
        const bool got = SDL_WaitEventTimeout(&e, kInterruptCheckMs);
        // The interrupt is checked before the event is handled, and the status it gives becomes
        // run()'s result.
        if (app::interrupted()) {
            status_ = app::interruptedStatus();
            break;
        }
        if (!got) continue;
        // Every pending event is handled before the mailbox is drained and one paint done, so a
        // burst of events costs a single paint.
        handle(e);
        while (running_ && SDL_PollEvent(&e)) handle(e);
        // A quit within the batch skips the drain and the paint.
        if (!running_) break;
        mailbox_.drain();
        // Mailbox work may change what is drawn, so paint comes after the drain; paint itself
        // returns early when nothing changed.
        if (windowShown_) paint();
    }
}

void Viewer::handle(const SDL_Event& e) {
    switch (e.type) {
        case SDL_QUIT: running_ = false; break;
        case SDL_WINDOWEVENT:
            if (trace_.on())
                trace_.line("window-event " + std::to_string(e.window.event) + " " + std::to_string(e.window.data1) + " " +
                            std::to_string(e.window.data2));
            // The host takes the new size first; then the model is told.
            if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_RESIZED) {
                host_->windowResized();
                model_->clientResized();
            } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED) {
                host_->markPictureDirty();
            }
            break;
        case SDL_KEYDOWN: onKeyDown(e.key); break;
        case SDL_TEXTINPUT: onText(e.text.text); break;
        case SDL_MOUSEWHEEL: {
            // Wheel up is positive unless the system reports a flipped wheel, which is turned
            // back.
            const int dy = e.wheel.y * (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1);
            if (dy == 0) break;
            // Ctrl with the wheel zooms in on up and out on down, around the pointer. The plain
            // wheel steps to the next picture on down and the previous one on up.
            if (SDL_GetModState() & KMOD_CTRL) {
                int x = 0, y = 0;
                SDL_GetMouseState(&x, &y);
                model_->zoomAtPointer(dy > 0, Point{x, y});
            } else {
                step(dy < 0 ? SequenceDirection::Next : SequenceDirection::Previous);
            }
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
            if (e.button.button == SDL_BUTTON_LEFT) {
                dragging_ = true;
                dragFrom_ = {e.button.x, e.button.y};
            }
            break;
        case SDL_MOUSEBUTTONUP:
            if (e.button.button == SDL_BUTTON_LEFT) dragging_ = false;
            break;
        case SDL_MOUSEMOTION:
            if (dragging_ && (e.motion.state & SDL_BUTTON_LMASK)) {
                const Point now{e.motion.x, e.motion.y};
                // The view moves against the pointer, so the picture follows it: dragging from x
                // 100 to 110 scrolls by -10.
                scrollBy(dragFrom_.x - now.x, dragFrom_.y - now.y);
                dragFrom_ = now;
            }
            break;
        case SDL_DROPFILE:
            if (e.drop.file) {
                // A dropped file ends any slideshow and replaces what is shown; SDL's copy of the
                // name is freed here.
                stopShow();
                navigator_->open(e.drop.file);
                SDL_free(e.drop.file);
            }
            break;
        default: break;
    }
}

void Viewer::firstShow() {
    // Runs once; later calls, which every onShown makes, return at once.
    if (windowShown_) return;
    windowShown_ = true;
    const app::StartupOptions& startup = request_.startup;
    // Start-up zoom is applied only when a picture is already shown, and before the window
    // appears.
    if (startup.zoom && *startup.zoom > 0 && document_) model_->zoomByPercentage(*startup.zoom);
    SDL_ShowWindow(window_);
    // Placements are applied in the order given, e.g. maximise then raise.
    for (app::WindowPlacement p : startup.placements) {
        switch (p) {
            case app::WindowPlacement::Minimised: SDL_MinimizeWindow(window_); break;
            case app::WindowPlacement::Maximised: SDL_MaximizeWindow(window_); break;
            case app::WindowPlacement::Restored: SDL_RestoreWindow(window_); break;
            case app::WindowPlacement::Foreground:
            case app::WindowPlacement::Active: SDL_RaiseWindow(window_); break;
        }
    }
    // After the placements the window may have a new size. Settling first, then telling host and
    // model, lets the first paint use that size.
    settleWindow();
    host_->windowResized();
    model_->clientResized();
    // The start-up option starts a slideshow of the folder from the current file.
    if (startup.show) toggleFolderShow();
    updateTitle();
}

void Viewer::settleWindow() {
    // A picture goes to the window at its new size: SDL must have seen the
    // resize (and the map) before anything is drawn, or the picture is drawn
    // twice, once into the old surface. A window manager gets a moment.
    const double until = monotonicSeconds() + 0.03;
    for (;;) {
        SDL_PumpEvents();
        // Only window events are taken from the queue and handled as usual; keys and other events
        // stay for the loop.
        SDL_Event e;
        while (running_ && SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT) > 0) handle(e);
        int ww = 0, wh = 0, ow = 0, oh = 0;
        SDL_GetWindowSize(window_, &ww, &wh);
        if (SDL_Surface* surface = SDL_GetWindowSurface(window_)) ow = surface->w, oh = surface->h;
        // Done when the window's size and its surface's agree, after 30 ms, or on quit.
        if ((ww == ow && wh == oh) || monotonicSeconds() > until || !running_) return;
        SDL_Delay(1);
    }
}

void Viewer::onShown(view::ShownFile shown) {
    if (shown.placeOnly) {
        // A place-only delivery updates position and count when it is for the file shown, then
        // sets the current message again unchanged.
        if (shown.path == path_) position_ = shown.position, count_ = shown.count;
        host_->setMessage(host_->status().message);
        return;
    }
    trace_.line("shown " + shown.path + " result " + std::to_string(shown.result) +
                (shown.preloaded ? " preloaded" : ""));
    // Any delivery, even one that shows nothing, must be painted and acknowledged.
    ackShown_ = true;
    if (shown.path.empty()) {
        // Nothing loadable where we were stepping (the folder may be gone).
        message(std::string(loadString(shown.result ? shown.result : msg::NoLoadableFiles)));
        firstShow();
        return;
    }
    // A slideshow file is read and started here instead of being shown as a picture; a read
    // failure or an empty show leaves a message.
    if (shown.result == kSlideshowCode) {
        std::vector<Slide> slides;
        const uint32_t failed = readSlideshowFile(registry_, shown.path, slides);
        if (failed || slides.empty()) {
            message(baseName(shown.path) + ": " +
                    (failed ? app::messageText(failed) : std::string("the slideshow has no slides")));
            firstShow();
            return;
        }
        // Started from its first slide and not as a folder show, so the speed keys leave it alone
        // and the delay shown is the first slide's.
        startShow(std::move(slides), 0, false);
        firstShow();
        return;
    }
    path_ = shown.path;
    position_ = shown.position;
    count_ = shown.count;
    loadResult_ = shown.result;
    // A picture needs an image with pixels; an empty or pixel-less result closes the shown
    // document and leaves only the message.
    const bool hasPicture = shown.document && !shown.document->image().isEmpty() && shown.document->image().hasPixels();
    if (hasPicture) {
        document_ = shown.document;
        // A frame drawn ahead for some other picture will not be wanted.
        if (ahead_.picture() && ahead_.picture() != document_->image().pixels()) ahead_.drop();
        model_->showDocument(document_);
        if (document_->animation) {
            // The first frame's time counts from when it is on the screen.
            model_->pauseAnimation();
            animationHeld_ = true;
        }
    } else {
        document_.reset();
        model_->closeDocument();
    }
    // One message is shown: the load error, else the document's own error, else none. A running
    // show's notes replace it.
    if (shown.result && shown.result != kSlideshowCode)
        message(baseName(shown.path) + ": " + app::messageText(shown.result, shown.osError));
    else if (shown.document && shown.document->errorMessageId)
        message(baseName(shown.path) + ": " + std::string(loadString(shown.document->errorMessageId)));
    else
        message("");
    if (show_->running() && !show_->notesToShow().empty()) message(show_->notesToShow());
    updateTitle();
    // A window already on screen settles now; a new one is settled by firstShow.
    if (windowShown_) settleWindow();
    firstShow();
    host_->markPictureDirty();
}

void Viewer::message(const std::string& text) {
    host_->setMessage(text);
    if (!text.empty()) trace_.line("message " + text);
}

void Viewer::updateTitle() {
    // "cat.png - Tabrix" for /pics/cat.png, or just "Tabrix" with nothing shown.
    const std::string title = path_.empty() ? std::string("Tabrix") : baseName(path_) + " - Tabrix";
    SDL_SetWindowTitle(window_, title.c_str());
}

std::string Viewer::statusText(const SdlHost::Status& status) const {
    // Empty parts are left out and the rest are joined by "  |  ": the path /pics/cat.png at place
    // 3 of 12 with no picture gives "cat.png  |  3/12".
    std::string s;
    auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!s.empty()) s += "  |  ";
        s += part;
    };
    if (!path_.empty()) add(baseName(path_));
    if (document_) {
        const Image& image = document_->image();
        add(document_->formatCode.str());
        add(std::to_string(image.width()) + " x " + std::to_string(image.height()));
        add(std::to_string(image.bitsPerPixel()) + " bits");
        add(status.zoom);
    }
    if (count_ && position_) add(std::to_string(position_) + "/" + std::to_string(count_));
    add(status.activity);
    if (show_ && show_->running()) add(show_->paused() ? "Slideshow paused" : "Slideshow " + std::to_string(showDelay_) + " s");
    if (saving_) add("Saving...");
    add(status.message);
    return s;
}

// The window's own pixels when they are 32-bit xRGB, which the picture is
// composed straight into; anything else gets a scratch surface blitted
// (and converted) into it.
bool directPixels(const SDL_Surface* s) {
    // Red, green and blue in bits 16-23, 8-15 and 0-7 of four bytes, the same layout as the RGB888
    // scratch surface used otherwise.
    return s->format->BytesPerPixel == 4 && s->format->Rmask == 0xFF0000 && s->format->Gmask == 0xFF00 &&
           s->format->Bmask == 0xFF;
}

// Darkens a rectangle to a quarter, under overlay text.
void shade(SDL_Surface* s, const SDL_Rect& r) {
    if (!directPixels(s)) {
        // Other layouts get a solid dark grey fill instead of a darkened picture.
        SDL_FillRect(s, &r, SDL_MapRGB(s->format, 20, 20, 20));
        return;
    }
    // The rectangle is clipped to the surface first.
    const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    const int x1 = std::min(s->w, r.x + r.w), y1 = std::min(s->h, r.y + r.h);
    for (int y = y0; y < y1; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(s->pixels) + size_t(y) * s->pitch);
        // Each channel is shifted down two bits, the mask drops bits that crossed over from the
        // next channel, and alpha is set opaque; e.g. a red of 200 becomes 50.
        for (int x = x0; x < x1; ++x) row[x] = 0xFF000000u | ((row[x] >> 2) & 0x3F3F3F);
    }
}

view::ComposeOptions composeOptions() {
    view::ComposeOptions options;
    // Read on each call, at every paint and every compose ahead.
    options.background = kBackground.getColour();
    options.sharpZoomIn = kSharpZoomIn.enabled();
    options.checkerboard = kCheckerboard.enabled();
    return options;
}

void Viewer::composeAhead(const std::shared_ptr<ImageDocument>& document) {
    // Only a still picture shown as loaded: the start-up colour record
    // changes the pixels when it is delivered, and an animation shows frames.
    if (!windowShown_ || !running_ || startupOps_ || !document || document->animation) return;
    const Image& image = document->image();
    if (image.isEmpty() || !image.hasPixels()) return;
    view::ViewGeometry g;
    {
        std::lock_guard lock(model_->documentLock());
        const view::ZoomView::Placement p = model_->zoom().placementFor(image.width(), image.height(), image.xScale, image.yScale);
        g = {p.origin, p.displayed, p.client};
    }
    // The options are read now; if they change before the picture is shown, the compose key
    // differs and the frame drawn ahead is not used.
    ahead_.start(image, document->alphaMask, g, composeOptions());
    trace_.line("compose-ahead client=" + std::to_string(g.client.width) + "x" + std::to_string(g.client.height));
}

bool Viewer::composePicture(SDL_Surface* surface, int width, int height, bool force) {
    // An empty client area draws nothing.
    if (width <= 0 || height <= 0) return false;
    const double began = monotonicSeconds();
    const view::ShownPicture picture = model_->shownPicture();
    view::ViewGeometry g;
    {
        std::lock_guard lock(model_->documentLock());
        // Origin and displayed size are read together under the lock, so they belong to the same
        // zoom.
        g.origin = model_->zoom().pictureOrigin();
        g.displayed = model_->zoom().displayedSize();
    }
    const view::ComposeOptions options = composeOptions();
    // Without a document the model's picture is ignored and an empty image is composed.
    const Image empty;
    const Image& image = document_ ? picture.image : empty;
    g.client = {width, height};
    // The key covers picture, mask, geometry and options; when it matches what the window holds,
    // nothing is drawn unless forced.
    const view::ComposeKey key = view::composeKey(image, picture.alphaMask, g, options);
    if (key == composed_ && !force) return false;
    // Recorded before drawing, so the next paint with the same key skips the work.
    composed_ = key;
    bool ahead = false;
    auto draw = [&](uint32_t* out, size_t stride) {
        // A frame drawn ahead is copied in when its key matches; otherwise the view is composed
        // now.
        ahead = ahead_.take(key, out, stride);
        if (!ahead) view::composeView(image, picture.alphaMask, g, options, out, stride);
    };
    if (directPixels(surface)) {
        if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
        // Stride is in pixels: a pitch of 3200 bytes gives 800.
        draw(static_cast<uint32_t*>(surface->pixels), size_t(surface->pitch) / 4);
        if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    } else {
        // Other layouts: compose into a tightly packed buffer, wrap it as an RGB888 surface over
        // the same memory, and let the blit convert. The wrapper is freed while the buffer still
        // lives.
        std::vector<uint32_t> pixels(size_t(width) * height);
        draw(pixels.data(), size_t(width));
        SDL_Surface* scratch = SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), width, height, 32, width * 4,
                                                                  SDL_PIXELFORMAT_RGB888);
        if (scratch) {
            SDL_BlitSurface(scratch, nullptr, surface, nullptr);
            SDL_FreeSurface(scratch);
        }
    }
    if (trace_.on()) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "composed ms=%.1f frame=%u zoom=%.6f origin=%d,%d displayed=%dx%d client=%dx%d fullscreen=%d ahead=%d "
                      "surface=%dx%d",
                      (monotonicSeconds() - began) * 1000, model_->animationCounter(), model_->zoom().zoom(), g.origin.x, g.origin.y, g.displayed.width,
                      g.displayed.height, width, height, host_->fullScreen() ? 1 : 0, ahead ? 1 : 0, surface->w, surface->h);
        trace_.line(line);
    }
    return true;
}

void Viewer::drawScrollBars(SDL_Surface* surface, const SdlHost::Status& status, int width) {
    const view::Size client = host_->clientSize();
    const uint32_t colour = SDL_MapRGB(surface->format, 170, 170, 170);
    // Horizontal bar along the bottom of the client area. With scrollMax 600 and a client 400 wide
    // the whole is 1000, so the thumb spans 40% of the bar and position 300 puts it at 30%. It is
    // never shorter than 8 pixels.
    if (status.scrollMax[0] > 0) {
        const double total = double(status.scrollMax[0]) + client.width;
        SDL_Rect r{int(status.scrollPos[0] / total * width), client.height - 4, std::max(8, int(client.width / total * width)), 4};
        SDL_FillRect(surface, &r, colour);
    }
    // The vertical bar runs the client height along the right edge, by the same rule.
    if (status.scrollMax[1] > 0) {
        const double total = double(status.scrollMax[1]) + client.height;
        SDL_Rect r{width - 4, int(status.scrollPos[1] / total * client.height), 4,
                   std::max(8, int(client.height / total * client.height))};
        SDL_FillRect(surface, &r, colour);
    }
}

void Viewer::drawStatusBar(SDL_Surface* surface, const std::string& text, int width, int height) {
    // Zero in full screen, when there is no bar.
    const int bar = host_->statusBarHeight();
    if (bar <= 0) return;
    SDL_Rect r{0, height - bar, width, bar};
    SDL_FillRect(surface, &r, SDL_MapRGB(surface->format, 40, 40, 40));
    // Text is inset 6 pixels on each side and clipped to what remains.
    text_->draw(surface, text, 6, height - bar + kStatusPadding, SDL_Color{230, 230, 230, 255}, width - 12);
}

std::vector<std::pair<std::string, std::string>> Viewer::overlayRows() const {
    std::vector<std::pair<std::string, std::string>> rows;
    if (overlay_ == Overlay::Help) {
        // Help lists the key bindings and Info describes the shown file; with neither, a running
        // show's notes are shown.
        rows = keys_.helpRows();
    } else if (overlay_ == Overlay::Info) {
        if (!path_.empty()) rows.push_back({"File", path_});
        if (document_) {
            const ImageDocument& d = *document_;
            const FormatInfo* f = registry_.formatInfo(d.formatCode);
            // The registry's long name follows the format code when the registry knows the format.
            rows.push_back({"Format", d.formatCode.str() + (f ? "  " + std::string(f->longName()) : "")});
            rows.push_back({"Size", std::to_string(d.image().width()) + " x " + std::to_string(d.image().height()) +
                                        ", " + std::to_string(d.image().bitsPerPixel()) + " bits per pixel"});
            if (d.pageCount > 1) rows.push_back({"Page", std::to_string(d.pageNumber) + " of " + std::to_string(d.pageCount)});
            // Document info items in their order, skipping null entries.
            if (d.infoItems)
                for (const auto& item : *d.infoItems)
                    if (item) rows.push_back({item->label(), item->value()});
        } else {
            rows.push_back({"", "No picture"});
        }
    } else if (show_->running() && !show_->notesToShow().empty()) {
        // A slide's notes, along the bottom.
        const std::string notes = show_->notesToShow();
        size_t at = 0;
        // Notes are split at each CRLF: "a\r\nb" gives rows "a" and "b", and a trailing CRLF gives
        // a last empty row.
        while (at <= notes.size()) {
            const size_t end = notes.find("\r\n", at);
            rows.push_back({"", notes.substr(at, end == std::string::npos ? std::string::npos : end - at)});
            if (end == std::string::npos) break;
            at = end + 2;
        }
    }
    return rows;
}

void Viewer::drawOverlay(SDL_Surface* surface, std::vector<std::pair<std::string, std::string>> rows, int width,
                         int height) {
    if (rows.empty()) return;
    const int line = text_->lineHeight();
    const int bar = host_->statusBarHeight();
    // Rows that fit above the status bar, at least one: height 600, bar 22 and lines of 16 give
    // (600 - 22 - 24) / 16 = 34. When more rows were given, the last kept row becomes "...".
    const int maxRows = std::max(1, (height - bar - 24) / line);
    if (int(rows.size()) > maxRows) {
        rows.resize(size_t(maxRows));
        rows.back() = {"", "..."};
    }
    int keyWidth = 0;
    for (const auto& [k, v] : rows) keyWidth = std::max(keyWidth, text_->width(k));
    // The key column is as wide as its widest key, but at most a third of the window.
    keyWidth = std::min(keyWidth, width / 3);
    const int boxHeight = int(rows.size()) * line + 16;
    const bool notes = overlay_ == Overlay::None;
    // Notes sit in a box above the status bar; Info and Help sit at the top.
    SDL_Rect box{8, notes ? height - bar - boxHeight - 8 : 8, width - 16, boxHeight};
    shade(surface, box);
    int y = box.y + 8;
    for (const auto& [k, v] : rows) {
        const int x = box.x + 10;
        if (!k.empty()) text_->draw(surface, k, x, y, SDL_Color{255, 220, 120, 255}, keyWidth);
        // Notes rows have no key and start at the left edge; other values line up after the key
        // column.
        const int vx = k.empty() && notes ? x : x + keyWidth + 16;
        text_->draw(surface, v, vx, y, SDL_Color{240, 240, 240, 255}, box.x + box.w - vx - 10);
        y += line;
    }
}

void Viewer::paint() {
    // Both flags are cleared here, whether or not anything is drawn.
    const bool pictureDirty = host_->takePictureDirty();
    const bool statusDirty = host_->takeStatusDirty();
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) {
        // Without a surface of the display's own (Wayland), one backed by
        // a texture of SDL's.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "1");
        surface = SDL_GetWindowSurface(window_);
        if (!surface) return;
    }
    const int width = surface->w, height = surface->h;
    const view::Size client = host_->clientSize();
    // The picture gets the client area less the status bar, bounded by the surface.
    const int pictureHeight = std::max(0, std::min(client.height, height - host_->statusBarHeight()));
    const int pictureWidth = std::min(client.width, width);
    const SdlHost::Status status = host_->status();
    std::string text = statusText(status);
    // While prompting, the status bar shows the typed name with a cursor instead of the status.
    if (prompting_) text = "Save as: " + prompt_ + "_   (Return saves, Escape cancels)";
    std::vector<std::pair<std::string, std::string>> rows = overlayRows();
    // A new surface (after a resize) holds nothing; an overlay that changed
    // needs the picture under it again.
    const bool fresh = surface != surface_ || width != surfaceWidth_ || height != surfaceHeight_;
    const bool overlayChanged = rows != overlayShown_;
    const bool statusChanged = text != lastStatus_;
    // Nothing is done only when no flag is set, surface, overlay and status are unchanged,
    // something was painted before, and no delivery awaits acknowledgement.
    if (!pictureDirty && !statusDirty && !fresh && !overlayChanged && !statusChanged && painted_ && !ackShown_) return;
    surface_ = surface;
    surfaceWidth_ = width;
    surfaceHeight_ = height;
    // Forced when the surface is new or the overlay changed, since the overlay is drawn over the
    // picture and the old one must be covered.
    const bool recomposed = composePicture(surface, pictureWidth, pictureHeight, fresh || overlayChanged);
    const bool pictureChanged = recomposed || fresh;
    // Scroll bars and overlay sit on the picture pixels, so they are drawn again only when those
    // pixels were.
    if (pictureChanged) {
        // Below and beside the client area (a surface larger than it for a moment).
        const uint32_t bg = SDL_MapRGB(surface->format, 0, 0, 0);
        SDL_Rect right{pictureWidth, 0, width - pictureWidth, height - host_->statusBarHeight()};
        if (right.w > 0) SDL_FillRect(surface, &right, bg);
        drawScrollBars(surface, status, pictureWidth);
        drawOverlay(surface, rows, width, height);
    }
    overlayShown_ = std::move(rows);
    if (statusChanged) trace_.line("status " + text);
    lastStatus_ = text;
    // The status bar is drawn at every paint that gets this far.
    drawStatusBar(surface, text, width, height);
    const double presenting = monotonicSeconds();
    // A changed picture presents the whole surface; otherwise only the bar's rows are sent.
    if (pictureChanged) {
        SDL_UpdateWindowSurface(window_);
    } else {
        // Only the status bar changed.
        const int bar = host_->statusBarHeight();
        SDL_Rect r{0, height - bar, width, bar};
        if (bar > 0) SDL_UpdateWindowSurfaceRects(window_, &r, 1);
    }
    if (trace_.on() && recomposed)
        trace_.line("present ms=" + std::to_string((monotonicSeconds() - presenting) * 1000));
    // Seconds from construction to the first paint with a picture.
    if (!painted_ && document_) trace_.line("first-paint " + std::to_string(monotonicSeconds() - startTime_));
    painted_ = true;
    if (trace_.on() && recomposed) trace_.line("painted frame=" + std::to_string(model_->animationCounter()));
    // The animation paused in onShown resumes once its first frame has been shown.
    if (animationHeld_ && pictureChanged) {
        animationHeld_ = false;
        model_->resumeAnimation();
    }
    if (ackShown_) {
        // What was delivered is on the screen: the next preload may start.
        ackShown_ = false;
        navigator_->shown();
    }
}

void Viewer::onKeyDown(const SDL_KeyboardEvent& key) {
    // Reset at each key, so a suppression never outlives the key that set it.
    suppressText_ = false;
    if (prompting_) {
        promptKey(key);
        return;
    }
    const SDL_Keymod mod = SDL_Keymod(key.keysym.mod);
    uint8_t modifiers = 0;
    if (mod & KMOD_CTRL) modifiers |= view::kCtrl;
    if (mod & KMOD_ALT) modifiers |= view::kAlt;
    if (mod & KMOD_SHIFT) modifiers |= view::kShift;
    const SDL_Keycode sym = key.keysym.sym;
    // Named keys make a chord from their name with the modifiers, e.g. Shift+Left.
    if (auto name = namedKey(sym)) {
        // Space and the keypad also type a character; the key is what counts.
        if (sym == SDLK_SPACE || keypadKey(sym)) suppressText_ = true;
        if (auto chord = view::makeChord(modifiers, *name)) act(*chord);
        return;
    }
    // Ctrl or Alt with a printable key becomes a chord of the key's character as SDL's keycode
    // gives it, e.g. Ctrl+S gives Ctrl with 's'. The text the key types is ignored.
    if ((modifiers & (view::kCtrl | view::kAlt)) && sym > 32 && sym < 127) {
        suppressText_ = true;
        if (auto chord = view::makeChord(modifiers, std::string(1, char(sym)))) act(*chord);
    }
    // Other printable keys arrive as the text they type.
}

void Viewer::onText(const char* text) {
    if (prompting_) {
        // Typed text extends the prompt, and the picture is marked dirty so paint runs and shows
        // it.
        prompt_ += text;
        host_->takeStatusDirty();
        host_->markPictureDirty();
        return;
    }
    if (suppressText_) {
        suppressText_ = false;
        return;
    }
    // Each printable ASCII byte becomes its own chord without modifiers, since the shift is
    // already in the character ('+', not Shift+'='). Spaces, controls and bytes of other UTF-8
    // characters are skipped.
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 32 || c >= 127) continue;
        if (auto chord = view::makeChord(0, std::string(1, char(c)))) act(*chord);
    }
}

void Viewer::act(const view::KeyChord& chord) {
    auto action = keys_.lookup(chord);
    // Keys with no binding are traced with no action and do nothing.
    if (trace_.on()) trace_.line("key " + view::formatChord(chord) + (action ? " " + std::string(view::actionName(*action)) : ""));
    if (action) perform(*action);
}

void Viewer::perform(KeyAction action) {
    using view::cmd::DecreaseByScale;
    using view::cmd::IncreaseByScale;
    const view::Size client = host_->clientSize();
    // An eighth of the smaller client side, at least 32: 800 x 600 gives 75, and 200 x 150 gives
    // 32.
    const int scrollStep = std::max(32, std::min(client.width, client.height) / 8);
    switch (action) {
        case KeyAction::ZoomIn: model_->command(IncreaseByScale); break;
        case KeyAction::ZoomOut: model_->command(DecreaseByScale); break;
        case KeyAction::Fit: fit(); break;
        case KeyAction::ActualSize: model_->zoomByPercentage(100); break;
        case KeyAction::LockZoom: model_->command(view::cmd::LockZoom); break;
        case KeyAction::Next:
            // During a show this key pauses and resumes the show rather than stepping.
            if (show_->running()) {
                show_->togglePause();
                host_->setMessage(show_->paused() ? "Slideshow paused" : "");
            } else {
                step(SequenceDirection::Next);
            }
            break;
        case KeyAction::NextFile: step(SequenceDirection::Next); break;
        case KeyAction::Previous:
        case KeyAction::PreviousFile: step(SequenceDirection::Previous); break;
        case KeyAction::First: step(SequenceDirection::First); break;
        case KeyAction::Last: step(SequenceDirection::Last); break;
        case KeyAction::FullScreen: model_->command(view::cmd::FullScreen); break;
        case KeyAction::ScrollLeft: scrollBy(-scrollStep, 0); break;
        case KeyAction::ScrollRight: scrollBy(scrollStep, 0); break;
        case KeyAction::ScrollUp: scrollBy(0, -scrollStep); break;
        case KeyAction::ScrollDown: scrollBy(0, scrollStep); break;
        case KeyAction::RotateClockwise: runOperation(ProcessorOp::RotateClockwise); break;
        case KeyAction::RotateCounterClockwise: runOperation(ProcessorOp::RotateCounterClockwise); break;
        case KeyAction::Mirror: runOperation(ProcessorOp::Mirror); break;
        case KeyAction::Flip: runOperation(ProcessorOp::Flip); break;
        case KeyAction::Undo: undo(); break;
        case KeyAction::SaveAs:
            if (!document_) break;
            prompting_ = true;
            // The prompt starts with the shown file's path, ready to edit.
            prompt_ = path_;
            host_->setMessage("");
            break;
        case KeyAction::Info: overlay_ = overlay_ == Overlay::Info ? Overlay::None : Overlay::Info; host_->markPictureDirty(); break;
        case KeyAction::Help: overlay_ = overlay_ == Overlay::Help ? Overlay::None : Overlay::Help; host_->markPictureDirty(); break;
        case KeyAction::Quit:
            // Quit closes an open overlay first; only with no overlay does the viewer stop.
            if (overlay_ != Overlay::None) {
                overlay_ = Overlay::None;
                host_->markPictureDirty();
            } else {
                running_ = false;
            }
            break;
        case KeyAction::PauseAnimation:
            if (model_->animationPaused())
                model_->resumeAnimation();
            else
                model_->pauseAnimation();
            host_->markPictureDirty();
            break;
        case KeyAction::NextFrame: model_->stepAnimation(1); break;
        case KeyAction::PreviousFrame: model_->stepAnimation(-1); break;
        case KeyAction::Slideshow: toggleFolderShow(); break;
        case KeyAction::SlowerSlideshow:
        case KeyAction::FasterSlideshow:
            // Speed keys work only in a folder show; the delay moves by one second and never goes
            // below kMinSlideSeconds.
            if (show_->running() && folderShow_) {
                const int change = action == KeyAction::SlowerSlideshow ? 1 : -1;
                showDelay_ = uint32_t(std::max<int>(int(view::kMinSlideSeconds), int(showDelay_) + change));
                show_->setDelay(showDelay_);
                host_->setMessage("Slideshow delay " + std::to_string(showDelay_) + " s");
            }
            break;
        case KeyAction::Count: break;
    }
}

void Viewer::step(SequenceDirection direction) {
    // In a show, next and previous go to the player; first and last do nothing.
    if (show_->running()) {
        if (direction == SequenceDirection::Next)
            show_->next();
        else if (direction == SequenceDirection::Previous)
            show_->previous();
        return;
    }
    // Keys held down queue steps faster than pictures can load; those beyond
    // a couple would only show pictures nobody looks at.
    if (navigator_->pending() > 2) return;
    navigator_->step(direction);
}

void Viewer::scrollBy(int dx, int dy) {
    // Scrolling is relative to the model's current offset.
    const Point at = model_->zoom().scrollOffset();
    model_->scrollTo({at.x + dx, at.y + dy});
}

void Viewer::fit() {
    const view::ZoomState& state = model_->zoom().state();
    // Manual zoom returns to automatic, and automatic zoom with neither fit turned on gets it
    // toggled; a zoom already fitting is left alone.
    if (state.manual)
        model_->command(view::cmd::ExitManualZoom);
    else if (!(state.shrinkToFit || state.enlargeToFit))
        model_->command(view::cmd::ToggleAutomaticZoom);
}

void Viewer::runOperation(ProcessorOp op) {
    // Ignored without a picture or while an operation is still running.
    if (!document_ || !engine_.finished) return;
    // The old processor goes before the next one starts.
    processor_.reset();
    processor_ = ImageProcessor::Start(engine_, *document_, op, ProcessorParams{});
}

void Viewer::onProcessor(const ProcessorEvent& event) {
    switch (event.id) {
        case wm::ProcessorResult:
            // An operation's result replaces the shown document as an edit of it.
            if (event.document) {
                document_ = event.document;
                model_->showEditedDocument(document_);
            }
            break;
        case wm::ProcessorEnded:
            // A nonzero end value is an error, reported in the status.
            if (event.value) message(app::messageText(event.value));
            break;
        default: break;
    }
}

void Viewer::undo() {
    // One level only: the undo document is dropped once restored, so a second undo does nothing.
    if (!engine_.finished || !engine_.undoDocument) return;
    document_ = engine_.undoDocument;
    engine_.undoDocument.reset();
    engine_.lastUndoableOp.reset();
    model_->showEditedDocument(document_);
}

void Viewer::promptKey(const SDL_KeyboardEvent& key) {
    switch (key.keysym.sym) {
        case SDLK_ESCAPE: prompting_ = false; break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            prompting_ = false;
            // Return with an empty name just closes the prompt.
            if (!prompt_.empty()) saveAs(prompt_);
            break;
        case SDLK_BACKSPACE:
            // A whole UTF-8 character.
            while (!prompt_.empty()) {
                const unsigned char c = static_cast<unsigned char>(prompt_.back());
                prompt_.pop_back();
                // Continuation bytes (10xxxxxx) are removed until the lead byte goes too: "é" as
                // 0xC3 0xA9 loses 0xA9, then 0xC3, then stops.
                if ((c & 0xC0) != 0x80) break;
            }
            break;
        // Other keys change nothing; their characters come through onText.
        default: return;
    }
    host_->markPictureDirty();
}

void Viewer::saveAs(const std::string& target) {
    if (!document_ || saving_) return;
    // The format comes from the target's name.
    const FormatInfo* format = formatForFileName(registry_, target, true);
    if (!format) {
        message(baseName(target) + ": the format cannot be told from the name (give an extension such as .png)");
        return;
    }
    // A partly decoded picture never replaces the file it came from.
    const bool partial = loadResult_ != 0;
    if (partial && !app::mayWritePartial(path_, target, app::OutputRules{})) {
        message(baseName(target) + ": a partly decoded picture is not saved over an existing file");
        return;
    }
    // A finished earlier save thread is joined before its object is reused.
    if (saver_.joinable()) saver_.join();
    saving_ = true;
    host_->markPictureDirty();
    // The thread writes a copy, so edits made during the save leave it alone.
    auto document = std::make_shared<ImageDocument>(*document_);
    const FormatCode code = format->code;
    saver_ = std::thread([this, document, code, target] {
        uint32_t result = 0;
        const SaveOptions options = SaveOptions::fromSettings();
        // The callback writes through the given handle; a failed save throws, so writeOutput does
        // not finish the file.
        app::OutputResult written = app::writeOutput(registry_, target, [&](int handle) {
            FileSaver::Saver saver(registry_, document, code, handle, nullptr, options);
            saver.runHere();
            result = saver.result();
            if (result) throw OUTFILEERROR::WriteFailed;  // keeps the old file
        });
        // The save's own error comes first, then writeOutput's, else "saved".
        std::string text = result ? app::outputFailure(result) : written.error;
        if (text.empty()) text = "saved";
        // saving_ is cleared and the result shown on the window thread.
        mailbox_.post([this, text, target] {
            saving_ = false;
            message(baseName(target) + ": " + text);
        });
    });
}

void Viewer::toggleFolderShow() {
    if (show_->running()) {
        stopShow();
        return;
    }
    // The navigator lists the folder and calls back; the result is posted to the window thread.
    navigator_->listing([this](std::vector<std::string> files, size_t current) {
        mailbox_.post([this, files = std::move(files), current] {
            if (files.empty()) {
                message(std::string(loadString(msg::NoLoadableFiles)));
                return;
            }
            uint32_t seconds = view::defaultShowDelay();
            // The start-up number, when positive, sets the delay, and the default is used
            // otherwise; either way it is at least kMinSlideSeconds.
            if (request_.startup.showNumber && *request_.startup.showNumber > 0)
                seconds = uint32_t(*request_.startup.showNumber);
            showDelay_ = std::max(view::kMinSlideSeconds, seconds);
            // The show starts at the file now shown.
            startShow(view::slidesFromFiles(files, showDelay_), current, true);
        });
    });
}

void Viewer::startShow(std::vector<Slide> slides, size_t first, bool folderShow) {
    folderShow_ = folderShow;
    // Copied, because the slides themselves move into the player.
    slides_ = slides;
    if (!folderShow) showDelay_ = slides_.empty() ? 0 : slides_[0].displayTime;
    trace_.line("slideshow " + std::to_string(slides_.size()) + " slides");
    // Full screen is turned on only when the setting asks and the window is not already full
    // screen; the flag makes stopShow undo only what this did.
    if (keys::kSlideshowFullScreen.enabled() && !model_->zoom().state().fullScreen) {
        model_->command(view::cmd::FullScreen);
        showMadeFullScreen_ = true;
    }
    show_->start(std::move(slides), first);
    host_->markPictureDirty();
}

void Viewer::stopShow() {
    if (!show_->running() && slides_.empty()) return;
    show_->stop();
    slides_.clear();
    trace_.line("slideshow ended");
    // Full screen is left only if this show entered it and it is still on.
    if (showMadeFullScreen_ && model_->zoom().state().fullScreen) model_->command(view::cmd::FullScreen);
    showMadeFullScreen_ = false;
    host_->setMessage("");
    host_->markPictureDirty();
}

void Viewer::openFromInstance(std::vector<std::string> args) {
    if (args.empty()) return;
    const std::string cwd = args.front();
    std::vector<std::string> files;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& f = args[i];
        if (f.empty()) continue;
        // Absolute names and "-" stay as given; others are joined to the sender's directory, so
        // "/pics" and "a.png" give "/pics/a.png".
        files.push_back(f.front() == '/' || f == "-" ? f : cwd + "/" + f);
    }
    trace_.line("handed " + std::to_string(files.size()) + " files");
    stopShow();
    if (files.size() == 1)
        navigator_->open(files[0]);
    else if (!files.empty())
        navigator_->openList(files);
    // The window is restored and raised so the handed files are seen.
    SDL_RestoreWindow(window_);
    SDL_RaiseWindow(window_);
}

}  // namespace

int runViewer(const FormatRegistry& registry, const app::ViewRequest& request) {
    // The viewer lives for this call; its destructor closes the window and shuts SDL down.
    Viewer viewer(registry, request);
    return viewer.run();
}

}  // namespace tabrix::window
