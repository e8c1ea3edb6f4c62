/*
 * Works out the per-user folders the program reads from. Home comes from $HOME or the password
 * database. The data folder is under XDG_DATA_HOME or ~/.local/share, and the filter folder is
 * inside it unless TABRIX_FILTER names one. resolveFilterFile maps a bare filter name to a file in
 * that folder.
 */
#include "platform/user_folders.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tabrix {

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw, *result = nullptr;
    // A fixed 16 KiB buffer holds the passwd strings; a failed lookup or a missing entry gives an
    // empty home.
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

std::string dataFolder() {
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/tabrix";
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.local/share/tabrix";
}

std::string filterFolder() {
    // TABRIX_FILTER is used as given, relative or not, and replaces the whole folder with no
    // Filters suffix.
    if (const char* env = std::getenv("TABRIX_FILTER"); env && *env) return env;
    const std::string data = dataFolder();
    return data.empty() ? std::string() : data + "/Filters";
}

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string resolveFilterFile(const std::string& name) {
    // Names that exist as given, or that contain a slash, are used unchanged as paths; bare names
    // are looked up in the filter folder.
    if (name.empty() || exists(name) || name.find('/') != std::string::npos) return name;
    const std::string folder = filterFolder();
    if (folder.empty()) return name;
    const std::string inFolder = folder + "/" + name;
    // A leading dot starts a name, not an extension.
    if (name.find('.', 1) != std::string::npos) return inFolder;
    for (const char* extension : {".FLT", ".flt"})
        if (exists(inFolder + extension)) return inFolder + extension;
    return inFolder + ".FLT";
}

}  // namespace tabrix
