// Settings: record caching and write rules over a fake store, the settings file, overrides.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/settings.h"
#include "core/settings_keys.h"
#include "platform/settings_file.h"
#include "tests/settings_fixture.h"

using namespace tabrix;
using testsupport::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// Quality record with default 75. The logs below show its path splitting at the last backslash:
// the store sees subkey "SaveOptions\\JFIF" and value name "Quality".
constinit const NumericSetting kQuality{"SaveOptions\\JFIF\\Quality", 75};
// Shares kQuality's section, so tests can check that writing one value keeps the other's line.
// With default 1, set(0) writes a line and set(1) removes it.
constinit const NumericSetting kEntropy{"SaveOptions\\JFIF\\Entropy", 1};
// Text record whose default is the empty text, so setting "" removes its line and the default
// never appears in the file.
constinit const TextSetting kPrinterName{"Print\\PrinterName", ""};

// A fresh folder for each instance. The destructor deletes it with everything a test left inside.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/tabrix-settings-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, so the chosen name is copied out of the
        // local buffer here.
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // Restores owner rights on the top folder before removal, in case a test narrowed them.
        // The error_code overloads report failures in ec instead of throwing from a destructor.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

// Reads the whole file as bytes. A missing or unreadable file yields "", so a removed file and an
// emptied one compare the same.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream truncates, writes byte-exact text including "\r", and closes at the end of
// the statement, before the next line reads the file.
void writeText(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Splits on '\n' and drops the separators. A final newline adds no empty trailing element, so
// "a\nb\n" gives two lines.
std::vector<std::string> linesOf(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Resumes one past each match, so overlapping matches count: "aa" occurs twice in "aaa".
int countOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Collects what is written to standard error while it lives.
class StderrCapture {
public:
    // Flushes stdio first so earlier buffered output stays out of the capture. It then saves
    // descriptor 2 and points it at a temporary file, which catches stdio and raw writes alike.
    StderrCapture() {
        char tmpl[] = "/tmp/tabrix-stderr-XXXXXX";
        fd_ = mkstemp(tmpl);
        path_ = tmpl;
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() { finish(); }
    // Only the first call restores descriptor 2, closes both descriptors, reads the file and
    // deletes it. Later calls, including the one from the destructor, return the stored text.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            close(fd_);
            saved_ = -1;
            text_ = readText(path_);
            unlink(path_.c_str());
        }
        return text_;
    }

private:
    // saved_ doubles as the "still capturing" flag: finish sets it to -1 once it has restored
    // standard error.
    int fd_ = -1, saved_ = -1;
    std::string path_, text_;
};

// ---------------------------------------------------------------------------
// The record rules, against an in-memory store that logs every call.

struct FakeStore {
    // Maps subkey to value name to value. A subkey present with an empty map models a key that
    // exists without the value.
    std::map<std::string, std::map<std::string, settings::StoredValue>> keys;
    // Every store call, in order, is logged here; tests drain it with takeLog.
    std::vector<std::string> log;
    // When true, set and delete fail after logging; create, open and query are unaffected.
    bool failWrites = false;
} gFake;

// Numbers print in decimal and texts in single quotes, giving log lines such as "set
// Print\\PrinterName='Office'".
std::string show(const settings::StoredValue& v) {
    if (const uint32_t* n = std::get_if<uint32_t>(&v)) return std::to_string(*n);
    return "'" + std::get<std::string>(v) + "'";
}

// Each function logs its call before acting. None of them captures anything, so all state lives in
// the global gFake.
const settings::StoreFunctions kFakeFunctions{
    [](std::string_view subkey, settings::StoreKey& key) {
        // Create only fills the handle; the subkey enters keys when a value is first set. Until
        // then an open keeps failing.
        gFake.log.push_back("create " + std::string(subkey));
        key.subkey = subkey;
        return true;
    },
    [](const settings::StoreKey& key, std::string_view name) {
        // operator[] inserts the subkey if missing, and erasing an absent name is a no-op that
        // still reports success.
        gFake.log.push_back("delete " + key.subkey + "\\" + std::string(name));
        if (gFake.failWrites) return false;
        gFake.keys[key.subkey].erase(std::string(name));
        return true;
    },
    [](std::string_view subkey, settings::StoreKey& key) {
        gFake.log.push_back("open " + std::string(subkey));
        key.subkey = subkey;
        // Open fails for an absent subkey. That is why the "no key" case logs a lone open with no
        // query.
        return gFake.keys.count(key.subkey) != 0;
    },
    [](const settings::StoreKey& key, std::string_view name, settings::StoredValue& value) {
        gFake.log.push_back("query " + key.subkey + "\\" + std::string(name));
        // operator[] would insert an empty subkey if missing; on the read path open has already
        // found it.
        auto& values = gFake.keys[key.subkey];
        auto it = values.find(std::string(name));
        if (it == values.end()) return false;
        value = it->second;
        return true;
    },
    [](const settings::StoreKey& key, std::string_view name, const settings::StoredValue& value) {
        gFake.log.push_back("set " + key.subkey + "\\" + std::string(name) + "=" + show(value));
        if (gFake.failWrites) return false;
        gFake.keys[key.subkey][std::string(name)] = value;
        return true;
    },
};

// Installs the fake store before clearing caches so no record keeps a value read from the file
// store. TearDown puts the file store back for the other suites.
class SettingsRecord : public ::testing::Test {
protected:
    void SetUp() override {
        gFake = FakeStore();
        settings::setStore(kFakeFunctions);
        settings::clearOverrides();
        settings::resetCachesForTesting();
    }
    void TearDown() override {
        settings::setStore(settings::fileStore());
        settings::resetCachesForTesting();
    }
    // The log since the last call.
    std::vector<std::string> takeLog() {
        std::vector<std::string> out;
        // Swapping leaves the log empty for the next step.
        out.swap(gFake.log);
        return out;
    }
};

using Log = std::vector<std::string>;

// Traced cases: with no subkey, open fails and the default 75 is returned from a one-entry log. A
// text "90" is the wrong kind for a number, so it too reads 75. A stored 0 is returned as 0 even
// though it differs from the default.
TEST_F(SettingsRecord, GetReadsTheStoreOnceAndFallsBackToTheDefault) {
    struct Case {
        const char* what;
        std::optional<settings::StoredValue> stored;  // nullopt: the key is missing
        bool keyOnly;                                 // the key exists but not the value
        uint32_t expected;
    };
    const Case cases[] = {
        {"no key", std::nullopt, false, 75},
        {"key without the value", std::nullopt, true, 75},
        {"a number", uint32_t(90), false, 90},
        {"zero, unlike the default", uint32_t(0), false, 0},
        {"a text where a number belongs", std::string("90"), false, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gFake.keys.clear();
        // operator[] creates the subkey with no values, so open succeeds and the query fails.
        if (c.keyOnly) gFake.keys["SaveOptions\\JFIF"];
        if (c.stored) gFake.keys["SaveOptions\\JFIF"]["Quality"] = *c.stored;
        settings::resetCachesForTesting();
        takeLog();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(kQuality.get(), c.expected);
        Log log = takeLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), "open SaveOptions\\JFIF");
        // The log holds only the open when the subkey is missing, otherwise the open and one
        // query. The second and third reads add nothing.
        EXPECT_LE(log.size(), 2u) << "later reads must come from the cache";
        // The cache is per record: a change in the store is not seen until reset.
        gFake.keys["SaveOptions\\JFIF"]["Quality"] = uint32_t(33);
        // Every case ends with 33 after the reset, the text case included, since a number now
        // replaces the text.
        EXPECT_EQ(kQuality.get(), c.expected);
        settings::resetCachesForTesting();
        EXPECT_EQ(kQuality.get(), 33u);
    }
}

