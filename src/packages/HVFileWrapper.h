#pragma once
// One row of the download list: a package's file entry, whether it is chosen
// for download, and the animated icon shown while it transfers. Images are named
// here and drawn by the page. Used on the main thread only.
#include "core/HVError.h"
#include "core/MainQueue.h"
#include "core/Plist.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv {

class HVFileWrapper {
public:
    static constexpr std::chrono::milliseconds kAnimationInterval{80};

    /// The row for an entry; the entry is shared with the caller, who may change
    /// it later (the sync engine replaces "fileName" with the local path).
    explicit HVFileWrapper(std::shared_ptr<Plist> fileDict);
    ~HVFileWrapper();
    HVFileWrapper(const HVFileWrapper&) = delete;
    HVFileWrapper& operator=(const HVFileWrapper&) = delete;

    /// Shows the next frame every 0.08 s (a repeating main-queue timer).
    void startIconAnimation();
    /// Stops the timer and clears the icon.
    void stopIconAnimation();
    /// Shows icons[statusState] and moves statusState on, modulo 6.
    void updateStatus();

    const std::shared_ptr<Plist>& fileDict() const { return fileDict_; }
    bool shouldDownload() const { return shouldDownload_; }
    void setShouldDownload(bool value) { shouldDownload_ = value; }
    /// Name of the image now shown; empty for none.
    const std::string& icon() const { return icon_; }
    /// "syncing_arrows1" ... "syncing_arrows6".
    const std::array<std::string, 6>& icons() const { return icons_; }
    unsigned statusState() const { return statusState_; }
    bool isAnimating() const { return stateTimer_ != 0; }
    const std::string& failMessage() const { return failMessage_; }
    void setFailMessage(std::string message) { failMessage_ = std::move(message); }
    const std::optional<HVError>& error() const { return error_; }
    void setError(std::optional<HVError> error) { error_ = std::move(error); }

    /// Called after every icon change, so a page can redraw the row.
    void setIconChangedHandler(std::function<void()> handler) { iconChanged_ = std::move(handler); }

    /// The entry's "title", "fileName", and "fileSize" as a readable size.
    std::string title() const;
    std::string fileName() const;
    std::string niceFileSize() const;

    /// Names of the fields described by descriptionForKeyPaths().
    static std::vector<std::string> keyPaths();
    /// A diagnostic text: two newlines, "Class name: HVFileWrapper", then "name: value" per key path.
    std::string descriptionForKeyPaths() const;

    /// Shows a fixed image (a failure mark) instead of the animation.
    void setIcon(std::string icon);

private:
    std::shared_ptr<Plist> fileDict_;
    bool shouldDownload_ = false;
    std::string icon_;
    std::array<std::string, 6> icons_;
    unsigned statusState_ = 0;
    TimerId stateTimer_ = 0;
    std::string failMessage_;
    std::optional<HVError> error_;
    std::function<void()> iconChanged_;
};

}  // namespace hv
