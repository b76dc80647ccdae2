/*
 * A download-list row that wraps a shared file-entry dictionary and drives its animated icon from
 * a repeating main-queue timer. startIconAnimation replaces any running timer. Each tick calls
 * updateStatus, which shows the next of six frame names and advances statusState in a cycle, and
 * stopIconAnimation cancels the timer and clears the icon. Every icon change calls the optional
 * handler. The text accessors read the entry's keys, and descriptionForKeyPaths renders the fields
 * for diagnostics.
 */
#include "packages/HVFileWrapper.h"

#include "core/HVUtil.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageFile.h"

#include <fmt/format.h>

namespace hv {
namespace {
// A short one-line rendering of a value for diagnostics.
std::string describe(const Plist& value) {
    switch (value.type()) {
        case Plist::Type::Dict: {
            std::string out = "{";
            for (const auto& [key, child] : *value.dictEntries()) {
                // A size above 1 means an entry already follows the opening brace, so separators
                // go only between entries, giving for example {a = 1; b = 2}.
                if (out.size() > 1) out += "; ";
                out += key + " = " + describe(child);
            }
            return out + "}";
        }
        case Plist::Type::Array: {
            std::string out = "(";
            // The same rule as for dictionaries gives (1, 2, 3), with commas only between items.
            for (const auto& child : *value.arrayItems()) out += (out.size() > 1 ? ", " : "") + describe(child);
            return out + ")";
        }
        case Plist::Type::String:
            return *value.stringPtr();
        case Plist::Type::Integer:
            return std::to_string(value.integerValue());
        case Plist::Type::Real:
            return fmt::format("{}", value.realValue());
        case Plist::Type::Boolean:
            // Booleans print as 1 or 0; dates print as whole seconds since the epoch.
            return value.boolValue() ? "1" : "0";
        case Plist::Type::Date:
            return fmt::format(
                "{}", std::chrono::duration_cast<std::chrono::seconds>(value.dateValue()->time_since_epoch()).count());
        case Plist::Type::Data:
            return fmt::format("<{} bytes>", value.dataPtr()->bytes.size());
        case Plist::Type::None:
            break;
    }
    // None falls through to here and renders as "(null)".
    return "(null)";
}
}  // namespace

HVFileWrapper::HVFileWrapper(std::shared_ptr<Plist> fileDict) : fileDict_(std::move(fileDict)) {
    // A null entry is replaced by an empty dictionary, so the accessors can use fileDict_ without
    // a null check.
    if (!fileDict_) fileDict_ = std::make_shared<Plist>(Plist::dict());
    // Frame names count from 1: index 0 holds "syncing_arrows1" and index 5 holds
    // "syncing_arrows6".
    for (std::size_t i = 0; i < icons_.size(); ++i) icons_[i] = "syncing_arrows" + std::to_string(i + 1);
}

HVFileWrapper::~HVFileWrapper() {
    // The timer's callback captures this, so it is cancelled before the object goes away.
    if (stateTimer_ != 0) MainQueue::cancelTimer(stateTimer_);
}

void HVFileWrapper::startIconAnimation() {
    if (stateTimer_ != 0) MainQueue::cancelTimer(stateTimer_);
    // Cancelling first means a second start never leaves an earlier timer still firing against
    // this object.
    stateTimer_ = MainQueue::addTimer(kAnimationInterval, true, [this] { updateStatus(); });
}

void HVFileWrapper::stopIconAnimation() {
    if (stateTimer_ != 0) {
        MainQueue::cancelTimer(stateTimer_);
        stateTimer_ = 0;
    }
    setIcon({});
}

void HVFileWrapper::updateStatus() {
    // statusState_ stays within 0..5 because it advances modulo the array size; after the sixth
    // frame it goes back to 0.
    setIcon(icons_[statusState_]);
    statusState_ = (statusState_ + 1) % icons_.size();
}

void HVFileWrapper::setIcon(std::string icon) {
    icon_ = std::move(icon);
    if (iconChanged_) iconChanged_();
}

std::string HVFileWrapper::title() const {
    return HVSharingPackageFile::stringValue(*fileDict_, kFileTitleKey).value_or("");
}

std::string HVFileWrapper::fileName() const {
    return HVSharingPackageFile::stringValue(*fileDict_, kFileNameKey).value_or("");
}

std::string HVFileWrapper::niceFileSize() const {
    const Plist* size = fileDict_->get(kFileSizeKey);
    // A missing or non-numeric size is shown as zero, and the number is narrowed to float for
    // formatting.
    return HVUtil::stringFromFileSize(size && size->isNumber() ? static_cast<float>(size->realValue()) : 0.0f);
}

std::vector<std::string> HVFileWrapper::keyPaths() {
    return {"fileDict", "shouldDownload", "icon", "statusState", "failMessage", "error"};
}

std::string HVFileWrapper::descriptionForKeyPaths() const {
    std::string text = "\n\nClass name: HVFileWrapper\n";
    // Empty strings print as "(null)", like absent values elsewhere in the text.
    const auto orNull = [](const std::string& s) { return s.empty() ? std::string("(null)") : s; };
    text += "fileDict: " + describe(*fileDict_) + "\n";
    text += fmt::format("shouldDownload: {}\n", shouldDownload_ ? 1 : 0);
    text += "icon: " + orNull(icon_) + "\n";
    text += fmt::format("statusState: {}\n", statusState_);
    text += "failMessage: " + orNull(failMessage_) + "\n";
    // A missing error prints as "(null)"; otherwise its description text is shown.
    text += "error: " + (error_ ? error_->description : std::string("(null)")) + "\n";
    return text;
}

}  // namespace hv
