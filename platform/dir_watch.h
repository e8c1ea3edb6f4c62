// Change notification for the names in one folder (not its subfolders).
#pragma once
#include <string>

namespace tabrix {

class DirectoryWatch {
public:
    // Starts watching; valid() is false when the folder cannot be watched.
    explicit DirectoryWatch(const std::string& directory);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    bool valid() const { return fd_ >= 0; }

    // True when a name was created, deleted, renamed or a file finished
    // being written since the last call, or the folder itself went away.
    // Never waits; reading the queued events re-arms the watch.
    bool poll();

private:
    int fd_ = -1;
};

}  // namespace tabrix
