// The file sequencer: stepping rules over a fake folder, the name order, list
// rebuilds and change notification, real folders (inotify, vanishing and
// unreadable files, a deleted folder, thousands of files) and preloading.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "formats/registry.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/strings.h"
#include "platform/dir_watch.h"
#include "platform/files.h"
#include "platform/settings_file.h"
#include "viewer/navigator.h"
#include "viewer/sequencer.h"
#include "viewer/sequencer_settings.h"

using namespace tabrix;
namespace fs = std::filesystem;
using Dir = SequenceDirection;

namespace {

// Root of the test data; every sample picture is read from kData + "/corpus/" plus a path below
// it.
const std::string kData = TABRIX_TEST_DATA;

// A settings store in memory, so commands that flip switches can be seen
// without touching a real settings file.
std::map<std::string, settings::StoredValue> gStore;
// Joins subkey and name with a backslash, so the wrap switch of the sequencer ends up under
// "FileSequencer\\Wrap", the key the direction test looks for.
std::string storeKey(const settings::StoreKey& k, std::string_view name) { return k.subkey + "\\" + std::string(name); }
// The five functions are given by position, so their order must match the member order of
// settings::StoreFunctions: the first and third only record the subkey, the second erases, the
// fourth reads and the fifth writes into gStore.
const settings::StoreFunctions kMemoryStore = {
    [](std::string_view subkey, settings::StoreKey& key) {
        key.subkey = std::string(subkey);
        return true;
    },
    [](const settings::StoreKey& key, std::string_view name) { return gStore.erase(storeKey(key, name)) > 0; },
    [](std::string_view subkey, settings::StoreKey& key) {
        key.subkey = std::string(subkey);
        return true;
    },
    [](const settings::StoreKey& key, std::string_view name, settings::StoredValue& value) {
        auto it = gStore.find(storeKey(key, name));
        // A name never written reports false and leaves value as it was, which the settings code
        // can take as the default.
        if (it == gStore.end()) return false;
        value = it->second;
        return true;
    },
    [](const settings::StoreKey& key, std::string_view name, const settings::StoredValue& value) {
        gStore[storeKey(key, name)] = value;
        return true;
    },
};

class FakeFolder;

// Reports a change once: fired() returns the folder's changed flag and clears it, so a second poll
// without a new change says nothing.
class FakeNotification : public ChangeNotification {
public:
    explicit FakeNotification(FakeFolder* folder) : folder_(folder) {}
    bool fired() override;

private:
    // Not owned; fired() reads through it, so the FakeFolder must still be alive whenever the
    // handle is polled.
    FakeFolder* folder_;
};

// One folder "/f" whose names and recognisable files the test sets.
class FakeFolder : public DirectorySource {
public:
    // Listed in this order, unsorted, so any order the sequencer shows comes from its own sorting.
    std::vector<std::string> names;
    std::set<std::string> loadable;  // names without the folder
    bool exists = true;
    bool changed = false;
    // Counts of listings, watch handles and content checks, so tests can assert what a single step
    // cost.
    int lists = 0, watches = 0, checks = 0;

