#include "viewer/filter_files.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/strings.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/user_folders.h"

namespace tabrix {

namespace {

[[noreturn]] void cannotWrite() { throw FilterError{msg::FilterCannotWrite}; }

// The file a chain of symbolic links ends at, existing or not, so a link
// that names a file yet to be made stays a link too.
std::string linkTarget(std::string path) {
    constexpr int kMaxHops = 40;  // as the system allows before ELOOP
    for (int hop = 0; hop < kMaxHops; ++hop) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> buf(PATH_MAX);
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n <= 0 || size_t(n) >= buf.size()) cannotWrite();
        std::string to(buf.data(), size_t(n));
        if (to.front() != '/') {
            const size_t cut = path.find_last_of('/');
            if (cut != std::string::npos) to = path.substr(0, cut + 1) + to;
        }
        path = std::move(to);
    }
    cannotWrite();
}

}  // namespace

void writeFilterFile(const std::string& path, const FilterText& text) {
    // Refusals of the texts come before anything on disk changes.
    MemoryOutFile memory;
    writeFilter(text, memory);
    const std::vector<uint8_t>& bytes = memory.data();
    try {
        const std::string target = linkTarget(path);
        struct stat old;
        const bool replacing = ::stat(target.c_str(), &old) == 0;
        if (replacing && !S_ISREG(old.st_mode)) cannotWrite();
        int error = 0;
        AtomicFile file(target, &error);
        if (file.handle() < 0) cannotWrite();
        if (replacing) file.keepOwnerAndMode(old);
        {
            OutFile out(file.release(), OutStream::kDefaultBufferSize);
            out.write(bytes.data(), bytes.size());
            out.close();
        }
        if (!file.commit()) cannotWrite();
    } catch (FilterError) {
        throw;
    } catch (...) {
        cannotWrite();
    }
}

}  // namespace tabrix
