// Writing a file so that the target is replaced only when the new content is
// complete: a temporary file in the target's folder, renamed over it.
#pragma once
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tabrix {

// Our temporary files are named ".NAME.tabrix-XXXXXX" beside their target.
bool isTemporaryName(std::string_view name);
// Removes the temporary files in folder that a killed run left: ours by
// name and owner, last written before this process started, and locked by
// no writer. Returns how many went. The first AtomicFile in each folder
// calls it.
int removeStaleTemporaries(const std::string& folder);

class AtomicFile {
public:
    // Creates the temporary file; throws OUTFILEERROR 2 when it cannot, or,
    // given error, stores the system's errno there and leaves handle() < 0 so
    // the reason survives for the message.
    explicit AtomicFile(std::string target, int* error = nullptr);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The temporary file's descriptor; release() hands it over to a stream
    // that will close it.
    int handle() const { return handle_; }
    int release();
    const std::string& temporaryName() const { return temp_; }
    // Gives the temporary file the owner (where this process may) and mode
    // of the file it replaces, described by st.
    void keepOwnerAndMode(const struct stat& st);

    // Syncs the data and renames the temporary file over the target.
    // False (and errno set) when that fails; the target is then untouched.
    bool commit();
    // The same, but never over an existing file: false with errno EEXIST
    // when the target exists by now (another process or worker was first).
    // A new name puts no file at risk, so the syncs may be left out (a
    // crash may then leave it short); durable keeps them.
    bool commitNew(bool durable = true);
    // Another name in the same folder for the file to be committed as.
    void retarget(std::string target) { target_ = std::move(target); }

private:
    bool syncTemporary();
    void syncFolder();

    std::string target_, temp_, folder_;
    int handle_ = -1;
    int lock_ = -1;
    bool committed_ = false;
};

}  // namespace tabrix