// Each step compares the requested value with the cached current value. It writes only on a
// difference, and writing the default means deleting the stored value.
TEST_F(SettingsRecord, SetWritesOnlyChangesAndRemovesValuesEqualToTheDefault) {
    EXPECT_EQ(kQuality.set(75), 75u);
    // The first use of an uncached record reads it. The subkey is absent, so the read ends at the
    // failed open.
    EXPECT_EQ(takeLog(), (Log{"open SaveOptions\\JFIF"})) << "setting the current value writes nothing";

    EXPECT_EQ(kQuality.set(90), 90u);
    // Writes go through create, not open. No new read happens, because the previous set already
    // cached the default.
    EXPECT_EQ(takeLog(), (Log{"create SaveOptions\\JFIF", "set SaveOptions\\JFIF\\Quality=90"}));
    EXPECT_EQ(kQuality.get(), 90u);

    EXPECT_EQ(kQuality.set(90), 90u);
    EXPECT_TRUE(takeLog().empty());

    EXPECT_EQ(kQuality.set(75), 75u);
    // Reaching the default deletes the value instead of storing 75.
    EXPECT_EQ(takeLog(), (Log{"create SaveOptions\\JFIF", "delete SaveOptions\\JFIF\\Quality"}));
    EXPECT_EQ(gFake.keys["SaveOptions\\JFIF"].count("Quality"), 0u);
    EXPECT_EQ(kQuality.get(), 75u);
    EXPECT_TRUE(takeLog().empty());

    // A value stored equal to the default is still current: nothing to do.
    gFake.keys["SaveOptions\\JFIF"]["Entropy"] = uint32_t(0);
    EXPECT_EQ(kEntropy.set(0), 0u);
    // The record was not cached, so the set reads it. It finds 0 already stored and writes
    // nothing.
    EXPECT_EQ(takeLog(), (Log{"open SaveOptions\\JFIF", "query SaveOptions\\JFIF\\Entropy"}));
}

// A failed set still returns the new value and caches it, while the store keeps 80. Only a cache
// reset brings the stored 80 back.
TEST_F(SettingsRecord, FailedWriteKeepsTheNewValueInTheCacheOnly) {
    gFake.keys["SaveOptions\\JFIF"]["Quality"] = uint32_t(80);
    gFake.failWrites = true;
    EXPECT_EQ(kQuality.set(90), 90u);
    EXPECT_EQ(kQuality.get(), 90u);
    // 75 is the default, so this attempt is a delete, which failWrites also makes fail.
    EXPECT_EQ(kQuality.set(75), 75u);  // the delete fails too
    EXPECT_EQ(kQuality.get(), 75u);
    EXPECT_EQ(std::get<uint32_t>(gFake.keys["SaveOptions\\JFIF"]["Quality"]), 80u);
    settings::resetCachesForTesting();
    EXPECT_EQ(kQuality.get(), 80u);
}

// A stored number is the wrong kind for a text record and reads as the default. The later
// set("Default") logs nothing because the cached value already equals it, even though the stale 5
// is still stored.
TEST_F(SettingsRecord, TextSettingFollowsTheSameRules) {
    const TextSetting name{"Print\\PrinterName", "Default"};
    gFake.keys["Print"]["PrinterName"] = uint32_t(5);
    EXPECT_EQ(name.get(), "Default") << "a number where a text belongs";
    takeLog();
    EXPECT_EQ(name.set("Default"), "Default");
    EXPECT_TRUE(takeLog().empty());
    EXPECT_EQ(name.set("Office \"2\""), "Office \"2\"");
    // The log shows the raw text; quoting belongs to the file format, not to the store interface.
    EXPECT_EQ(takeLog(), (Log{"create Print", "set Print\\PrinterName='Office \"2\"'"}));
    EXPECT_EQ(name.get(), "Office \"2\"");
    EXPECT_EQ(name.set("Default"), "Default");
    EXPECT_EQ(takeLog(), (Log{"create Print", "delete Print\\PrinterName"}));
    EXPECT_EQ(gFake.keys["Print"].count("PrinterName"), 0u);

    gFake.failWrites = true;
    EXPECT_EQ(name.set("Lab"), "Lab");
    EXPECT_EQ(name.get(), "Lab");
    // The cache holds "Lab" while the store still lacks the value.
    EXPECT_EQ(gFake.keys["Print"].count("PrinterName"), 0u);
}

// Records whose paths match without regard to case share one cached value. With failWrites set,
// the new values can only reach the other records through that shared cache, not by rereading the
// store.
TEST_F(SettingsRecord, RecordsOfOneSettingShareEveryChange) {
    const NumericSetting other{"saveoptions\\jfif\\quality", 75};
    const TextSetting name{"Print\\PrinterName", ""}, otherName{"Print\\PrinterName", ""};
    EXPECT_EQ(other.get(), 75u);
    EXPECT_EQ(otherName.get(), "");
    gFake.failWrites = true;  // the store cannot carry the change
    kQuality.set(90);
    name.set("Office");
    EXPECT_EQ(other.get(), 90u);
    EXPECT_EQ(otherName.get(), "Office");
    other.set(60);
    EXPECT_EQ(kQuality.get(), 60u);
}

