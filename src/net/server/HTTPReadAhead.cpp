#include "net/server/HTTPReadAhead.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace hv {
namespace {
// Enough for the folders of a package being synced by a few clients at once.
constexpr std::size_t kFoldersKept = 8;
// Requests come faster than a cold disk answers: only the latest are worth acting on.
constexpr std::size_t kWaitingKept = 16;

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

HTTPReadAhead& HTTPReadAhead::shared() {
    // Never destroyed: its thread may still be at work when the process exits.
    static auto* readAhead = new HTTPReadAhead();
    return *readAhead;
}

void HTTPReadAhead::served(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        // The same file again (a player's range requests, a page's reloads) changes
        // nothing ahead of it: the connection thread does not wake the worker for it.
        if (path == lastServed_) return;
        lastServed_ = path;
        if (!started_) {
            try {
                std::thread([this] { work(); }).detach();
            } catch (const std::system_error&) {
                return;  // no thread to be had: files are read when asked for, as before
            }
            started_ = true;
        }
        waiting_.push_back(path);
        if (waiting_.size() > kWaitingKept) waiting_.pop_front();
    }
    wake_.notify_one();
}

void HTTPReadAhead::work() {
    for (;;) {
        std::string path;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !waiting_.empty(); });
            path = std::move(waiting_.front());
            waiting_.pop_front();
        }
        readAheadAfter(path);
    }
}

HTTPReadAhead::Folder* HTTPReadAhead::folderOf(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    const auto at = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder; });
    if (at != folders_.end() && sameTime(at->changed, st.st_mtim)) {
        folders_.splice(folders_.begin(), folders_, at);
        return &folders_.front();
    }
    if (at != folders_.end()) folders_.erase(at);
    Folder listed{folder, st.st_mtim, {}, 0};
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return nullptr;
    while (const dirent* entry = ::readdir(dir)) {
        // Hidden files are never served, so never read ahead.
        if (entry->d_name[0] != '.') listed.names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(listed.names.begin(), listed.names.end());
    folders_.push_front(std::move(listed));
    if (folders_.size() > kFoldersKept) folders_.pop_back();
    return &folders_.front();
}

void HTTPReadAhead::readAheadAfter(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    Folder* folder = folderOf(slash == 0 ? "/" : path.substr(0, slash));
    if (!folder) return;
    const std::string name = path.substr(slash + 1);
    const auto at = std::lower_bound(folder->names.begin(), folder->names.end(), name);
    if (at == folder->names.end() || *at != name) return;
    const auto served = static_cast<std::size_t>(at - folder->names.begin());
    const std::size_t end = std::min(folder->names.size(), served + 1 + kFilesAhead);
    // A file asked for once is not asked for again while the client works its way on.
    for (std::size_t i = std::max(served + 1, folder->askedUpTo); i < end; ++i) {
        const std::string next = folder->path + (folder->path == "/" ? "" : "/") + folder->names[i];
        // Never through a link, never a pipe or a device: only plain files of the folder.
        const int fd = ::open(next.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ::posix_fadvise(fd, 0, static_cast<off_t>(std::min<std::uint64_t>(st.st_size, kBytesAhead)),
                            POSIX_FADV_WILLNEED);
        }
        ::close(fd);
    }
    folder->askedUpTo = std::max(folder->askedUpTo, end);
}

}  // namespace hv
