#pragma once
// Asks the disk ahead for the files a client is likely to ask for next. A sync fetches
// a package's files one at a time in the package's order, which within a folder is
// the order of their names; from a cold disk each file would otherwise be read only
// when its request arrives, the transfer waiting for the disk file after file. So
// when a file is served, the next few files of its folder (by name) are handed to
// the kernel's read-ahead (the first 8 MiB of each, once), on a thread of its own:
// opening a file the cache does not hold may wait for the disk, and the connection
// threads must not.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace hv {

class HTTPReadAhead {
public:
    /// The process's read-ahead; its thread starts with the first file served.
    static HTTPReadAhead& shared();

    /// path, a plain file below the server's root, is being served.
    void served(const std::string& path);

    static constexpr std::size_t kFilesAhead = 8;
    static constexpr std::uint64_t kBytesAhead = 8u << 20;

private:
    HTTPReadAhead() = default;
    struct Folder {
        std::string path;
        struct timespec changed {};      // the folder's modification time when listed
        std::vector<std::string> names;  // its visible entries, sorted
        std::size_t askedUpTo = 0;       // names before this index were asked for
    };
    void work();
    void readAheadAfter(const std::string& path);
    Folder* folderOf(const std::string& folder);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> waiting_;  // under mutex_
    bool started_ = false;             // under mutex_
    std::string lastServed_;           // under mutex_
    std::list<Folder> folders_;        // the worker's own: the folders listed last, newest first
};

}  // namespace hv