// codeValue packs the four characters little-endian: 'B' in bits 0–7, 'M' in 8–15, 'P' in 16–23, '
// ' in 24–31. The static_assert checks this at compile time, and codeFromValue reverses it.
TEST_F(SettingsRecord, FormatCodesKeepTheirFirstCharacterInTheLowestByte) {
    constexpr uint32_t bmp = settings::codeValue(FormatCode("BMP "));
    static_assert(bmp == (uint32_t('B') | uint32_t('M') << 8 | uint32_t('P') << 16 | uint32_t(' ') << 24));
    EXPECT_EQ(settings::codeFromValue(bmp), FormatCode("BMP "));
    EXPECT_EQ(settings::codeFromValue(settings::codeValue(FormatCode("JFIF"))).str(), "JFIF");
}

// ---------------------------------------------------------------------------
// The settings file. Every test works in its own folder.

class SettingsFile : public ::testing::Test {
protected:
    // An empty explicit path makes the location come from TABRIX_INI, which env_ points at ini_
    // inside the test's own folder.
    void SetUp() override {
        settings::setStore(settings::fileStore());
        settings::setFilePath("");
        settings::clearOverrides();
        settings::resetCachesForTesting();
    }
    void TearDown() override {
        // Drops any before-rename hook so later writes in this process are not interrupted.
        settings::setBeforeRenameHookForTesting(nullptr);
        settings::setFilePath("");
        settings::clearOverrides();
        settings::resetCachesForTesting();
    }
    // Members initialise in declaration order: ini_ needs dir_.path, and env_ needs ini_.
    // Destruction runs in reverse, so the variable is restored before the folder is removed.
    TempDir dir_;
    fs::path ini_ = dir_.path / "Tabrix.INI";
    ScopedEnv env_{"TABRIX_INI", ini_.string()};
};

// Nothing exists under dir_/new. Reading defaults, a set to the current value, and a set while an
// override is in force must all stay silent and create no folder.
TEST_F(SettingsFile, FreshAccountReadsDefaultsAndCreatesNothing) {
    const fs::path folder = dir_.path / "new" / "tabrix";
    ScopedEnv env("TABRIX_INI", (folder / "Tabrix.INI").string());
    // The location is looked up again only after a cache reset, so the scoped TABRIX_INI takes
    // effect here.
    settings::resetCachesForTesting();
    EXPECT_EQ(settings::filePath(), (folder / "Tabrix.INI").string());

    const NumericSetting saveMask{"FileSave\\SaveMask", 1};
    const NumericSetting background{"Window\\BackgroundColor", 0};
    StderrCapture err;
    EXPECT_EQ(saveMask.get(), 1u);
    EXPECT_EQ(background.get(), 0u);
    EXPECT_EQ(keys::kLoadingAnimate.get(), 1u);
    EXPECT_TRUE(keys::kLoadingAnimate.enabled());
    EXPECT_EQ(keys::kLoadingStartupMode.get(), 0u);
    EXPECT_EQ(keys::kLoadingWildcardBehavior.get(), 0u);
    EXPECT_EQ(keys::kLoadingSingleInstance.get(), 0u);
    EXPECT_EQ(kQuality.get(), 75u);
    EXPECT_EQ(kPrinterName.get(), "");
    // Setting the current value, and removing a value that was never stored,
    // have nothing to write either.
    EXPECT_EQ(kQuality.set(75), 75u);
    ASSERT_TRUE(settings::addOverride("SaveOptions\\JFIF\\Quality=90"));
    EXPECT_EQ(kQuality.get(), 90u);
    // With the override the current value is 90, so this is a change. Yet it means removing a
    // value the file never held, so nothing gets written.
    EXPECT_EQ(kQuality.set(75), 75u);
    EXPECT_EQ(err.finish(), "");
    EXPECT_FALSE(fs::exists(dir_.path / "new"));
}

// Numbers are written bare and texts in double quotes. A new section goes after a blank line. Once
// a section's last value is removed the header goes too, leaving an empty file when nothing is
// left.
TEST_F(SettingsFile, SetWritesTheValueAndTheDefaultRemovesIt) {
    EXPECT_EQ(kQuality.set(90), 90u);
    EXPECT_EQ(readText(ini_), "[SaveOptions\\JFIF]\nQuality=90\n");
    // The reset makes the next read come from the file rather than the cache.
    settings::resetCachesForTesting();
    EXPECT_EQ(kQuality.get(), 90u);

    EXPECT_EQ(kEntropy.set(0), 0u);
    EXPECT_EQ(kPrinterName.set("Office"), "Office");
    EXPECT_EQ(readText(ini_), "[SaveOptions\\JFIF]\nQuality=90\nEntropy=0\n\n[Print]\nPrinterName=\"Office\"\n");

    EXPECT_EQ(kQuality.set(75), 75u);
    EXPECT_EQ(readText(ini_), "[SaveOptions\\JFIF]\nEntropy=0\n\n[Print]\nPrinterName=\"Office\"\n");
    EXPECT_EQ(kPrinterName.set(""), "");
    EXPECT_EQ(kEntropy.set(1), 1u);
    EXPECT_EQ(readText(ini_), "") << "a section left empty goes too";
    settings::resetCachesForTesting();
    EXPECT_EQ(kQuality.get(), 75u);
    EXPECT_EQ(kEntropy.get(), 1u);
}

