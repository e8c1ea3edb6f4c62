// The batch converter: target planning, each --if-exists policy, collisions
// inside a run, deleting sources only when that is safe, parallel runs,
// interrupted and killed runs, and --set-mtime.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "convert/converter.h"
#include "formats/registry.h"
#include "tests/test_support.h"

namespace tabrix {
namespace {

using testsupport::Bytes;
using testsupport::CliRun;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

// Tests the batch converter. Most tests run the tabrix binary through a shell with runCommand and
// check its exit status, its output and the files it leaves. Some call FileConverter's targetName,
// planTargets and Converter::convert directly. Tests copy pictures from the test data's PNG folder
// into a ScratchDir and convert them into an out folder. They check the bytes written against the
// sources or a reference run. They also check that no temporary file, one whose name contains
// ".tabrix-", remains. The kill test forks and execs the binary itself, so it can send a signal at
// a random moment.
const std::string kPng = std::string(TABRIX_TEST_DATA) + "/png/pngsuite/";

// The command line goes through a shell, so arguments with spaces or patterns must be passed
// through q.
CliRun tabrix(const std::string& args) { return testsupport::runCommand(std::string(TABRIX_BINARY) + " " + args); }

// Single quotes keep "c d.png" one argument and keep "*.png" from being expanded by the shell; the
// binary receives the pattern as written.
std::string q(const std::string& s) { return "'" + s + "'"; }

void copy(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A trailing newline yields no empty last element: "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps
// the empty middle line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Names in a folder, our temporary files included.
std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Any name containing ".tabrix-" counts as a leftover of a conversion.
std::set<std::string> temporaryNames(const std::string& dir) {
    std::set<std::string> names;
    for (const std::string& name : listing(dir))
        if (name.find(".tabrix-") != std::string::npos) names.insert(name);
    return names;
}

size_t temporaries(const std::string& dir) { return temporaryNames(dir).size(); }

// A folder of sources: three PNGs, one with a space in its name.
struct Sources {
    ScratchDir dir{"batch"};
    std::string in, out;
    Sources() {
        in = dir.path() + "/in";
        out = dir.path() + "/out";
        fs::create_directories(in);
        fs::create_directories(out);
        copy(kPng + "basn2c08.png", in + "/a.png");
        copy(kPng + "basn3p08.png", in + "/b.png");
        copy(kPng + "basn0g08.png", in + "/c d.png");
    }
};

TEST(BatchPlan, NamesCollisionsAndPolicies) {
    const FormatRegistry& registry = builtinFormats();
    using namespace FileConverter;
    // The last extension is replaced by the format's own, in lower case, and the folders of the
    // source are dropped.
    EXPECT_EQ(targetName(registry, "x/y/photo.final.JPG", "out", FormatCode::fromString("GIF ")), "out/photo.final.gif");
    // A leading-dot name keeps its whole name, and a trailing slash on the folder is not doubled.
    EXPECT_EQ(targetName(registry, ".hidden", "out/", FormatCode::fromString("PNG ")), "out/.hidden.png");
    // An empty folder becomes "./".
    EXPECT_EQ(targetName(registry, "noext", "", FormatCode::fromString("TIFF")), "./noext.tif");

    Sources s;
    // b.gif and b-1.gif exist already, so renaming b must go on to b-2.gif.
    std::ofstream(s.out + "/b.gif") << "old";
    std::ofstream(s.out + "/b-1.gif") << "old too";
    // Three sources are named "a" with different extensions, so all three map to a.gif; the two
    // later ones collide within the run.
    const std::vector<std::string> sources = {s.in + "/a.png", s.in + "/b.png", s.dir.path() + "/a.jpg",
                                              s.dir.path() + "/a.bmp"};
    struct Case {
        IfExists policy;
        std::vector<std::string> targets;  // file names in out
        std::vector<bool> skipped, fails;
    };
    // Under Rename, b skips b.gif and b-1.gif to reach b-2.gif, and the second and third "a" get
    // a-1 and a-2.
    const Case cases[] = {
        // An item that fails writes nothing: its action is a skip.
        {IfExists::Skip, {"a.gif", "b.gif", "a.gif", "a.gif"}, {false, true, true, true}, {false, false, true, true}},
        {IfExists::Replace, {"a.gif", "b.gif", "a.gif", "a.gif"}, {false, false, true, true}, {false, false, true, true}},
        {IfExists::Rename, {"a.gif", "b-2.gif", "a-1.gif", "a-2.gif"}, {false, false, false, false},
         {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.policy));
        const auto plan = planTargets(registry, sources, s.out, FormatCode::fromString("GIF "), c.policy, nullptr);
        ASSERT_TRUE(plan);
        ASSERT_EQ(plan->size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ((*plan)[i].target, s.out + "/" + c.targets[i]) << i;
            EXPECT_EQ((*plan)[i].action == IfExists::Skip, c.skipped[i]) << i;
            EXPECT_EQ((*plan)[i].fails, c.fails[i]) << i;
        }
        // The collision records the earlier source that took the name, so messages can name it.
        EXPECT_EQ((*plan)[2].conflict, Conflict::TakenInRun);
        EXPECT_EQ((*plan)[2].earlierSource, s.in + "/a.png");
        EXPECT_EQ((*plan)[1].conflict, Conflict::Exists);
    }
    // Asking: each answer applies to its item; quitting ends the plan.
    int asked = 0;
    // The callback ran once, and its Rename answer moved b to b-2.gif.
    const auto answered = planTargets(registry, sources, s.out, FormatCode::fromString("GIF "), IfExists::Ask,
                                      [&](const PlannedItem&) { return ++asked, IfExists::Rename; });
    ASSERT_TRUE(answered);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ((*answered)[1].target, s.out + "/b-2.gif");
    // Answering Ask from the callback is a quit, so planTargets returns nothing.
    EXPECT_FALSE(planTargets(registry, sources, s.out, FormatCode::fromString("GIF "), IfExists::Ask,
                             [](const PlannedItem&) { return IfExists::Ask; }));
    // A target that is the source itself.
    const auto self = planTargets(registry, {s.in + "/a.png"}, s.in, FormatCode::fromString("PNG "),
                                  IfExists::Replace, nullptr);
    EXPECT_EQ((*self)[0].conflict, Conflict::SameFile);
}

TEST(BatchCli, PoliciesKeepOldFilesAndReplaceWhole) {
    Sources s;
    std::ofstream(s.out + "/a.gif") << "old bytes";
    const std::string files = q(s.in + "/a.png") + " " + q(s.in + "/b.png");

    // Not on a terminal: skip, with one warning.
    CliRun r = tabrix("--convert gif --out-dir " + q(s.out) + " " + files + " </dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::slurp(s.out + "/a.gif"), "old bytes");
    EXPECT_NE(r.err.find("1 target(s) exist and are skipped"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("2 files: 1 converted, 1 skipped, 0 partial, 0 failed"), std::string::npos) << r.out;

    // The first run wrote b.gif, so with rename both a.gif and b.gif exist and the new files
    // become a-1.gif and b-1.gif.
    r = tabrix("--convert gif --out-dir " + q(s.out) + " --if-exists rename " + files);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::slurp(s.out + "/a.gif"), "old bytes");
    EXPECT_TRUE(fs::exists(s.out + "/a-1.gif"));
    EXPECT_TRUE(fs::exists(s.out + "/b-1.gif"));

    // Replace: the file is a new one, put in place whole; a link stays a
    // link and the file it names is replaced.
    fs::create_symlink(s.out + "/a.gif", s.out + "/link.gif");
    copy(s.in + "/a.png", s.in + "/link.png");
    struct stat before;
    ASSERT_EQ(stat((s.out + "/a.gif").c_str(), &before), 0);
    r = tabrix("--convert gif --out-dir " + q(s.out) + " --if-exists replace " + q(s.in + "/link.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(s.out + "/link.gif"));
    EXPECT_EQ(testsupport::readFile(s.out + "/a.gif"), testsupport::readFile(s.out + "/a-1.gif"));
    EXPECT_EQ(temporaries(s.out), 0u);
}

TEST(BatchCli, CollisionsInsideARun) {
    Sources s;
    // The second source has the same base name in a different folder, so it maps to the same
    // a.gif.
    copy(kPng + "basn2c16.png", s.dir.path() + "/a.png");  // also "a": the same target name
    const std::string files = q(s.in + "/a.png") + " " + q(s.dir.path() + "/a.png");
    CliRun r = tabrix("--convert gif --out-dir " + q(s.out) + " --if-exists replace " + files);
    // Under replace the second "a" is refused with status 1, naming the earlier source, while the
    // first is written.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(s.in + "/a.png is converted to the same name"), std::string::npos) << r.err;
    const Bytes first = testsupport::readFile(s.out + "/a.gif");
    ASSERT_FALSE(first.empty());

    ScratchDir other("batch-rename");
    r = tabrix("--convert gif --out-dir " + q(other.path()) + " --if-exists rename " + files);
    EXPECT_EQ(r.status, 0) << r.err;
    // Rename keeps input order: the first source gets a.gif, so it matches the replace run's file.
    EXPECT_EQ(testsupport::readFile(other.path() + "/a.gif"), first);  // the first in order keeps the name
    EXPECT_TRUE(fs::exists(other.path() + "/a-1.gif"));
}

TEST(BatchCli, DeleteSourceOnlyWhenSafe) {
    Sources s;
    // A whole picture into another folder: the source goes.
    CliRun r = tabrix("--convert gif --out-dir " + q(s.out) + " --delete-source " + q(s.in + "/a.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(s.in + "/a.png"));
    EXPECT_TRUE(fs::exists(s.out + "/a.gif"));

    // A truncated source: the picture so far is written (status 2), the
    // source stays.
    Bytes png = testsupport::readFile(kPng + "basn2c08.png");
    // Keeping two thirds of the bytes cuts the picture data short, so decoding yields only part of
    // the picture.
    png.resize(png.size() * 2 / 3);
    s.dir.save("in/cut.png", png);
    r = tabrix("--convert gif --out-dir " + q(s.out) + " --delete-source --json " + q(s.in + "/cut.png"));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(fs::exists(s.in + "/cut.png"));
    EXPECT_TRUE(fs::exists(s.out + "/cut.gif"));
    EXPECT_NE(r.out.find("\"status\":\"partial\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"source_deleted\":false"), std::string::npos) << r.out;

    // A source of three pages: only the first is converted, so it stays.
    copy(std::string(TABRIX_TEST_DATA) + "/corpus/tiff/tiffcp-multipage.tif", s.in + "/pages.tif");
    // Only page 1 of the three-page source is converted, so deleting it would lose pages.
    r = tabrix("--convert png --out-dir " + q(s.out) + " --delete-source " + q(s.in + "/pages.tif"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(s.in + "/pages.tif"));
    EXPECT_NE(r.err.find("the source is kept: only page 1 of 3"), std::string::npos) << r.err;

    // The out-dir is a link to the source folder: the target is the source.
    fs::create_directory_symlink(s.in, s.dir.path() + "/alias");
    r = tabrix("--convert png --out-dir " + q(s.dir.path() + "/alias") + " --if-exists replace --delete-source " +
               q(s.in + "/b.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(s.in + "/b.png"));

    // A hard link in the out-dir is the source under another name: it is
    // replaced by the new picture, and the source stays.
    fs::create_hard_link(s.in + "/b.png", s.out + "/b.png");
    const Bytes linked = testsupport::readFile(s.in + "/b.png");
    r = tabrix("--convert png --out-dir " + q(s.out) + " --if-exists replace --delete-source " + q(s.in + "/b.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readFile(s.in + "/b.png"), linked);
    EXPECT_NE(r.err.find("the source is kept: it is the file written"), std::string::npos) << r.err;

    // A skipped item keeps its source.
    std::ofstream(s.out + "/c d.gif") << "old";
    r = tabrix("--convert gif --out-dir " + q(s.out) + " --if-exists skip --delete-source " + q(s.in + "/c d.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(s.in + "/c d.png"));
    EXPECT_EQ(testsupport::slurp(s.out + "/c d.gif"), "old");
    EXPECT_EQ(temporaries(s.out) + temporaries(s.in), 0u);
}

TEST(BatchCli, UsageErrorsComeBeforeAnyWork) {
    Sources s;
    const std::string a = q(s.in + "/a.png");
    struct Case {
        std::string args, needle;
    };
    const Case cases[] = {
        {"--convert gif --out-dir " + q(s.dir.path() + "/missing") + " " + a, "No such file or directory"},
        {"--convert gif --out-dir " + a + " " + a, "Not a directory"},
        {"--convert gif --out-dir " + q(s.out) + " --if-exists maybe " + a, "--if-exists"},
        {"--convert gif --out-dir " + q(s.out) + " --shard 3/2 " + a, "--shard"},
        {"--convert gif --out-dir " + q(s.out) + " --jobs x " + a, "--jobs"},
        {"--convert gif --out-dir " + q(s.out) + " -o x.gif " + a, "-o"},
        {"--convert gif --out-dir " + q(s.out) + " -", "standard input"},
        {"--convert gif --out-dir " + q(s.out), "needs files"},
        {"--convert gif " + a + " -o " + q(s.out + "/x.gif") + " --delete-source", "--delete-source applies only"},
        {"--set-mtime later " + a, "--set-mtime"},
    };
    // Every case must fail with usage status 64 and a message naming the problem before any file
    // is written.
    for (const Case& c : cases) {
        const CliRun r = tabrix(c.args);
        EXPECT_EQ(r.status, 64) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_EQ(listing(s.out).size(), 0u);
}

TEST(BatchCli, DryRunJsonListsPatternsAndShards) {
    Sources s;
    std::ofstream(s.out + "/b.gif") << "old";
    // The dry run writes nothing; its output is one line per source, with b's target renamed since
    // b.gif exists.
    CliRun r = tabrix("--convert gif --out-dir " + q(s.out) + " --dry-run --if-exists rename " + q(s.in + "/*.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(s.out), (std::set<std::string>{"b.gif"}));
    EXPECT_NE(r.out.find("-> " + s.out + "/b-1.gif (exists; renamed)"), std::string::npos) << r.out;
    EXPECT_EQ(lines(r.out).size(), 3u);

    // A list from standard input (a name with a space), in its order.
    r = testsupport::runCommand("printf '%s\\n' " + q(s.in + "/c d.png") + " " + q(s.in + "/a.png") + " | " +
                                TABRIX_BINARY + " --convert png --out-dir " + q(s.out) + " --json --files-from -");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto json = lines(r.out);
    ASSERT_EQ(json.size(), 2u) << r.out;
    EXPECT_NE(json[0].find("\"file\":\"" + s.in + "/c d.png\""), std::string::npos) << json[0];
    EXPECT_NE(json[0].find("\"status\":\"converted\""), std::string::npos) << json[0];
    EXPECT_NE(json[1].find("\"target\":\"" + s.out + "/a.png\""), std::string::npos) << json[1];
    EXPECT_NE(r.err.find("2 files: 2 converted"), std::string::npos) << r.err;

    // The shards of a list are disjoint and together the whole list,
    // whatever the order of the arguments.
    std::multiset<std::string> seen;
    // Shard 2 is run with the arguments reversed, to show that shard membership does not depend on
    // argument order.
    for (int k = 1; k <= 3; ++k) {
        const std::string order = k == 2 ? q(s.in + "/c d.png") + " " + q(s.in + "/b.png") + " " + q(s.in + "/a.png")
                                         : q(s.in + "/a.png") + " " + q(s.in + "/b.png") + " " + q(s.in + "/c d.png");
        r = tabrix("--convert gif --out-dir " + q(s.out) + " --dry-run --shard " + std::to_string(k) + "/3 " + order);
        EXPECT_EQ(r.status, 0) << r.err;
        // Each dry-run line is cut before " ->", leaving the source name.
        for (const std::string& line : lines(r.out)) seen.insert(line.substr(0, line.find(" ->")));
    }
    // The multiset size shows that no source ran in two shards, and the set size shows that all
    // three were covered.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 3u);
}

// Sources made to take a while: large enough that a run can be stopped or
// killed in the middle.
void makeSlowSources(const std::string& dir, int count) {
    Bytes png = testsupport::readFile(kPng + "basn2c08.png");
    // Sources alternate between two pictures; count sources plus the two big ones give count + 2
    // files, so 18 for 16.
    for (int i = 0; i < count; ++i) {
        const std::string name = dir + "/s" + std::to_string(i) + ".png";
        copy(kPng + (i % 2 ? "basn2c08.png" : "basn3p08.png"), name);
    }
    // Two big ones.
    ASSERT_TRUE(testsupport::run(std::string(TABRIX_BINARY) + " --convert png " + kPng + "basn2c08.png --op " +
                                 "resize=1500x1500,point -o " + dir + "/big1.png"));
    copy(dir + "/big1.png", dir + "/big2.png");
}

TEST(BatchCli, ParallelRunsWriteTheSameFiles) {
    ScratchDir d("batch-jobs");
    const std::string in = d.path() + "/in";
    fs::create_directories(in);
    makeSlowSources(in, 16);
    fs::create_directories(d.path() + "/one");
    fs::create_directories(d.path() + "/two");
    const CliRun one = tabrix("--convert gif --out-dir " + q(d.path() + "/one") + " --json " + q(in + "/*.png"));
    const CliRun two =
        tabrix("--convert gif --out-dir " + q(d.path() + "/two") + " --json --jobs 3 " + q(in + "/*.png"));
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(two.status, 0) << two.err;
    const auto names = listing(d.path() + "/one");
    // Sixteen small sources plus big1 and big2 give 18 targets.
    EXPECT_EQ(names.size(), 18u);
    EXPECT_EQ(names, listing(d.path() + "/two"));
    for (const std::string& n : names)
        EXPECT_EQ(testsupport::readFile(d.path() + "/one/" + n), testsupport::readFile(d.path() + "/two/" + n)) << n;
    // The same lines in the same (input) order, but for the folder.
    auto jsonOne = lines(one.out), jsonTwo = lines(two.out);
    ASSERT_EQ(jsonOne.size(), jsonTwo.size());
    for (size_t i = 0; i < jsonOne.size(); ++i) {
        const size_t at = jsonTwo[i].find("/two/");
        ASSERT_NE(at, std::string::npos);
        // The JSON lines differ only in the out folder; replacing the five characters "/two/" with
        // "/one/" must make them equal.
        EXPECT_EQ(jsonTwo[i].replace(at, 5, "/one/"), jsonOne[i]);
    }
}

// Killed or interrupted at any moment: every source intact, every existing
// target old or complete, and no temporary file once the next run in that
// folder has swept the ones a killed run left.
TEST(BatchCli, InterruptedAndKilledRunsLoseNothing) {
    ScratchDir d("batch-kill");
    const std::string in = d.path() + "/in", out = d.path() + "/out";
    fs::create_directories(in);
    fs::create_directories(out);
    makeSlowSources(in, 6);
    std::map<std::string, Bytes> sources;
    for (const std::string& n : listing(in)) sources[n] = testsupport::readFile(in + "/" + n);
    // Targets that exist already, to be replaced.
    for (const std::string& n : listing(in)) std::ofstream(out + "/" + n.substr(0, n.size() - 4) + ".tif") << "old";
    // A complete target for comparison.
    ScratchDir ref("batch-ref");
    ASSERT_EQ(tabrix("--convert tiff --out-dir " + q(ref.path()) + " " + q(in + "/*.png")).status, 0);

    // A fixed seed makes the kill moments repeat from one test run to the next.
    std::mt19937 rng(11);
    int leftBehind = 0;  // kills that came while a file was being written
    for (int round = 0; round < 20; ++round) {
        // Rounds 3, 7, 11, 15 and 19 send SIGINT; the other fifteen send SIGKILL.
        const bool kill = round % 4 != 3;  // every fourth: Ctrl-C (SIGINT)
        // What killed rounds left stays until a run writes into the folder;
        // an interrupted run may stop before it does.
        const std::set<std::string> leftBefore = temporaryNames(out);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child silences its output and execs the binary directly; the pattern is passed
        // unexpanded, as the shell runs pass it. Exit 127 marks a failed exec.
        if (pid == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl(TABRIX_BINARY, "tabrix", "--convert", "tiff", "--out-dir", out.c_str(), "--if-exists", "replace",
                  "--jobs", "2", (in + "/*.png").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The signal comes at a random moment up to 100 ms into the run.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
        ::kill(pid, kill ? SIGKILL : SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        // An interrupted run exits with 130, or with 0 if it finished first. Any temporary file
        // present must have been left by an earlier killed round.
        if (!kill && WIFEXITED(status)) {
            EXPECT_TRUE(WEXITSTATUS(status) == 130 || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
            for (const std::string& t : temporaryNames(out))
                EXPECT_TRUE(leftBefore.count(t)) << t << " left by the run Ctrl-C stopped";
        }
        // Rounds killed while temporaries exist are counted, so at least one kill must come
        // mid-write for the test to mean anything.
        if (kill) leftBehind += temporaries(out) > 0;
        for (const auto& [name, bytes] : sources) ASSERT_EQ(testsupport::readFile(in + "/" + name), bytes) << name;
        // Each target is either the "old" placeholder or byte for byte the reference run's
        // conversion; nothing in between is allowed.
        for (const std::string& n : listing(out)) {
            if (n.find(".tabrix-") != std::string::npos) continue;
            const std::string content = testsupport::slurp(out + "/" + n);
            EXPECT_TRUE(content == "old" || testsupport::readFile(out + "/" + n) == testsupport::readFile(ref.path() + "/" + n))
                << n << " after round " << round;
        }
    }
    EXPECT_GT(leftBehind, 0) << "no kill came in the middle of a write";
    // The next run sweeps what the killed ones left.
    const CliRun last = tabrix("--convert tiff --out-dir " + q(out) + " --if-exists replace " + q(in + "/s0.png"));
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(temporaries(out), 0u);
}

TEST(BatchCli, SetModificationTime) {
    ScratchDir d("mtime");
    const std::string f = d.path() + "/a.png";
    copy(kPng + "basn2c08.png", f);
    // Access and modification times are both set to the same fixed value, so it is visible which
    // one the command changes.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
    CliRun r = tabrix("--set-mtime now " + q(f));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // "now" sets the modification time within 2 s of the test's clock, while the access time keeps
    // its old value.
    EXPECT_LE(std::abs(std::time(nullptr) - st.st_mtime), 2);
    EXPECT_EQ(st.st_atime, 1000000000);  // the access time stays

    // The creation time, where the file system keeps one.
    r = tabrix("--set-mtime created " + q(f));
    if (r.status == 0) {
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_LE(std::abs(std::time(nullptr) - st.st_mtime), 60);
    } else {
        EXPECT_NE(r.err.find("Unable to change the file info of file"), std::string::npos) << r.err;
    }

    // A PNG has no EXIF date.
    r = tabrix("--set-mtime exif " + q(f));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to change the file info of file " + f), std::string::npos) << r.err;
    // The EXIF case needs the exiftool and convert commands and is skipped where either is
    // missing.
    if (testsupport::installed("exiftool") && testsupport::installed("convert")) {
        const std::string j = d.path() + "/e.jpg";
        ASSERT_TRUE(testsupport::run("convert " + kPng + "basn2c08.png " + j));
        ASSERT_TRUE(testsupport::run("exiftool -overwrite_original '-DateTimeOriginal=2001:02:03 04:05:06' " + j));
        r = tabrix("--set-mtime exif " + q(j));
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat(j.c_str(), &st), 0);
        struct tm t {};
        localtime_r(&st.st_mtime, &t);
        // tm_year counts from 1900; with the hour and second, this shows the EXIF date written by
        // exiftool became the modification time.
        EXPECT_EQ(t.tm_year, 101);
        EXPECT_EQ(t.tm_hour, 4);
        EXPECT_EQ(t.tm_sec, 6);
    }
    // A missing file fails with status 1.
    r = tabrix("--set-mtime now " + q(d.path() + "/missing.png"));
    EXPECT_EQ(r.status, 1);
}

// A script in the batch: its operations run on every picture, its output
// format and folder win over the command line's (with a word), and a script
// naming places of another system is refused before anything is converted.
TEST(BatchCli, ScriptsDriveTheBatch) {
    Sources s;
    const std::string scripts = s.dir.path() + "/scripts", other = s.dir.path() + "/other";
    fs::create_directories(scripts);
    fs::create_directories(other);
    // Script lines end in CR LF. This script negates each picture, asks for PNG output with a
    // mask, and names its own output folder.
    std::ofstream(scripts + "/neg.scr") << "Tabrix Script\r\nNegative\r\nFileFormat;filetype=PNG ;savemask=yes\r\n"
                                           "OutputDir;dirname=" << other << ";useoriginaldir=no\r\n";
    // This script names a Windows path, which must be refused before anything is written.
    std::ofstream(scripts + "/win.scr") << "Tabrix Script\r\nNegative\r\nOutputDir;dirname=C:\\pictures\r\n";
    const std::string env = "TABRIX_SCRIPT=" + q(scripts) + " ";
    const std::string files = q(s.in + "/a.png") + " " + q(s.in + "/b.png");

    // The script's format and folder replace the command line's gif and out folder, with a warning
    // for each, so out stays empty.
    CliRun r = testsupport::runCommand(env + TABRIX_BINARY + " --convert gif --out-dir " + q(s.out) +
                                       " --script neg " + files);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the script's output format \"PNG \" replaces \"GIF \""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the script's output folder (" + other + ") replaces " + s.out), std::string::npos) << r.err;
    EXPECT_EQ(listing(s.out).size(), 0u);
    EXPECT_EQ(listing(other), (std::set<std::string>{"a.png", "b.png"}));
    // The same pictures as the --op chain.
    ScratchDir ops("batch-ops");
    // The same pictures converted with --op negative must match the script's output byte for byte.
    r = tabrix("--convert png --out-dir " + q(ops.path()) + " --op negative " + files);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* n : {"a.png", "b.png"})
        EXPECT_EQ(testsupport::readFile(other + "/" + n), testsupport::readFile(ops.path() + "/" + n)) << n;

    r = testsupport::runCommand(env + TABRIX_BINARY + " --convert gif --out-dir " + q(s.out) + " --script win " + files);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("C:\\pictures"), std::string::npos) << r.err;
    EXPECT_EQ(listing(s.out).size(), 0u);
    EXPECT_FALSE(fs::exists("C:\\pictures"));

    // /SCR=NAME FILE...: the settings say the format and the folder.
    ScratchDir mru("batch-mru");
    // /SCR=NAME takes the format and the folder from settings; the script's PNG still overrides
    // the TIFF set there.
    r = testsupport::runCommand(env + TABRIX_BINARY + " --set 'FileConverter\\FileType=TIFF' --set " +
                                q("FileConverter\\MRUDirectoryList=" + mru.path() + "|/elsewhere") +
                                " /SCR=neg --if-exists replace " + files);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the script's output format \"PNG \" replaces \"TIFF\""), std::string::npos) << r.err;
    // A script without format or folder leaves the settings in charge: TIFF files in the first
    // folder of the MRU list.
    std::ofstream(scripts + "/plain.scr") << "Tabrix Script\r\nNegative\r\n";
    r = testsupport::runCommand(env + TABRIX_BINARY + " --set 'FileConverter\\FileType=TIFF' --set " +
                                q("FileConverter\\MRUDirectoryList=" + mru.path()) + " /scr:plain " + files);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(mru.path()), (std::set<std::string>{"a.tif", "b.tif"}));
    // /SCR with no name is a usage error.
    r = tabrix("/SCR " + files);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("No script file was specified"), std::string::npos) << r.err;
}

// The converter's lossless JPEG item turns the file in place.
TEST(BatchItems, JpegTransformationInPlace) {
    ScratchDir d("batch-jpeg");
    const std::string f = d.path() + "/x.jpg";
    copy(std::string(TABRIX_TEST_DATA) + "/corpus/jpeg/exif-orientation-1.jpg", f);  // 64 x 48: whole blocks
    const std::string before = tabrix("--info --json " + q(f)).out;
    FileConverter::ConvertItem item;
    item.kind = FileConverter::ConvertItem::Kind::JpegTransform;
    item.source = f;
    item.transform = JpegTransform::Rotate90;
    std::atomic<bool> stop{false};
    // Converting a JpegTransform item rotates the source file in place; no target file is
    // involved.
    const FileConverter::ItemResult r = FileConverter::Converter::convert(builtinFormats(), item, stop, nullptr);
    EXPECT_EQ(r.outcome, FileConverter::Outcome::Converted) << r.message;
    const std::string after = tabrix("--info --json " + q(f)).out;
    // The field lambda reads the value after "key": up to the next comma in the info JSON.
    auto field = [](const std::string& json, const std::string& key) {
        const size_t at = json.find("\"" + key + "\":");
        return at == std::string::npos ? std::string() : json.substr(at + key.size() + 3, json.find(',', at) - at - key.size() - 3);
    };
    EXPECT_EQ(field(after, "width"), field(before, "height"));
    EXPECT_EQ(field(after, "height"), field(before, "width"));
    // Width and height differ, so equal swapped values can only come from a real rotation.
    EXPECT_NE(field(before, "width"), field(before, "height"));
    EXPECT_EQ(temporaries(d.path()), 0u);
}

// Pixels twice as tall as wide (a low-resolution fax) are made square
// before writing: the picture decodes at 64 rows and is written at 128.
TEST(BatchCli, NonSquarePixelsAreSquared) {
    ScratchDir d("batch-square");
    const std::string fax = std::string(TABRIX_TEST_DATA) + "/corpus/tiff/fax-lowres.tif";
    ASSERT_EQ(tabrix("--decode " + fax + " -o " + d.path() + "/plain.pam").status, 0);
    const testsupport::Rgba plain = testsupport::readPam(d.path() + "/plain.pam");
    ASSERT_EQ(plain.height, 64u);
    const CliRun r = tabrix("--convert png --out-dir " + q(d.path()) + " " + fax);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(tabrix("--decode " + d.path() + "/fax-lowres.png -o " + d.path() + "/square.pam").status, 0);
    const testsupport::Rgba square = testsupport::readPam(d.path() + "/square.pam");
    EXPECT_EQ(square.width, plain.width);
    EXPECT_EQ(square.height, 128u);
    // Each row twice.
    size_t wrong = 0;
    // Row y of the squared picture must equal row y / 2 of the decoded one, so each source row
    // appears twice.
    for (uint32_t y = 0; y < 128; ++y)
        wrong += std::memcmp(&square.px[size_t(y) * square.width * 4], &plain.px[size_t(y / 2) * plain.width * 4],
                             size_t(plain.width) * 4) != 0;
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace tabrix