    // Any directory but "/f" fails to list, which is how a path such as "/g/a" sees an empty
    // folder.
    bool list(const std::string& directory, std::vector<DirectoryEntry>& entries) override {
        ++lists;
        if (!exists || directory != "/f") return false;
        for (const std::string& n : names) entries.push_back(DirectoryEntry{n, 1, 0});
        return true;
    }
    std::unique_ptr<ChangeNotification> watch(const std::string&) override {
        ++watches;
        return std::make_unique<FakeNotification>(this);
    }
    bool recognised(const std::string& path) override {
        ++checks;
        // The path must start with "/f/" and the rest must be in loadable: "/f/c" is checked as
        // "c", "/g/c" never matches.
        return path.rfind("/f/", 0) == 0 && loadable.count(path.substr(3)) > 0;
    }
    bool state(const std::string&, FileState&) override { return false; }  // nothing to preload
};

bool FakeNotification::fired() {
    bool f = folder_->changed;
    folder_->changed = false;
    return f;
}

class Sequencer : public ::testing::Test {
protected:
    // Each test starts from an empty memory store with no overrides and no cached values, so
    // switches set by an earlier test do not leak into the next one.
    void SetUp() override {
        gStore.clear();
        settings::setStore(kMemoryStore);
        settings::clearOverrides();
        settings::resetCachesForTesting();
    }
    void TearDown() override {
        // Puts the file-backed store back so code run after these tests does not keep writing into
        // gStore.
        settings::setStore(settings::fileStore());
        settings::resetCachesForTesting();
    }
    // Stores 1 or 0; the sequencer reads the switch back through the same NumericSetting.
    static void setSwitch(const NumericSetting& s, bool on) { s.set(on ? 1 : 0); }
};

// The default names are deliberately out of order; each character of loadable becomes one
// recognised one-letter name, so folder("ace") makes a, c and e loadable. folder("abc", {}) has
// recognised names but lists nothing.
std::shared_ptr<FakeFolder> folder(std::string loadable, std::vector<std::string> names = {"d", "b", "f", "a", "e", "c"}) {
    auto f = std::make_shared<FakeFolder>();
    f->names = std::move(names);
    for (char c : loadable) f->loadable.insert(std::string(1, c));
    return f;
}

TEST_F(Sequencer, StepRulesOverAFakeFolder) {
    struct Case {
        const char* loadable;
        const char* current;
        Dir direction;
        bool wrap;
        const char* expected;  // "" : nothing loadable (12226)
    } cases[] = {
        // The ends, with and without wrapping.
        {"abcdef", "f", Dir::Next, false, "f"},
        {"abcdef", "f", Dir::Next, true, "a"},
        {"abcdef", "a", Dir::Previous, false, "a"},
        {"abcdef", "a", Dir::Previous, true, "f"},
        {"bcdef", "f", Dir::Next, true, "b"},
        {"abcde", "f", Dir::Next, false, "e"},
        {"bcdef", "a", Dir::Previous, false, "b"},
        {"abcde", "a", Dir::Previous, true, "e"},
        // First and last pass over files that are not recognised, round the end if need be.
        {"cdef", "d", Dir::First, false, "c"},
        {"abcd", "b", Dir::Last, false, "d"},
        {"a", "c", Dir::Last, false, "a"},
        {"f", "c", Dir::First, false, "f"},
        // Stepping skips unrecognised files.
        {"abdef", "b", Dir::Next, false, "d"},
        {"abcef", "e", Dir::Previous, false, "c"},
        {"a", "c", Dir::Next, true, "a"},
        {"f", "d", Dir::Previous, true, "f"},
        // Without wrapping the search turns at the end and goes on past where
        // it started, so stepping off the last loadable file stays on it.
        {"abc", "e", Dir::Next, false, "c"},
        {"ef", "b", Dir::Previous, false, "e"},
        {"abcd", "d", Dir::Next, false, "d"},
        {"cdef", "c", Dir::Previous, false, "c"},
        {"ab", "c", Dir::Next, false, "b"},
        {"ef", "d", Dir::Previous, false, "e"},
        // The current file is gone: it is looked for where it would stand.
        {"abcdef", "c2", Dir::Next, false, "d"},
        {"abcdef", "c2", Dir::Previous, false, "c"},
        {"abcef", "c2", Dir::Next, false, "e"},
        {"abcdef", "zz", Dir::Next, false, "f"},
        {"abcdef", "zz", Dir::Next, true, "a"},
        {"abcdef", "0", Dir::Previous, false, "a"},
        {"abcdef", "0", Dir::Previous, true, "f"},
    };
    // Each case gets a fresh folder and sequencer; worked example: loadable "bcdef", current "f",
    // Next with wrap: past f it wraps to a, which is not recognised, and lands on b.
    for (const Case& c : cases) {
        auto f = folder(c.loadable);
        setSwitch(keys::kSequencerWrap, c.wrap);
        FileSequencer seq(f);
        // setCurrentFile only places the sequencer; no listing happens until the first step.
        seq.setCurrentFile(std::string("/f/") + c.current);
        // The second argument turns refresh on, so a fired change handle would trigger a rebuild.
        std::string got = seq.step(c.direction, true);
        // Labels every failure with the case, so a broken row can be found in the table.
        std::string where = std::string(c.loadable) + " from " + c.current + " dir " +
                            std::to_string(int(c.direction)) + (c.wrap ? " wrap" : "");
        if (*c.expected) {
            EXPECT_EQ(got, std::string("/f/") + c.expected) << where;
            EXPECT_EQ(seq.messageId(), 0u) << where;
            EXPECT_EQ(seq.currentFile(), got) << where;
        } else {
            EXPECT_EQ(got, "") << where;
            EXPECT_EQ(seq.messageId(), 12226u) << where;
            EXPECT_EQ(seq.currentFile(), std::string("/f/") + c.current) << where;
        }
        // Six names, so more than six checks would mean a file was checked twice within one step.
        EXPECT_LE(f->checks, 6) << "each file is checked at most once per step: " << where;
    }

    // Nothing loadable, or nothing at all: 12226 whichever way.
    for (bool wrap : {false, true}) {
        setSwitch(keys::kSequencerWrap, wrap);
        for (Dir d : {Dir::First, Dir::Last, Dir::Previous, Dir::Next}) {
            // folder("") lists six names and recognises none; folder("abc", {}) recognises names
            // but lists none. Both must give 12226.
            for (auto f : {folder(""), folder("abc", {})}) {
                FileSequencer seq(f);
                seq.setCurrentFile("/f/c");
                EXPECT_EQ(seq.step(d, true), "");
                EXPECT_EQ(seq.messageId(), 12226u);
                EXPECT_LE(f->checks, 6);
            }
        }
    }
}

TEST_F(Sequencer, NameOrderIsNaturalCaseBlindAndTotal) {
    std::vector<std::string> names = {"img10.png", "IMG2.png", "img2.png", "img1.png", "b", "B", "a",
                                      "x01",       "x1",       "x001",     "file",     "file1", "", "_",
                                      "\xc3\xa9", "Z9", "z10", "a.b", "a1b", "a01c"};
    // A strict total order: exactly one of a<b, b<a, a==b, and transitive.
    for (const auto& a : names)
        for (const auto& b : names) {
            // Exactly one of a<b, b<a and a==b may hold; a sum of 0 or 2 would break std::sort and
            // the search for a vanished file.
            EXPECT_EQ(int(nameBefore(a, b)) + int(nameBefore(b, a)) + int(a == b), 1) << a << " | " << b;
            // 20 names give 8000 triples; any chain a<b<c must also give a<c.
            for (const auto& c : names)
                if (nameBefore(a, b) && nameBefore(b, c)) {
                    EXPECT_TRUE(nameBefore(a, c)) << a << b << c;
                }
        }
    std::vector<std::string> shuffled = {"file1", "img10.png", "IMG2.png", "file", "img1.png"};
    std::sort(shuffled.begin(), shuffled.end(), nameBefore);
    // Digit runs compare by value and case is ignored: img1 < IMG2 < img10 even though "1" < "10"
    // < "2" byte-wise.
    EXPECT_EQ(shuffled, (std::vector<std::string>{"file", "file1", "img1.png", "IMG2.png", "img10.png"}));
    EXPECT_TRUE(nameBefore("a", "B"));
    // Only when names are equal ignoring case does byte order decide: 'I' (0x49) comes before 'i'
    // (0x69).
    EXPECT_TRUE(nameBefore("IMG2.png", "img2.png")) << "same but for case: byte order";
    // Equal values with more leading zeros come first in this order, so x001 comes before x01.
    EXPECT_TRUE(nameBefore("x001", "x01"));
    EXPECT_TRUE(nameBefore("a1b", "a01c"));

    // Stepping follows that order and finds each name again.
    auto f = folder("", names);
    for (const auto& n : names) f->loadable.insert(n);
    std::vector<std::string> expected = names;
    std::erase(expected, std::string());  // an empty name is no file
    std::sort(expected.begin(), expected.end(), nameBefore);
    setSwitch(keys::kSequencerWrap, false);
    FileSequencer seq(f);
    // Start at the first name in sorted order; 19 names remain after the empty one is dropped, so
    // 18 steps forward land on the last.
    seq.setCurrentFile("/f/" + expected.front());
    for (size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(seq.step(Dir::Next, true), "/f/" + expected[i]);
    // i-- > 0 tests before decrementing, so the first step back expects index size-2 and the last
    // expects index 0.
    for (size_t i = expected.size() - 1; i-- > 0;) EXPECT_EQ(seq.step(Dir::Previous, true), "/f/" + expected[i]);
}

TEST_F(Sequencer, ListIsRebuiltOnlyWhenItMayBeStale) {
    auto f = folder("abcdef");
    // Recognised but hidden: the default view leaves dot files out, so only six of the seven names
    // enter the list.
    f->names.push_back(".hidden");
    f->loadable.insert(".hidden");
    FileSequencer seq(f);
    seq.setCurrentFile("/f/a");
    EXPECT_EQ(seq.step(Dir::Next, true), "/f/b");
    // The first step lists once and opens one watch handle.
    EXPECT_EQ(f->lists, 1);
    EXPECT_EQ(f->watches, 1);
    EXPECT_EQ(seq.entries().size(), 6u) << "dot files are hidden";
    seq.step(Dir::Next, true);
    EXPECT_EQ(f->lists, 1) << "nothing changed";

    // A change is seen only through a fired handle, and only with refresh on.
    f->names.push_back("c5");
    f->loadable.insert("c5");
    f->changed = true;
    // With refresh off the handle is not polled, so f->changed stays set and the refreshing step
    // below still sees the change.
    EXPECT_EQ(seq.step(Dir::Next, false), "/f/d") << "refresh off: the old list";
    EXPECT_EQ(f->lists, 1);
    seq.setCurrentFile("/f/c");
    // c5 sorts between c and d by natural order; this step rebuilds and opens a new handle.
    EXPECT_EQ(seq.step(Dir::Next, true), "/f/c5");
    EXPECT_EQ(f->lists, 2);
    EXPECT_EQ(f->watches, 2);

    // View changes rebuild; so does another folder (which lists as empty here).
    SequencerView view;
    view.displayFlags = SequencerView::kShowHidden;
    seq.setView(view);
    // With hidden files shown, ".hidden" sorts first because '.' comes before the letters; the
    // view change costs a third listing.
    EXPECT_EQ(seq.step(Dir::First, true), "/f/.hidden");
    EXPECT_EQ(f->lists, 3);
    // Parts are split at ';' and spaces are trimmed; "*5" matches c5 and "E" matches e without
    // case, giving two entries.
    view.mask = "*5; E";
    seq.setView(view);
    EXPECT_EQ(seq.step(Dir::First, true), "/f/c5");
    EXPECT_EQ(seq.entries().size(), 2u) << "mask parts match without case";
    // Another folder: the listing count goes from 4 (the mask rebuild) to 5 with this step, as
    // FakeFolder fails on "/g".
    seq.setCurrentFile("/g/a");
    EXPECT_EQ(seq.step(Dir::Next, true), "");
    EXPECT_EQ(seq.messageId(), 12226u);
    EXPECT_EQ(f->lists, 5);
    EXPECT_EQ(seq.step(Dir::Next, true), "") << "an empty list is rebuilt every time";
    EXPECT_EQ(f->lists, 6);

    // With refresh off no handle is opened at a rebuild; 1020 forces one.
    setSwitch(keys::kSequencerRefresh, false);
    seq.setView(SequencerView{});
    seq.setCurrentFile("/f/a");
    int watches = f->watches;
    EXPECT_TRUE(seq.command(FileSequencer::kNextFile).stepped);
    EXPECT_EQ(f->watches, watches);
    int lists = f->lists;
    // The refresh command forces the next step to list again even with refresh off: one more
    // listing.
    seq.command(FileSequencer::kRefreshList);
    seq.command(FileSequencer::kNextFile);
    EXPECT_EQ(f->lists, lists + 1);
}

TEST_F(Sequencer, DirectionIsRecordedAndCommandsFlipSwitches) {
    struct Case {
        Dir direction;
        const char* current;
        // Value the sequencer writes to kSequencerSequence: 0 first, 1 last, 2 previous, 3 next,
        // going by the rows.
        uint32_t stored;
        Dir travel;
        // Command id of the step that rememberedStepCommand reports: 1014 for backwards travel,
        // 1015 for forwards.
        int menu;
    } cases[] = {
        {Dir::First, "c", 0, Dir::Next, 1015},     {Dir::Last, "c", 1, Dir::Previous, 1014},
        {Dir::Previous, "c", 2, Dir::Previous, 1014}, {Dir::Next, "c", 3, Dir::Next, 1015},
        {Dir::Next, "f", 1, Dir::Previous, 1014},  // turned into "last" at the end
        {Dir::Previous, "a", 0, Dir::Next, 1015},
    };
    // Wrap is off for every row, so the end rows cannot wrap.
    setSwitch(keys::kSequencerWrap, false);
    for (const Case& c : cases) {
        FileSequencer seq(folder("abcdef"));
        seq.setCurrentFile(std::string("/f/") + c.current);
        ASSERT_NE(seq.step(c.direction, true), "");
        EXPECT_EQ(keys::kSequencerSequence.get(), c.stored);
        EXPECT_EQ(seq.travel(), c.travel);
        EXPECT_EQ(FileSequencer::rememberedStepCommand(), c.menu);
    }

    FileSequencer seq(folder("abcdef"));
    seq.setCurrentFile("/f/c");
    const struct {
        int command;
        const NumericSetting& setting;
    } toggles[] = {{1017, keys::kSequencerPreload}, {1018, keys::kSequencerWrap}, {1019, keys::kSequencerRefresh}};
    // Each toggle flips its switch and a second call flips it back, leaving the state as before.
    for (const auto& t : toggles) {
        const bool before = t.setting.enabled();
        EXPECT_TRUE(seq.command(t.command).handled);
        EXPECT_NE(t.setting.enabled(), before) << t.command;
        seq.command(t.command);
        EXPECT_EQ(t.setting.enabled(), before) << t.command;
    }
    const struct {
        int command;
        const char* expected;
    } steps[] = {{1013, "/f/a"}, {1016, "/f/f"}, {1014, "/f/e"}, {1015, "/f/f"}};
    for (const auto& s : steps) {
        auto r = seq.command(s.command);
        EXPECT_TRUE(r.handled && r.stepped);
        EXPECT_EQ(r.fileName, s.expected) << s.command;
    }
    // Ids on either side of the handled range are passed on as not handled.
    EXPECT_FALSE(seq.command(1012).handled);
    EXPECT_FALSE(seq.command(1021).handled);
    seq.command(1018);  // wrap off (the test turned it off, the default is on)
    // Wrap was switched off at the start of this test and the toggles loop left it off; one more
    // toggle brings it back on, to its default, and the store then holds no entry for it.
    EXPECT_TRUE(keys::kSequencerWrap.enabled());
    EXPECT_EQ(gStore.count("FileSequencer\\Wrap"), 0u) << "a value back at its default is not stored";
}

TEST_F(Sequencer, HugeFolderStepsWithoutBlowUp) {
    std::vector<std::string> names;
    // Names n0 to n99999, none recognised, so steps scan the whole list.
    for (int i = 0; i < 100000; ++i) {
        std::string n = std::to_string(i);
        n.insert(n.begin(), 'n');
        names.push_back(std::move(n));
    }
    // A fixed seed keeps the shuffled order the same from run to run.
    std::shuffle(names.begin(), names.end(), std::mt19937(3));
    auto f = folder("", names);
    setSwitch(keys::kSequencerWrap, false);
    FileSequencer seq(f);
    seq.setCurrentFile("/f/n500");
    auto t0 = std::chrono::steady_clock::now();
    // First checks every file once and finds nothing: 100000 checks.
    EXPECT_EQ(seq.step(Dir::First, true), "");
    EXPECT_EQ(f->checks, 100000);
    f->checks = 0;
    EXPECT_EQ(seq.step(Dir::Previous, true), "");
    EXPECT_EQ(f->checks, 100000) << "n499 down to n0, then up over the rest: every file once";
    f->loadable.insert("n99999");
    f->checks = 0;
    EXPECT_EQ(seq.step(Dir::Next, true), "/f/n99999");
    // Next from n500 checks n501 to n99998 (99498 files) and then n99999, which is recognised:
    // 99499 checks, equal to 99999 - 500.
    EXPECT_EQ(f->checks, 99999 - 500);
    // All three steps used the one listing made by the first.
    EXPECT_EQ(f->lists, 1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
}

// ---------------------------------------------------------------- real folders

class SequencerFolder : public Sequencer {
protected:
    void SetUp() override {
        Sequencer::SetUp();
        // mkdtemp replaces the XXXXXX in place and creates the folder, or returns null on failure.
        char d[] = "/tmp/tabrix-seq-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights are put back before removal, as a test may change modes; errors are
        // swallowed because a test may have renamed or deleted the folder.
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
        Sequencer::TearDown();
    }
    // Copies a corpus picture under the given name, replacing any file already there.
    void image(const std::string& name, const std::string& sample = "gif/im-odd.gif") {
        fs::copy_file(kData + "/corpus/" + sample, dir + "/" + name, fs::copy_options::overwrite_existing);
    }
    // Writes the given bytes under any name, to show that content, not the extension, decides what
    // is recognised.
    void junk(const std::string& name, const std::string& text = "not a picture, whatever the name says") {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

TEST_F(SequencerFolder, UnrecognisedContentIsSkippedWhateverTheName) {
    image("a.png", "png/im-g1.png");
    junk("b.png");
    {
        std::ifstream in(kData + "/corpus/png/im-g1.png", std::ios::binary);
        std::string head(40, '\0');
        in.read(head.data(), 20);  // cut inside the IHDR chunk
        head.erase(20);
        junk("b2.png", head);
    }
    junk("b3.gif", "GIF89a");
    image("c.gif");
    // A folder named like a picture is left out of the list: entries holds five files, a.png to
    // c.gif.
    fs::create_directory(path("b4.png"));  // folders are not files
    setSwitch(keys::kSequencerWrap, false);
    FileSequencer seq;
    seq.setCurrentFile(path("a.png"));
    // b.png, b2.png and b3.gif fail the content check, so Next from a goes straight to c.
    EXPECT_EQ(seq.step(Dir::Next, true), path("c.gif"));
    EXPECT_EQ(seq.step(Dir::Previous, true), path("a.png"));
    EXPECT_EQ(seq.entries().size(), 5u);

    // A file that vanished after the listing is passed over too.
    image("b.png");
    setSwitch(keys::kSequencerRefresh, false);
    seq.command(FileSequencer::kRefreshList);
    EXPECT_EQ(seq.command(FileSequencer::kFirstFile).fileName, path("a.png"));
    EXPECT_EQ(seq.step(Dir::Next, false), path("b.png"));
    // Removed after the listing: Previous from the vanished b.png still lands on a.png, and Next
    // from a.png skips it to reach c.gif.
    fs::remove(path("b.png"));
    EXPECT_EQ(seq.step(Dir::Previous, false), path("a.png"));
    EXPECT_EQ(seq.step(Dir::Next, false), path("c.gif"));
}

TEST_F(SequencerFolder, UnreadableFilesAreSkipped) {
    // Mode 0 does not stop root from reading, so the test has nothing to show there.
    if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    image("a.gif");
    image("b.gif");
    image("c.gif");
    // b.gif exists and is listed but cannot be opened, so the step passes over it.
    ASSERT_EQ(chmod(path("b.gif").c_str(), 0), 0);
    FileSequencer seq;
    seq.setCurrentFile(path("a.gif"));
    EXPECT_EQ(seq.step(Dir::Next, true), path("c.gif"));
}

TEST_F(SequencerFolder, ChangesAreSeenThroughNotificationOnlyWithRefresh) {
    image("01.gif");
    image("03.gif");
    setSwitch(keys::kSequencerWrap, false);
    FileSequencer seq;
    seq.setCurrentFile(path("01.gif"));
    EXPECT_EQ(seq.command(FileSequencer::kNextFile).fileName, path("03.gif"));
    // Baseline for counting rebuilds: the creation, rename and removal below should each add one.
    const uint64_t built = seq.rebuildCount();

    image("02.gif");  // created
    seq.setCurrentFile(path("01.gif"));
    EXPECT_EQ(seq.command(FileSequencer::kNextFile).fileName, path("02.gif"));
    fs::rename(path("02.gif"), path("04.gif"));  // renamed
    seq.setCurrentFile(path("03.gif"));
    EXPECT_EQ(seq.command(FileSequencer::kNextFile).fileName, path("04.gif"));
    fs::remove(path("04.gif"));  // deleted while current: next goes on from where it stood
    // 04.gif is gone and no file follows where it stood; without wrap the search turns back and
    // gives 03.gif.
    EXPECT_EQ(seq.command(FileSequencer::kNextFile).fileName, path("03.gif"));
    EXPECT_EQ(seq.rebuildCount(), built + 3);
    EXPECT_EQ(seq.command(FileSequencer::kPreviousFile).fileName, path("01.gif"));
    EXPECT_EQ(seq.rebuildCount(), built + 3) << "no change, no rebuild";

    // Refresh off: new files stay unseen until the list is refreshed by hand.
    seq.command(FileSequencer::kToggleRefresh);
    ASSERT_FALSE(keys::kSequencerRefresh.enabled());
    image("05.gif");
    seq.setCurrentFile(path("03.gif"));
    // 05.gif is unseen, and 03.gif is the last file in the old list, so Next stays on it.
    EXPECT_EQ(seq.command(FileSequencer::kNextFile).fileName, path("03.gif"));
    seq.command(FileSequencer::kRefreshList);
    EXPECT_EQ(seq.command(FileSequencer::kNextFile).fileName, path("05.gif"));
    // Turned back on, the next step rebuilds and watches again.
    seq.command(FileSequencer::kToggleRefresh);
    // With refresh back on, this step rebuilds and opens a new watch, so 06.gif created afterwards
    // is noticed.
    seq.command(FileSequencer::kFirstFile);
    image("06.gif");
    seq.setCurrentFile(path("05.gif"));
    EXPECT_EQ(seq.command(FileSequencer::kNextFile).fileName, path("06.gif"));
}

TEST_F(SequencerFolder, DeletedFolderGivesNothingLoadable) {
    image("a.gif");
    image("b.gif");
    // Run once with refresh on and once off; a renamed-away folder must give 12226 either way.
    for (bool refresh : {true, false}) {
        FileSequencer seq;
        seq.setCurrentFile(path("a.gif"));
        ASSERT_EQ(seq.step(Dir::Next, refresh), path("b.gif"));
        fs::rename(dir, dir + ".gone");
        for (int i = 0; i < 3; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            // The second round uses First, to show that every direction fails the same way.
            std::string got = seq.step(i == 1 ? Dir::First : Dir::Next, refresh);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_EQ(got, "") << i;
            EXPECT_EQ(seq.messageId(), 12226u);
            // Each failing step must return within 2 s, so a missing folder may not stall the
            // viewer.
            EXPECT_LT(s, 2.0);
        }
        // Moved back so the next round starts with the folder in place.
        fs::rename(dir + ".gone", dir);
    }
    // Deleted outright while watched.
    FileSequencer seq;
    seq.setCurrentFile(path("a.gif"));
    ASSERT_EQ(seq.step(Dir::Next, true), path("b.gif"));
    // Removed while a handle is watching it: the step rebuilds to an empty list.
    fs::remove_all(dir);
    EXPECT_EQ(seq.step(Dir::Previous, true), "");
    EXPECT_EQ(seq.entries().size(), 0u);
    EXPECT_EQ(seq.step(Dir::Previous, true), "");
}

// Counts the content checks of the real source.
class CountingSource : public SystemDirectorySource {
public:
    int lists = 0, checks = 0;
    bool list(const std::string& d, std::vector<DirectoryEntry>& e) override {
        ++lists;
        return SystemDirectorySource::list(d, e);
    }
    bool recognised(const std::string& p) override {
        ++checks;
        return DirectorySource::recognised(p);
    }
};

TEST_F(SequencerFolder, ThousandsOfFiles) {
    const std::string gif = [] {
        std::ifstream in(kData + "/corpus/gif/im-tiny.gif", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Odd numbers hold "junk", even numbers a tiny GIF, so every other file is unrecognised.
    for (int i = 1; i <= 3000; ++i) junk("img" + std::to_string(i) + ".gif", i % 2 ? std::string("junk") : gif);
    auto source = std::make_shared<CountingSource>();
    setSwitch(keys::kSequencerWrap, false);
    FileSequencer seq(source);
    seq.setCurrentFile(path("img2.gif"));
    auto t0 = std::chrono::steady_clock::now();
    // 199 steps from img2 to img400, each over one odd file: natural order puts img3 between img2
    // and img4.
    for (int i = 4; i <= 400; i += 2) ASSERT_EQ(seq.step(Dir::Next, true), path("img" + std::to_string(i) + ".gif"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(source->lists, 1);
    // Each step checks the skipped odd file and the even one it lands on: 2 × 199 = 398.
    EXPECT_EQ(source->checks, 2 * 199) << "one odd file skipped per step";
    // img3000 is even and thus a picture; First skips the junk img1 and lands on img2.
    EXPECT_EQ(seq.step(Dir::Last, true), path("img3000.gif"));
    EXPECT_EQ(seq.step(Dir::First, true), path("img2.gif"));
    EXPECT_LT(seconds, 20.0);
    std::printf("[ info ] 199 steps over 3000 files: %.3f s\n", seconds);
}

TEST_F(SequencerFolder, PreloadServesTheSameUnchangedFileOnly) {
    image("a.gif", "gif/im-odd.gif");
    image("b.gif", "gif/im-tall.gif");
    image("c.gif", "gif/im-gif87.gif");
    image("d.gif", "gif/im-bilevel.gif");
    // Reads the width from the file header, to compare with what the preload decoded.
    auto widthOf = [&](const std::string& name) {
        InFile in(path(name));
        DetectResult r;
        EXPECT_NE(detectFormat(builtinFormats(), in, &r), nullptr);
        return r.width;
    };
    setSwitch(keys::kSequencerWrap, false);
    FileSequencer seq;
    seq.setCurrentFile(path("a.gif"));
    ASSERT_EQ(seq.step(Dir::Next, true), path("b.gif"));
    // After stepping forward to b, the file after it in the direction of travel is preloaded.
    EXPECT_EQ(seq.preloadTarget(), path("c.gif"));
    EXPECT_FALSE(seq.takePreloaded(path("b.gif"))) << "nothing was preloaded for b";
    EXPECT_FALSE(seq.takePreloaded(path("a.gif")));

    ASSERT_EQ(seq.step(Dir::Next, true), path("c.gif"));
    EXPECT_EQ(seq.preloadTarget(), path("d.gif"));
    // Gives the preloaded result once: result 0 and a decoded document with the real width.
    auto c = seq.takePreloaded(path("c.gif"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->result, 0u);
    EXPECT_EQ(c->document->image().width(), widthOf("c.gif"));
    EXPECT_GT(c->document->image().width(), 0u);
    EXPECT_FALSE(seq.takePreloaded(path("c.gif"))) << "used up";

    // Turning round preloads the other way; the preload for d is dropped.
    ASSERT_EQ(seq.step(Dir::Previous, true), path("b.gif"));
    EXPECT_EQ(seq.travel(), Dir::Previous);
    EXPECT_EQ(seq.preloadTarget(), path("a.gif"));
    // Turning round drops the preload of d and starts one for a.
    EXPECT_FALSE(seq.takePreloaded(path("d.gif")));

    // A file changed after it was preloaded is read again.
    seq.waitForPreload();
    // times[0] is UTIME_OMIT, leaving the access time; times[1] sets the modification time to
    // 1000000000 seconds, which differs from the copy's time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("a.gif").c_str(), times, 0), 0);
    ASSERT_EQ(seq.step(Dir::Previous, true), path("a.gif"));
    // The recorded file state no longer matches, so the preloaded a is refused and must be read
    // again.
    EXPECT_FALSE(seq.takePreloaded(path("a.gif")));

    // Last preloads backwards; first forwards.
    ASSERT_EQ(seq.step(Dir::Last, true), path("d.gif"));
    EXPECT_EQ(seq.preloadTarget(), path("c.gif"));
    ASSERT_EQ(seq.step(Dir::First, true), path("a.gif"));
    EXPECT_EQ(seq.preloadTarget(), path("b.gif"));
    ASSERT_EQ(seq.step(Dir::Next, true), path("b.gif"));
    auto b = seq.takePreloaded(path("b.gif"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->document->image().width(), widthOf("b.gif"));

    // Switched off: nothing is preloaded.
    seq.command(FileSequencer::kTogglePreload);
    ASSERT_EQ(seq.step(Dir::Next, true), path("c.gif"));
    EXPECT_EQ(seq.preloadTarget(), "");
    EXPECT_FALSE(seq.takePreloaded(path("c.gif")));
    seq.command(FileSequencer::kTogglePreload);
    // Destroyed with a preload under way.
    ASSERT_EQ(seq.step(Dir::Previous, true), path("b.gif"));
    EXPECT_EQ(seq.preloadTarget(), path("a.gif"));
}

TEST_F(SequencerFolder, DirectoryWatchSeesNameChangesOnly) {
    // A watch on a missing folder is invalid and never reports a change.
    DirectoryWatch none("/nonexistent-tabrix-dir");
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(none.poll());

    DirectoryWatch w(dir);
    ASSERT_TRUE(w.valid());
    EXPECT_FALSE(w.poll());
    // Each action changes the folder's names or a file in it once; every one must be seen by
    // exactly one poll.
    const std::function<void()> changes[] = {
        [&] { junk("x"); },
        [&] { fs::rename(path("x"), path("y")); },
        [&] { std::ofstream(path("y"), std::ios::app) << "more"; },  // written and closed
        [&] { fs::remove(path("y")); },
        [&] { fs::create_directory(path("sub")); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        changes[i]();
        EXPECT_TRUE(w.poll()) << i;
        EXPECT_FALSE(w.poll()) << "drained: " << i;
    }
    // A file created inside a subfolder is not seen, as only the folder itself is watched.
    std::ofstream(path("sub/inner")) << "x";
    EXPECT_FALSE(w.poll()) << "subfolders are not watched";
    // Removing the watched folder reports once, then nothing more.
    fs::remove_all(dir);
    EXPECT_TRUE(w.poll());
    EXPECT_FALSE(w.poll());
}

}  // namespace

namespace {

// What a navigator delivers, gathered for the test thread; each delivery is
// acknowledged as shown, as the window does once it is on the screen.
class Deliveries {
public:
    // Called on the navigator's thread: stores the delivery under the lock and wakes next().
    view::Navigator::Deliver sink() {
        return [this](view::ShownFile s) {
            std::lock_guard lock(mutex_);
            got_.push_back(std::move(s));
            changed_.notify_all();
        };
    }
    view::ShownFile next(view::Navigator& nav) {
        std::unique_lock lock(mutex_);
        // Waits at most 10 s, so a missing delivery fails the test instead of hanging it.
        const bool arrived = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !got_.empty(); });
        EXPECT_TRUE(arrived) << "nothing delivered";
        if (!arrived) return {};
        view::ShownFile s = std::move(got_.front());
        got_.pop_front();
        // Released before shown(), so a delivery set off by shown() can still take the mutex in
        // sink.
        lock.unlock();
        // Place-only deliveries carry no picture and are not acknowledged.
        if (!s.placeOnly) nav.shown();
        return s;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<view::ShownFile> got_;
};

}  // namespace

TEST_F(SequencerFolder, NavigatorOpensStepsAndPreloadsOffTheCallersThread) {
    image("a.gif", "gif/im-odd.gif");
    image("b.gif", "gif/im-tall.gif");
    junk("b2.gif");
    image("c.gif", "gif/im-gif87.gif");
    setSwitch(keys::kSequencerWrap, false);
    Deliveries got;
    int prepared = 0;
    // The third argument is called once for each decoded document; by the end of the steps it
    // counts a, b and c.
    view::Navigator nav(builtinFormats(), got.sink(), [&](ImageDocument&) { ++prepared; });

    nav.open(path("a.gif"));
    view::ShownFile a = got.next(nav);
    EXPECT_EQ(a.path, path("a.gif"));
    ASSERT_TRUE(a.document);
    EXPECT_GT(a.document->image().width(), 0u);
    // The folder is listed after the picture went out, and its place follows.
    view::ShownFile place = got.next(nav);
    EXPECT_TRUE(place.placeOnly);
    EXPECT_EQ(place.position, 1u);
    EXPECT_EQ(place.count, 4u);

    nav.step(Dir::Next);
    view::ShownFile b = got.next(nav);
    EXPECT_EQ(b.path, path("b.gif"));
    EXPECT_TRUE(b.preloaded) << "b follows a in the direction of travel";
    // b2.gif counts in the folder's four files even though it is skipped; c is thus position 4.
    EXPECT_EQ(b.position, 2u);
    // The unrecognised file is stepped over.
    nav.step(Dir::Next);
    view::ShownFile c = got.next(nav);
    EXPECT_EQ(c.path, path("c.gif"));
    EXPECT_EQ(c.position, 4u);
    EXPECT_EQ(prepared, 3);

    // goTo keeps the folder; the listing names its files and the current one.
    nav.goTo(path("a.gif"));
    EXPECT_EQ(got.next(nav).path, path("a.gif"));
    std::promise<std::pair<std::vector<std::string>, size_t>> listed;
    // The listing is answered off this thread, so a promise carries the files and current index
    // back.
    nav.listing([&](std::vector<std::string> files, size_t current) { listed.set_value({files, current}); });
    auto [files, current] = listed.get_future().get();
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(current, 0u);

    // The folder gone: a step says nothing is loadable, without waiting.
    fs::remove_all(dir);
    nav.step(Dir::Next);
    view::ShownFile gone = got.next(nav);
    EXPECT_TRUE(gone.path.empty());
    EXPECT_EQ(gone.result, msg::NoLoadableFiles);
}

TEST_F(SequencerFolder, NavigatorStepsThroughAListAndReportsFailures) {
    image("a.gif", "gif/im-odd.gif");
    junk("broken.gif", "GIF89a\x10");
    image("c.gif", "gif/im-gif87.gif");
    setSwitch(keys::kSequencerWrap, false);
    Deliveries got;
    view::Navigator nav(builtinFormats(), got.sink());
    // The list keeps the given order, c, broken, a, and is not sorted by name.
    nav.openList({path("c.gif"), path("broken.gif"), path("a.gif")});
    view::ShownFile first = got.next(nav);
    EXPECT_EQ(first.path, path("c.gif"));
    EXPECT_EQ(first.position, 1u);
    EXPECT_EQ(first.count, 3u);
    nav.step(Dir::Next);
    view::ShownFile bad = got.next(nav);
    EXPECT_EQ(bad.path, path("broken.gif"));
    // In an explicit list a broken file is delivered with a nonzero result rather than skipped.
    EXPECT_NE(bad.result, 0u) << "a broken file says why";
    nav.step(Dir::Next);
    view::ShownFile last = got.next(nav);
    EXPECT_EQ(last.path, path("a.gif"));
    EXPECT_EQ(last.position, 3u);
    // At the end without wrapping the list stays where it is: nothing comes.
    nav.step(Dir::Next);
    nav.step(Dir::Previous);
    EXPECT_EQ(got.next(nav).path, path("broken.gif"));
}

TEST_F(SequencerFolder, PreloadGoesOnToTheFileAfterTheNextOnceTheNextIsReady) {
    // Five identical pictures, then c replaced by another sample, so c's document can be told
    // apart.
    for (const char* name : {"a.gif", "b.gif", "c.gif", "d.gif", "e.gif"}) image(name, "gif/im-tall.gif");
    image("c.gif", "gif/im-gif87.gif");
    setSwitch(keys::kSequencerWrap, false);
    std::mutex mutex;
    std::vector<std::string> reported;
    FileSequencer seq;
    // Called from the preload thread for every finished preload, hence the mutex.
    seq.setPreloadDone([&](const std::string& p) {
        std::lock_guard lock(mutex);
        reported.push_back(p);
    });
    seq.setCurrentFile(path("a.gif"));
    ASSERT_EQ(seq.step(Dir::Next, false), path("b.gif"));
    EXPECT_EQ(seq.preloadTarget(), path("c.gif"));
    seq.waitForPreload();
    // The next file's preload, ready after waitForPreload: c, decoded.
    const auto c = seq.nextReady();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->path, path("c.gif"));
    EXPECT_GT(c->document->image().width(), 0u);

    // A report for a file that is not the next one starts nothing.
    seq.preloadFurther(path("e.gif"));
    seq.preloadFurther(path("c.gif"));
    EXPECT_EQ(seq.preloadTarget(), path("c.gif")) << "the next file stays first";
    // The step to c uses its preload; d, preloaded as the file after, moves up.
    ASSERT_EQ(seq.step(Dir::Next, false), path("c.gif"));
    auto taken = seq.takePreloaded(path("c.gif"));
    ASSERT_TRUE(taken);
    // The step hands over the very document preloaded for c, not a new decode.
    EXPECT_EQ(taken->document, c->document);
    EXPECT_EQ(seq.preloadTarget(), path("d.gif"));
    seq.waitForPreload();
    const auto d = seq.nextReady();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->path, path("d.gif"));
    // d was ready already: the next preload goes straight on to e.
    seq.preloadAfterCurrent(false);
    seq.waitForPreload();
    ASSERT_EQ(seq.step(Dir::Next, false), path("d.gif"));
    EXPECT_EQ(seq.takePreloaded(path("d.gif"))->document, d->document);
    EXPECT_EQ(seq.preloadTarget(), path("e.gif"));

    // Turning round drops what lay ahead; nothing is preloaded past the end.
    ASSERT_EQ(seq.step(Dir::Previous, false), path("c.gif"));
    EXPECT_FALSE(seq.takePreloaded(path("e.gif")));
    EXPECT_EQ(seq.preloadTarget(), path("b.gif"));
    seq.waitForPreload();
    // Reporting b starts the file after it, a.
    seq.preloadFurther(path("b.gif"));
    ASSERT_EQ(seq.step(Dir::Previous, false), path("b.gif"));
    EXPECT_TRUE(seq.takePreloaded(path("b.gif")));
    EXPECT_EQ(seq.preloadTarget(), path("a.gif"));
    seq.waitForPreload();
    // a is the first file, so nothing lies beyond it and the report starts no further preload.
    seq.preloadFurther(path("a.gif"));
    EXPECT_FALSE(seq.takePreloaded(path("e.gif")));
    seq.waitForPreload();
    std::lock_guard lock(mutex);
    // Each finished preload is reported once, in the order they were started: c, d, e, b, a.
    EXPECT_EQ(reported, (std::vector<std::string>{path("c.gif"), path("d.gif"), path("e.gif"), path("b.gif"),
                                                  path("a.gif")}));
}

TEST_F(SequencerFolder, AHugePictureIsNotPreloadedAsTheFileAfterTheNext) {
    // By its header a 65535 x 65535 picture: gigabytes, too much to hold
    // two ahead (its decode would fail at once, but it must not start).
    const std::string huge("GIF89a\xff\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\xff\xff\xff\xff\x00\x08", 25);
    image("a.gif");
    image("b.gif");
    setSwitch(keys::kSequencerWrap, false);
    // Run once with a small c and once with the huge one; only the small one may be preloaded as
    // the file after b.
    for (bool tooLarge : {false, true}) {
        SCOPED_TRACE(tooLarge ? "huge c" : "small c");
        if (tooLarge)
            junk("c.gif", huge);
        else
            image("c.gif");
        InFile in(path("c.gif"));
        DetectResult r;
        ASSERT_NE(detectFormat(builtinFormats(), in, &r), nullptr);
        // Confirms the header alone detects as a GIF, and only the huge file reports width 65535.
        EXPECT_EQ(r.width == 65535, tooLarge);

        FileSequencer seq;
        seq.setCurrentFile(path("a.gif"));
        // Preloads b as the next file, then b's report asks for the file after it, c.
        seq.preloadAfterCurrent(false);
        ASSERT_EQ(seq.preloadTarget(), path("b.gif"));
        seq.waitForPreload();
        seq.preloadFurther(path("b.gif"));
        EXPECT_EQ(seq.takePreloaded(path("c.gif")).has_value(), !tooLarge);
    }
}

TEST_F(SequencerFolder, AShortWrappingFolderNeverPreloadsTheFileShown) {
    image("a.gif");
    image("b.gif");
    setSwitch(keys::kSequencerWrap, true);
    FileSequencer seq;
    seq.setCurrentFile(path("b.gif"));
    // With wrap and two files, Next from b gives a and the file after a is b again.
    ASSERT_EQ(seq.step(Dir::Next, false), path("a.gif"));
    EXPECT_EQ(seq.preloadTarget(), path("b.gif"));
    seq.waitForPreload();
    // The file after b wraps round to a, which is being shown, so no preload starts.
    seq.preloadFurther(path("b.gif"));
    EXPECT_FALSE(seq.takePreloaded(path("a.gif"))) << "a is shown: the file after b is a itself";
}

TEST_F(SequencerFolder, NavigatorOffersEachNextPictureOnceAndDeliversThatVeryDocument) {
    for (const char* name : {"a.gif", "b.gif", "c.gif", "d.gif"}) image(name, "gif/im-tall.gif");
    setSwitch(keys::kSequencerWrap, false);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, const ImageDocument*>> offers;
    // Waits up to 10 s for the nth offer and returns it, or an empty pair if it never came.
    auto offered = [&](size_t n) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return offers.size() >= n; }))
            << "offer " << n << " never came";
        return offers.size() >= n ? offers[n - 1] : std::pair<std::string, const ImageDocument*>{};
    };
    Deliveries got;
    view::Navigator nav(builtinFormats(), got.sink(), {}, nullptr,
                        [&](const std::string& p, const std::shared_ptr<ImageDocument>& document) {
                            std::lock_guard lock(mutex);
                            offers.push_back({p, document.get()});
                            changed.notify_all();
                        });
    nav.open(path("a.gif"));
    EXPECT_EQ(got.next(nav).path, path("a.gif"));
    EXPECT_TRUE(got.next(nav).placeOnly);
    const auto b = offered(1);
    EXPECT_EQ(b.first, path("b.gif"));
    nav.step(Dir::Next);
    const view::ShownFile shownB = got.next(nav);
    // The delivered document is the very object offered for b, not a second decode.
    EXPECT_EQ(shownB.document.get(), b.second);
    // c was preloaded while b was next; it is offered once b is shown.
    const auto c = offered(2);
    EXPECT_EQ(c.first, path("c.gif"));
    nav.step(Dir::Next);
    EXPECT_EQ(got.next(nav).document.get(), c.second);
    // d is offered once c is shown; after it no file remains.
    EXPECT_EQ(offered(3).first, path("d.gif"));
    nav.step(Dir::Next);
    EXPECT_TRUE(got.next(nav).preloaded);
    // Nothing lies past the end; each picture was offered once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mutex);
    EXPECT_EQ(offers.size(), 3u);
}

TEST_F(SequencerFolder, DeferredPreloadWaitsForTheCaller) {
    image("a.gif", "gif/im-odd.gif");
    image("b.gif", "gif/im-tall.gif");
    image("c.gif", "gif/im-gif87.gif");
    FileSequencer seq;
    // Deferred: steps start no preload; the caller asks for one with preloadAfterCurrent.
    seq.setPreloadDeferred(true);
    seq.setCurrentFile(path("a.gif"));
    ASSERT_EQ(seq.step(Dir::Next, false), path("b.gif"));
    EXPECT_EQ(seq.preloadTarget(), "") << "deferred: the step itself preloads nothing";
    // The index is known right after the step, so the caller can preload from there.
    ASSERT_EQ(seq.currentIndex(), std::optional<size_t>(1));
    seq.preloadAfterCurrent(false);
    EXPECT_EQ(seq.preloadTarget(), path("c.gif"));
    // An opened file (not stepped to) preloads its neighbour the same way.
    FileSequencer opened;
    // A file placed with setCurrentFile has index 0 here, and preloadAfterCurrent starts on b just
    // as after a step.
    opened.setCurrentFile(path("a.gif"));
    opened.preloadAfterCurrent(false);
    EXPECT_EQ(opened.preloadTarget(), path("b.gif"));
    EXPECT_EQ(opened.currentIndex(), std::optional<size_t>(0));
}