// The first write creates the missing folders with mode 0700. Afterwards only the settings file
// and its lock file remain there, with no temporary file.
TEST_F(SettingsFile, FirstWriteCreatesPrivateFolders) {
    const fs::path folder = dir_.path / "config" / "tabrix";
    ScopedEnv env("TABRIX_INI", (folder / "Tabrix.INI").string());
    settings::resetCachesForTesting();
    EXPECT_EQ(kQuality.set(90), 90u);
    EXPECT_EQ(readText(folder / "Tabrix.INI"), "[SaveOptions\\JFIF]\nQuality=90\n");
    // The write created both the tabrix folder and its parent; dir_.path itself comes from
    // mkdtemp.
    for (const fs::path& p : {folder, folder.parent_path()}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_TRUE(e.path().filename() == "Tabrix.INI" || e.path().filename() == "Tabrix.INI.lock") << e.path();
}

// Each text is written, the cache is dropped, and the text is read back from the file. The cases
// cover quotes, backslashes, line breaks, control bytes, UTF-8, edge spaces and characters special
// in the file syntax.
TEST_F(SettingsFile, TextsSurviveTheRoundTrip) {
    const TextSetting note{"Slideshow\\CopySettings\\NoteText", "none"};
    const std::string texts[] = {
        "",  "plain", "with \"quotes\"", "back\\slash\\", "two\nlines\r\n", "tab\there", "\x01\x1f\x7f",
        "UTF-8: Grüße, 画像", " padded ", "=;#[x]",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(note.set(t), t);
        settings::resetCachesForTesting();
        EXPECT_EQ(note.get(), t);
    }
    note.set("a\\b\"c");
    // On disk the value reads "a\\b\"c" inside quotes: backslash and quote are each escaped with a
    // backslash.
    EXPECT_NE(readText(ini_).find("NoteText=\"a\\\\b\\\"c\"\n"), std::string::npos) << readText(ini_);
}

// Each case holds one line under [T], read as a number record and as a text record through
// differently cased paths. A value of the wrong kind reads as the default silently; only a line
// that cannot be parsed warns. Traced: "-1" wraps to 0xFFFFFFFF, one past 4294967295 is
// unreadable, and with two V lines the later one wins.
TEST_F(SettingsFile, ValuesOfTheWrongKindOrUnreadableLinesReadAsTheDefault) {
    struct Case {
        const char* line;
        uint32_t number;   // as a number setting with default 7
        const char* text;  // as a text setting with default "dflt"
        bool warns;
    };
    const Case cases[] = {
        {"V=90", 90, "dflt", false},
        {"V = 12 ", 12, "dflt", false},
        {"V=4294967295", 4294967295u, "dflt", false},
        {"V=-1", 0xFFFFFFFFu, "dflt", false},
        {"V=1\r", 1, "dflt", false},
        {"v=5", 5, "dflt", false},
        {"V=1\nV=2", 2, "dflt", false},
        {"V=\"x\"", 7, "x", false},
        {"V=\"90\"", 7, "90", false},
        {"V=\"a\\\\b\\\"c\\x41\"", 7, "a\\b\"cA", false},
        {"V=4294967296", 7, "dflt", true},
        {"V=0x10", 7, "dflt", true},
        {"V=abc", 7, "dflt", true},
        {"V=", 7, "dflt", true},
        {"V=\"open", 7, "dflt", true},
        {"V=\"x\" y", 7, "dflt", true},
        {"V=\"\\q\"", 7, "dflt", true},
        {"V=\"a\"b\"", 7, "dflt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        writeText(ini_, std::string("[T]\n") + c.line + "\n");
        settings::resetCachesForTesting();
        const NumericSetting number{"T\\V", 7};
        const TextSetting text{"t\\v", "dflt"};
        StderrCapture err;
        EXPECT_EQ(number.get(), c.number);
        EXPECT_EQ(text.get(), c.text);
        std::string out = err.finish();
        // Both records read the same line but there is exactly one warning, so the report is made
        // once per load of the file rather than once per get.
        EXPECT_EQ(countOf(out, "warning:"), c.warns ? 1 : 0) << out;
        if (c.warns) {
            // rfind with position 0 checks that the output starts with the program and file
            // prefix.
            EXPECT_EQ(out.rfind("tabrix: " + ini_.string() + ": warning: ", 0), 0u) << out;
        }
    }
}

// Copies=two is one of the three counted lines, since the load after it is replaced counts two.
// Smooth=1 still reads after the garbage line.
TEST_F(SettingsFile, UnreadableLinesWarnOnceAndARewriteKeepsEverythingElse) {
    const std::string original =
        "# kept by hand\n"
        "[SaveOptions\\JFIF]\n"
        "Quality=90\n"
        "this line is garbage\n"
        "Smooth=1\n"
        "[Broken\n"
        "Progressive=1\n"
        "[Print]\n"
        "PrinterName=\"Office\"\n"
        "Copies=two\n";
    writeText(ini_, original);
    const NumericSetting smooth{"SaveOptions\\JFIF\\Smooth", 0};
    const NumericSetting progressive{"SaveOptions\\JFIF\\Progressive", 0};
    const NumericSetting copies{"Print\\Copies", 1};

    StderrCapture err;
    EXPECT_EQ(kQuality.get(), 90u);
    EXPECT_EQ(smooth.get(), 1u);
    EXPECT_EQ(progressive.get(), 0u) << "a value under a broken header belongs nowhere";
    EXPECT_EQ(kPrinterName.get(), "Office");
    EXPECT_EQ(copies.get(), 1u);

    // This set rewrites the file. The loop below checks that the old lines appear in the new file
    // as an ordered subsequence, with new lines allowed between them.
    EXPECT_EQ(kEntropy.set(0), 0u);
    std::vector<std::string> after = linesOf(readText(ini_));
    std::vector<std::string> before = linesOf(original);
    // Every line that was there is still there, in order.
    size_t at = 0;
    for (const std::string& line : after)
        if (at < before.size() && line == before[at]) ++at;
    EXPECT_EQ(at, before.size()) << readText(ini_);

    // The unreadable value of a setting that is saved gives way to the new one.
    EXPECT_EQ(copies.set(3), 3u);
    std::string text = readText(ini_);
    EXPECT_EQ(countOf(text, "Copies="), 1) << text;
    EXPECT_NE(text.find("this line is garbage\n"), std::string::npos);
    std::string out = err.finish();
    // The file was read for the gets and again for each write, but it warned once. After the cache
    // reset below it warns anew.
    EXPECT_EQ(countOf(out, "warning:"), 1) << out;
    EXPECT_NE(out.find("3 lines"), std::string::npos) << out;

    settings::resetCachesForTesting();
    StderrCapture again;
    EXPECT_EQ(kQuality.get(), 90u);
    EXPECT_EQ(smooth.get(), 1u);
    EXPECT_EQ(progressive.get(), 0u);
    EXPECT_EQ(kEntropy.get(), 0u);
    EXPECT_EQ(kPrinterName.get(), "Office");
    EXPECT_EQ(copies.get(), 3u);
    out = again.finish();
    EXPECT_NE(out.find("2 lines"), std::string::npos) << out;
}

// The new Y line goes after the section's last value, ahead of the unreadable line.
TEST_F(SettingsFile, UnreadableLinesWarnOnlyOncePerProcess) {
    writeText(ini_, "[A]\nX=1\nnonsense\n");
    const NumericSetting x{"A\\X", 0}, y{"A\\Y", 0};
    StderrCapture err;
    EXPECT_EQ(x.get(), 1u);
    EXPECT_EQ(y.set(5), 5u);  // the write reads the file again
    EXPECT_EQ(y.set(6), 6u);
    EXPECT_EQ(countOf(err.finish(), "warning:"), 1);
    EXPECT_EQ(readText(ini_), "[A]\nX=1\nY=6\nnonsense\n");
}

// Four million blank lines sit between the two values. The child reports "read wrote readKb
// writeKb" through the pipe; ru_maxrss on Linux is in kilobytes.
TEST_F(SettingsFile, MegabytesOfBlankLinesAreReadAndRewrittenInBoundedMemory) {
    const std::string blanks(4000000, '\n');
    const std::string head = "[SaveOptions\\JFIF]\nQuality=90\n";
    const std::string tail = blanks + "# kept\n\n[Print]\nPrinterName=\"Office\"\n";
    writeText(ini_, head + tail);
    // Measured in a child, whose peak starts from what the test process uses now.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        auto peakKb = [] {
            rusage u{};
            getrusage(RUSAGE_SELF, &u);
            return long(u.ru_maxrss);
        };
        const long start = peakKb();
        // Quality lies before the blank lines and PrinterName after them, so both must match for
        // the parser to have walked past them.
        const int read = kQuality.get() == 90 && kPrinterName.get() == "Office";
        const long afterRead = peakKb();
        const int wrote = kEntropy.set(0) == 0;
        const long afterWrite = peakKb();
        const std::string line = std::to_string(read) + " " + std::to_string(wrote) + " " +
                                 std::to_string(afterRead - start) + " " + std::to_string(afterWrite - start);
        // _exit skips atexit handlers and the stdio buffers copied from the parent, so the child
        // adds no duplicate test output. The status is 0 only if the whole line was written.
        _exit(::write(report[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1);
    }
    // The parent closes its write end first; otherwise the read below would never see end of file
    // once the child exits.
    close(report[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int read = 0, wrote = 0;
    long readKb = -1, writeKb = -1;
    // If the child wrote nothing, read stays 0 and the sizes stay -1, which fails the checks
    // below.
    std::istringstream(text) >> read >> wrote >> readKb >> writeKb;
    EXPECT_EQ(read, 1) << "the values around the blank lines were not read";
    EXPECT_EQ(wrote, 1);
    // An object a line made this 650 MB; the text itself is 4 MB.
    EXPECT_LT(readKb, 16 * 1024) << text;
    EXPECT_LT(writeKb, 64 * 1024) << text;
    // Entropy lands right after Quality in the first section, before the blank lines.
    EXPECT_EQ(readText(ini_), head + "Entropy=0\n" + tail) << "the rewrite keeps every other line";
}

// The existing lower-case header and key spellings are kept on rewrite; the new Entropy line uses
// the record's own spelling.
TEST_F(SettingsFile, NamesMatchWithoutRegardToCase) {
    writeText(ini_, "[saveoptions\\jfif]\nquality=90\n");
    EXPECT_EQ(kQuality.get(), 90u);
    EXPECT_EQ(kQuality.set(80), 80u);
    EXPECT_EQ(kEntropy.set(0), 0u);
    EXPECT_EQ(readText(ini_), "[saveoptions\\jfif]\nquality=80\nEntropy=0\n");
}

// The write reads the file again under the lock instead of writing out its cached copy. So Smooth
// and the Window section added meanwhile survive, placed as they were, and Entropy joins its
// section's end.
TEST_F(SettingsFile, AWriteMergesChangesAnotherProcessMadeMeanwhile) {
    writeText(ini_, "[SaveOptions\\JFIF]\nQuality=90\n");
    EXPECT_EQ(kQuality.get(), 90u);  // this process has read the file
    writeText(ini_, "[SaveOptions\\JFIF]\nQuality=90\nSmooth=4\n[Window]\nBackgroundColor=255\n");
    EXPECT_EQ(kEntropy.set(0), 0u);
    EXPECT_EQ(readText(ini_), "[SaveOptions\\JFIF]\nQuality=90\nSmooth=4\nEntropy=0\n[Window]\nBackgroundColor=255\n");
    settings::resetCachesForTesting();
    const NumericSetting background{"Window\\BackgroundColor", 0};
    EXPECT_EQ(background.get(), 255u);
}

// Every child forks after the parent parsed the old file, so each holds a stale copy. Odd i share
// section "Race" (i=3 writes Race\Key3); even i get their own (i=2 writes Race2\Key2). All 32
// values, the untouched Keep\Me, and a folder free of ".tmp-" files must result.
TEST_F(SettingsFile, ConcurrentProcessesSettingDifferentKeysAllSurvive) {
    writeText(ini_, "[Keep]\nMe=1\n");
    EXPECT_EQ(kQuality.get(), 75u);  // children inherit a parsed copy of the old file
    constexpr int kChildren = 32;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char c;
            // The read is retried only on error. It returns 0 once every write end is closed,
            // releasing the child.
            while (read(gate[0], &c, 1) < 0) {
            }
            // Half share one section, half have their own.
            std::string path = (i % 2 ? "Race\\Key" : "Race" + std::to_string(i) + "\\Key") + std::to_string(i);
            const NumericSetting key{path.c_str(), 0};
            _exit(key.set(uint32_t(i + 1)) == uint32_t(i + 1) ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    // The children closed their copies, so closing the parent's write end delivers end of file to
    // all of them together.
    close(gate[1]);  // all go at once
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    settings::resetCachesForTesting();
    for (int i = 0; i < kChildren; ++i) {
        std::string path = (i % 2 ? "Race\\Key" : "Race" + std::to_string(i) + "\\Key") + std::to_string(i);
        const NumericSetting key{path.c_str(), 0};
        EXPECT_EQ(key.get(), uint32_t(i + 1)) << path;
    }
    const NumericSetting keep{"Keep\\Me", 0};
    EXPECT_EQ(keep.get(), 1u);
    for (const auto& e : fs::directory_iterator(dir_.path))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// The child's hook kills it once the temporary file is complete but before it replaces the
// settings file. The file must then be unchanged, and exactly one "Tabrix.INI.tmp-" file must hold
// the full new contents.
TEST_F(SettingsFile, AWriteKilledBeforeTheRenameLeavesTheOldFile) {
    const std::string original = "[SaveOptions\\JFIF]\nQuality=80\n[Other]\nKeep=1\n";
    writeText(ini_, original);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGKILL ends the child with no cleanup at all, as a crash would.
        settings::setBeforeRenameHookForTesting([](const char*) { raise(SIGKILL); });
        kQuality.set(90);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by SIGKILL proves the hook ran; a normal exit would mean the write returned before
    // reaching the rename.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write never reached the rename";

    EXPECT_EQ(readText(ini_), original);
    std::vector<fs::path> temps;
    for (const auto& e : fs::directory_iterator(dir_.path))
        if (e.path().filename().string().rfind("Tabrix.INI.tmp-", 0) == 0) temps.push_back(e.path());
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(readText(temps[0]), "[SaveOptions\\JFIF]\nQuality=90\n[Other]\nKeep=1\n") << "complete before the rename";

    const NumericSetting keep{"Other\\Keep", 0};
    StderrCapture err;
    EXPECT_EQ(kQuality.get(), 80u);
    EXPECT_EQ(keep.get(), 1u);
    EXPECT_EQ(kQuality.set(91), 91u);  // the dead writer's lock is gone with it
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(readText(ini_), "[SaveOptions\\JFIF]\nQuality=91\n[Other]\nKeep=1\n");
    EXPECT_FALSE(fs::exists(temps[0])) << "a leftover temporary file is cleared by the next write";
}

// Overrides apply in order, a later one replacing an earlier one for the same setting, and nothing
// reaches the file. Interlace is in the table, so a text for it is refused, whereas the unlisted
// note takes the number 12 and then reads it as the wrong kind.
TEST_F(SettingsFile, OverridesApplyToThisRunOnly) {
    const std::string original = "[SaveOptions\\JFIF]\nQuality=80\n[Print]\nPrinterName=\"Office\"\n";
    writeText(ini_, original);
    const NumericSetting interlace{"SaveOptions\\PNG\\Interlace", 7};
    // Not in the table of known settings, so taken as given.
    const TextSetting note{"Test\\Notes\\Text", "none"};
    // A value already cached from the file does not block an override given later.
    EXPECT_EQ(kQuality.get(), 80u);  // read before the override: it must still win

    struct Case {
        const char* arg;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"SaveOptions\\JFIF\\Quality=90", [] { EXPECT_EQ(kQuality.get(), 90u); }},
        {"Print\\PrinterName=Home Printer", [] { EXPECT_EQ(kPrinterName.get(), "Home Printer"); }},
        {"saveoptions\\png\\interlace = 1", [&] { EXPECT_EQ(interlace.get(), 1u); }},
        {"SaveOptions\\PNG\\Interlace=\"1\"",
         [&] { EXPECT_EQ(interlace.get(), 1u) << "a text for a number is dropped, the value before stays"; }},
        {"Test\\Notes\\Text=\"say \\\"hi\\\"\"", [&] { EXPECT_EQ(note.get(), "say \"hi\""); }},
        {"Test\\Notes\\Text=", [&] { EXPECT_EQ(note.get(), ""); }},
        {"Test\\Notes\\Text=12", [&] { EXPECT_EQ(note.get(), "none") << "a number for a text"; }},
        {"Print\\PrinterName=a=b", [] { EXPECT_EQ(kPrinterName.get(), "a=b"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_TRUE(settings::addOverride(c.arg));
        c.check();
    }
    // clearOverrides alone brings back the file values and defaults; no cache reset is needed.
    EXPECT_EQ(readText(ini_), original);
    settings::clearOverrides();
    EXPECT_EQ(kQuality.get(), 80u);
    EXPECT_EQ(kPrinterName.get(), "Office");
    EXPECT_EQ(interlace.get(), 7u);
}

// Refused: an empty argument, no '=', an empty or space-only path, an empty path part, and text
// quoting that is unterminated, badly escaped or followed by more characters.
TEST_F(SettingsFile, MalformedOverridesAreRejected) {
    for (const char* arg : {"", "NoEquals", "=5", " =5", "\\A=1", "A\\=1", "A\\\\B=1", "A=\"unterminated",
                            "A=\"bad \\q escape\"", "A=\"x\" tail"}) {
        SCOPED_TRACE(arg);
        EXPECT_FALSE(settings::addOverride(arg));
    }
    const TextSetting a{"A", "dflt"};
    EXPECT_EQ(a.get(), "dflt") << "a rejected override leaves no trace";
}

// Each location can never be written. Every set must still return and cache its value, warn once
// naming the location and the setting, and create no file.
TEST_F(SettingsFile, AnUnwritableFolderWarnsAndTheValueLastsTheRun) {
    // A plain file where the folder should be stops even root.
    writeText(dir_.path / "plain", "x");
    std::vector<fs::path> places = {dir_.path / "plain" / "Tabrix.INI", dir_.path / "plain" / "sub" / "Tabrix.INI"};
    // Root ignores folder permission bits, so the read-only folder case would prove nothing when
    // run as root.
    if (geteuid() != 0) {
        fs::create_directory(dir_.path / "readonly");
        fs::permissions(dir_.path / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
        places.push_back(dir_.path / "readonly" / "Tabrix.INI");
    }
    for (const fs::path& place : places) {
        SCOPED_TRACE(place);
        ScopedEnv env("TABRIX_INI", place.string());
        settings::resetCachesForTesting();
        StderrCapture err;
        EXPECT_EQ(kQuality.get(), 75u);
        EXPECT_EQ(kQuality.set(90), 90u);
        EXPECT_EQ(kQuality.get(), 90u);
        EXPECT_EQ(kPrinterName.set("Lab"), "Lab");
        EXPECT_EQ(kPrinterName.get(), "Lab");
        std::string out = err.finish();
        // Two warnings: one for each failed set.
        EXPECT_EQ(countOf(out, "tabrix: " + place.string() + ": warning: cannot save the setting "), 2) << out;
        EXPECT_NE(out.find("SaveOptions\\JFIF\\Quality"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(place));
    }
    EXPECT_EQ(readText(dir_.path / "plain"), "x");
}

// A folder at the file's path warns once when read and once when saved, and is left in place. The
// value set still lasts for the run.
TEST_F(SettingsFile, AFileThatCannotBeReadIsNeverReplaced) {
    fs::create_directory(ini_);  // a folder where the file should be
    StderrCapture err;
    EXPECT_EQ(kQuality.get(), 75u);
    EXPECT_EQ(kPrinterName.get(), "");
    EXPECT_EQ(kQuality.set(90), 90u);
    EXPECT_EQ(kQuality.get(), 90u);
    std::string out = err.finish();
    EXPECT_EQ(countOf(out, "warning: cannot read the settings file"), 1) << out;
    EXPECT_EQ(countOf(out, "warning: cannot save the setting"), 1) << out;
    EXPECT_TRUE(fs::is_directory(ini_));
}

// The write goes to the link's target and leaves the link itself in place. The new section follows
// the old one after a blank line.
TEST_F(SettingsFile, AWriteThroughASymbolicLinkKeepsTheLink) {
    fs::create_directory(dir_.path / "dotfiles");
    const fs::path real = dir_.path / "dotfiles" / "Tabrix.INI";
    writeText(real, "[Other]\nKeep=1\n");
    fs::create_symlink(real, ini_);
    EXPECT_EQ(kQuality.set(90), 90u);
    EXPECT_TRUE(fs::is_symlink(ini_));
    EXPECT_EQ(readText(real), "[Other]\nKeep=1\n\n[SaveOptions\\JFIF]\nQuality=90\n");
}

// Traced order: an explicit path wins, a relative one resolved against the working folder. Next
// comes a non-empty TABRIX_INI, then an absolute XDG_CONFIG_HOME plus "tabrix/Tabrix.INI", and
// otherwise HOME plus ".config/tabrix/Tabrix.INI". An empty TABRIX_INI, and an empty or relative
// XDG_CONFIG_HOME, count as unset.
TEST_F(SettingsFile, TheLocationComesFromIniThenEnvironmentThenXdg) {
    struct Case {
        const char* explicitPath;
        std::optional<std::string> tabrixIni, xdg, home;
        std::string expected;
    };
    const std::string cwd = fs::current_path().string();
    const Case cases[] = {
        {"/x/from-ini.ini", "/e/env.ini", "/xdg", "/home/u", "/x/from-ini.ini"},
        {"rel/from-ini.ini", std::nullopt, std::nullopt, "/home/u", cwd + "/rel/from-ini.ini"},
        {"", "/e/env.ini", "/xdg", "/home/u", "/e/env.ini"},
        {"", "", "/xdg", "/home/u", "/xdg/tabrix/Tabrix.INI"},
        {"", std::nullopt, "", "/home/u", "/home/u/.config/tabrix/Tabrix.INI"},
        {"", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/tabrix/Tabrix.INI"},
        {"", std::nullopt, "relative/xdg", "/home/u", "/home/u/.config/tabrix/Tabrix.INI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The three variables are restored in reverse order at the end of each iteration.
        ScopedEnv a("TABRIX_INI", c.tabrixIni), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        settings::setFilePath(c.explicitPath);
        settings::resetCachesForTesting();
        EXPECT_EQ(settings::filePath(), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Checking values against the table of known settings.

// Records of listed settings, declared by path alone: their defaults come from the table.
constinit const NumericSetting kAnimate{"Loading\\Animate"};
// The tests below expect these table defaults: 75 for the quality and 0 for interlace, fit mode
// and background colour.
constinit const NumericSetting kPngInterlace{"SaveOptions\\PNG\\Interlace"};
constinit const NumericSetting kJpegQuality{"SaveOptions\\JFIF\\Quality"};
constinit const NumericSetting kFitMode{"View\\FitMode"};
constinit const NumericSetting kBackground{"Window\\BackgroundColor"};
constinit const TextSetting kControllerPosition{"Slideshow\\Controller\\Position"};

// addOverride returns true even for a refused value and reports the refusal in the warning text.
// Ranges shown: quality 0–100; yes/no accepting yes, on, true, no, off, false in any case, or 1
// and 0; fit mode 0–2; colour up to 16777215 (0xFFFFFF). The refused value is quoted as given, so
// a quoted "90" shows its quotes twice.
TEST_F(SettingsFile, OverridesAreCheckedAgainstTheKnownSettings) {
    const std::string quality = "setting \"SaveOptions\\JFIF\\Quality\" takes a number from 0 to 100, not ";
    const std::string flag = "setting \"SaveOptions\\PNG\\Interlace\" takes yes or no (1 or 0), not ";
    struct Case {
        std::string arg;
        std::string warning;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"Bogus\\Key=1", "unknown setting \"Bogus\\Key\"", [] {}},
        {"SaveOptions\\JFIF\\Quality=90", "", [] { EXPECT_EQ(kJpegQuality.get(), 90u); }},
        {"SaveOptions\\JFIF\\Quality=100", "", [] { EXPECT_EQ(kJpegQuality.get(), 100u); }},
        {"SaveOptions\\JFIF\\Quality=0", "", [] { EXPECT_EQ(kJpegQuality.get(), 0u); }},
        {"SaveOptions\\JFIF\\Quality=101", quality + "\"101\"; ignored", [] { EXPECT_EQ(kJpegQuality.get(), 75u); }},
        {"SaveOptions\\JFIF\\Quality=-1", quality + "\"-1\"; ignored", [] { EXPECT_EQ(kJpegQuality.get(), 75u); }},
        {"SaveOptions\\JFIF\\Quality=abc", quality + "\"abc\"; ignored", [] { EXPECT_EQ(kJpegQuality.get(), 75u); }},
        {"SaveOptions\\JFIF\\Quality=\"90\"", quality + "\"\"90\"\"; ignored",
         [] { EXPECT_EQ(kJpegQuality.get(), 75u); }},
        {"Loading\\Animate=off", "", [] { EXPECT_EQ(kAnimate.get(), 0u); }},
        {"Loading\\Animate=No", "", [] { EXPECT_EQ(kAnimate.get(), 0u); }},
        {"Loading\\Animate=FALSE", "", [] { EXPECT_EQ(kAnimate.get(), 0u); }},
        {"Loading\\Animate=0", "", [] { EXPECT_EQ(kAnimate.get(), 0u); }},
        {"SaveOptions\\PNG\\Interlace=yes", "", [] { EXPECT_EQ(kPngInterlace.get(), 1u); }},
        {"SaveOptions\\PNG\\Interlace=On", "", [] { EXPECT_EQ(kPngInterlace.get(), 1u); }},
        {"SaveOptions\\PNG\\Interlace=true", "", [] { EXPECT_EQ(kPngInterlace.get(), 1u); }},
        {"SaveOptions\\PNG\\Interlace=1", "", [] { EXPECT_EQ(kPngInterlace.get(), 1u); }},
        {"SaveOptions\\PNG\\Interlace=2", flag + "\"2\"; ignored", [] { EXPECT_EQ(kPngInterlace.get(), 0u); }},
        {"SaveOptions\\PNG\\Interlace=maybe", flag + "\"maybe\"; ignored", [] { EXPECT_EQ(kPngInterlace.get(), 0u); }},
        {"View\\FitMode=2", "", [] { EXPECT_EQ(kFitMode.get(), 2u); }},
        {"View\\FitMode=3", "setting \"View\\FitMode\" takes a choice from 0 to 2, not \"3\"; ignored",
         [] { EXPECT_EQ(kFitMode.get(), 0u); }},
        {"Window\\BackgroundColor=16777215", "", [] { EXPECT_EQ(kBackground.get(), 0xFFFFFFu); }},
        {"Window\\BackgroundColor=16777216",
         "setting \"Window\\BackgroundColor\" takes a colour 0xBBGGRR from 0 to 16777215, not \"16777216\"; ignored",
         [] { EXPECT_EQ(kBackground.get(), 0u); }},
        // A text setting takes a number as the text it reads.
        {"Slideshow\\Controller\\Position=12", "", [] { EXPECT_EQ(kControllerPosition.get(), "12"); }},
        {"slideshow\\controller\\position=\"a \\\"b\\\"\"", "",
         [] { EXPECT_EQ(kControllerPosition.get(), "a \"b\""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        settings::clearOverrides();
        settings::resetCachesForTesting();
        // Pre-filled so that an empty expected warning proves addOverride clears it on success.
        std::string warning = "left over";
        EXPECT_TRUE(settings::addOverride(c.arg, &warning));
        EXPECT_EQ(warning, c.warning);
        c.check();
    }
    // A value that is refused leaves the one given before it in force.
    settings::clearOverrides();
    ASSERT_TRUE(settings::addOverride("SaveOptions\\JFIF\\Quality=60"));
    // 600 is out of range, so it is refused and the earlier 60 stays in force.
    ASSERT_TRUE(settings::addOverride("SaveOptions\\JFIF\\Quality=600"));
    EXPECT_EQ(kJpegQuality.get(), 60u);
}

// The file's words for yes/no settings are understood; values outside a setting's rules read as
// the default without any warning. valueProblem describes each one, showing numbers bare and texts
// quoted. An unknown setting is reported but loads.
TEST_F(SettingsFile, FileValuesASettingCannotTakeReadAsTheDefaultAndAreReported) {
    writeText(ini_,
              "[Loading]\nAnimate=off\n"
              "[SaveOptions\\PNG]\nInterlace=Yes\n"
              "[SaveOptions\\JFIF]\nQuality=300\n"
              "[View]\nFitMode=5\n"
              "[Window]\nBackgroundColor=\"white\"\n"
              "[Bogus]\nKey=1\n");
    StderrCapture err;
    EXPECT_EQ(kAnimate.get(), 0u);
    EXPECT_EQ(kPngInterlace.get(), 1u);
    EXPECT_EQ(kJpegQuality.get(), 75u);
    EXPECT_EQ(kFitMode.get(), 0u);
    EXPECT_EQ(kBackground.get(), 0u);
    EXPECT_EQ(err.finish(), "") << "every line could be read";

    std::map<std::string, std::string> problems;
    // fileValues lists each path and value the last load read from the file.
    for (const auto& [path, value] : settings::fileValues()) problems[path] = settings::valueProblem(path, value);
    const std::map<std::string, std::string> expected = {
        {"Loading\\Animate", ""},
        {"SaveOptions\\PNG\\Interlace", ""},
        {"SaveOptions\\JFIF\\Quality", "setting \"SaveOptions\\JFIF\\Quality\" takes a number from 0 to 100, not 300"},
        {"View\\FitMode", "setting \"View\\FitMode\" takes a choice from 0 to 2, not 5"},
        {"Window\\BackgroundColor",
         "setting \"Window\\BackgroundColor\" takes a colour 0xBBGGRR from 0 to 16777215, not \"white\""},
        {"Bogus\\Key", "unknown setting \"Bogus\\Key\""},
    };
    EXPECT_EQ(problems, expected);

    // Words are for yes/no settings only; elsewhere the line cannot be read.
    writeText(ini_, "[SaveOptions\\JFIF]\nQuality=yes\n[Bogus]\nFlag=on\n");
    settings::resetCachesForTesting();
    StderrCapture again;
    EXPECT_EQ(kJpegQuality.get(), 75u);
    const std::string out = again.finish();
    EXPECT_NE(out.find("2 lines cannot be read"), std::string::npos) << out;
    EXPECT_TRUE(settings::fileValues().empty());
}

// A missing file loads as empty. A folder, a FIFO or a device is refused at once, with the reason
// handed to the caller, and every read falls back to the default.
TEST_F(SettingsFile, AFileThatIsNotARegularFileIsRefusedWithoutWaiting) {
    fs::create_directory(dir_.path / "folder");
    ASSERT_EQ(mkfifo((dir_.path / "fifo").c_str(), 0600), 0);
    writeText(dir_.path / "good.ini", "[SaveOptions\\JFIF]\nQuality=90\n");
    struct Case {
        fs::path file;
        bool loads;
        std::string reason;
        uint32_t quality;
    };
    const Case cases[] = {
        {dir_.path / "missing.ini", true, "", 75},
        {dir_.path / "good.ini", true, "", 90},
        {dir_.path / "folder", false, "Is a directory", 75},
        {dir_.path / "fifo", false, "not a regular file but a FIFO", 75},
        {"/dev/null", false, "not a regular file but a character device", 75},
    };
    // Opening a FIFO nobody writes to used to wait for ever: a regression ends the run here.
    alarm(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        settings::setFilePath(c.file.string());
        settings::resetCachesForTesting();
        std::string reason;
        // With a place to put it, the reason goes to the caller: empty on success, or the text
        // shown for each case.
        EXPECT_EQ(settings::loadFile(&reason), c.loads);
        EXPECT_EQ(reason, c.reason);
        StderrCapture err;
        EXPECT_EQ(kJpegQuality.get(), c.quality);
        EXPECT_EQ(err.finish(), "") << "the reason went to the caller, not into a warning";
    }
    // Without a caller to tell, the reason is the usual warning.
    settings::setFilePath((dir_.path / "fifo").string());
    settings::resetCachesForTesting();
    StderrCapture err;
    // Without the reason pointer the refusal becomes a warning naming the reason.
    EXPECT_FALSE(settings::loadFile());
    EXPECT_EQ(kJpegQuality.get(), 75u);
    EXPECT_NE(err.finish().find("warning: cannot read the settings file (not a regular file but a FIFO)"),
              std::string::npos);
    // Cancels the pending alarm so it cannot end later tests.
    alarm(0);
}

}  // namespace
