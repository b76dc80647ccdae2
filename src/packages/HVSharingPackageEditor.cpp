#include "packages/HVSharingPackageEditor.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVDesktopUtil.h"
#include "core/HVFileIO.h"
#include "core/HVLog.h"
#include "core/HVText.h"
#include "core/HVUtil.h"
#include "core/KDUtility.h"
#include "core/NotificationCenter.h"
#include "packages/HVFileDigest.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVPackageEntryBuilder.h"
#include "packages/HVSafePath.h"
#include "packages/HVSharingPackageFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace hv {
namespace fs = std::filesystem;

namespace {

using File = HVSharingPackageFile;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool hiddenByLabel(const std::string& path) {
    const int label = KDUtility::finderLabelForPath(path);
    return label == 3 || label == 6;
}

// Rows are compared whole, so every row is built with its keys in this order.
// capacity: the keys the row will get, so that adding them moves nothing.
Plist makeRow(const std::string& fileName, std::optional<std::string> relativePath, bool shouldSync,
              std::size_t capacity = 3) {
    Plist::DictEntries entries;
    entries.reserve(capacity);
    Plist row = Plist::dict(std::move(entries));
    row.set(kFileNameKey, fileName);
    if (relativePath) row.set(kFileRelativePathKey, *relativePath);
    row.set(kFileShouldiOSSyncKey, shouldSync);
    return row;
}

const std::string& rowFileName(const Plist& row) {
    static const std::string none;
    const Plist* name = row.get(kFileNameKey);
    const std::string* text = name ? name->stringPtr() : nullptr;
    return text ? *text : none;
}

// What the entry builder reads of a row: the values it may keep while the file
// is unchanged.
std::optional<Plist> cacheOfRow(const Plist& row) {
    static const char* const kKeys[] = {kFileTitleKey, kFileReleaseDateKey, kFileModificationDateKey, kFileSizeKey,
                                        kFileHashKey};
    std::size_t count = 0;
    for (const char* key : kKeys) count += row.get(key) != nullptr;
    if (count == 0) return std::nullopt;
    Plist::DictEntries entries;
    entries.reserve(count);
    for (const char* key : kKeys) {
        if (const Plist* value = row.get(key)) entries.emplace_back(key, *value);
    }
    return Plist::dict(std::move(entries));
}

// The relative paths of the regular files below folder (a link counts as what it
// leads to; links to folders are not entered; hidden folders are), in no order:
// folders, vanished files, FIFOs and devices are no media.
// A folder that cannot be listed sets ec and ends the listing. Each folder is
// read whole and closed before the next, so depth costs no descriptors.
void listFilesBelow(const std::string& folder, std::vector<std::string>& out, std::error_code& ec) {
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        const std::string path = relative.empty() ? folder : folder + "/" + relative;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!dir) {
            ec.assign(errno, std::generic_category());
            if (fd >= 0) ::close(fd);
            return;
        }
        const std::string prefix = relative.empty() ? "" : relative + "/";
        int readError = 0;
        while (true) {
            // Only readdir's own failure counts, not that of a look at an entry.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                readError = errno;
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                pending.push_back(prefix + entry->d_name);
                continue;
            }
            if (type != DT_REG) {
                // A link, or a file system that does not say: what it leads to decides.
                struct stat st {};
                if (::fstatat(fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            }
            out.push_back(prefix + entry->d_name);
        }
        ::closedir(dir);
        if (readError != 0) {
            ec.assign(readError, std::generic_category());
            return;
        }
    }
}

std::string mediaRoot() {
    std::string root = HVAppSettings::mediaRootDirectory();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// Whether path lies below the media root (the only files a package can name
// relative to it).
bool isBelowMediaRoot(const std::string& path) {
    const std::string root = mediaRoot();
    return !root.empty() && path.size() > root.size() + 1 && startsWith(path, root + "/");
}

// One line for the log; the whole entry as XML would be a page per file.
std::string describeEntry(const Plist& entry) {
    std::string out = "{";
    for (const auto& [key, value] : *entry.dictEntries()) {
        out += key + " = ";
        if (value.isString())
            out += *value.stringPtr();
        else if (value.isInteger())
            out += std::to_string(value.integerValue());
        else if (value.isBool())
            out += value.boolValue() ? "1" : "0";
        else if (value.isDate())
            out += std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(value.dateValue()->time_since_epoch()).count());
        out += "; ";
    }
    return out + "}";
}

// An entry with the digest of empty contents came from a file that could not be
// read, unless the file really is empty and readable.
bool entryFromUnreadableFile(const std::string& path, const Plist& entry) {
    if (File::stringValue(entry, kFileHashKey).value_or("") != HVFileDigest::emptySHA256Text()) return false;
    const auto size = File::integerValue(entry, kFileSizeKey);
    if (!size || *size > 0) return true;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

// The status names the file being read now: of the files under way (several
// workers read at once) the one that started first, with how far it got when
// it is larger than one chunk.
class FileUnderWayStatus {
public:
    FileUnderWayStatus(const std::vector<HVPackageEntryRequest>& requests, std::function<void(const std::string&)> show)
        : requests_(requests), show_(std::move(show)) {}

    void progressed(std::size_t index, std::uint64_t read, std::uint64_t size) {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(underWay_.begin(), underWay_.end(), [&](const UnderWay& u) { return u.index == index; });
        if (it == underWay_.end()) it = underWay_.insert(underWay_.end(), UnderWay{index});
        it->read = read;
        it->size = size;
        showFirstLocked();
    }

    void finished(std::size_t index) {
        std::lock_guard lock(mutex_);
        std::erase_if(underWay_, [&](const UnderWay& u) { return u.index == index; });
        showFirstLocked();
    }

private:
    struct UnderWay {
        std::size_t index;
        std::uint64_t read = 0, size = 0;
    };

    void showFirstLocked() {
        if (underWay_.empty()) return;
        const UnderWay& first = underWay_.front();
        std::string text = requests_[first.index].path;
        if (first.size > HVFileDigest::kChunkSize && first.read < first.size) {
            text += fmt::format(" ({}%)", first.read * 100 / first.size);
        }
        if (text == shown_) return;
        shown_ = text;
        show_(text);
    }

    const std::vector<HVPackageEntryRequest>& requests_;
    std::function<void(const std::string&)> show_;
    std::mutex mutex_;
    std::vector<UnderWay> underWay_;
    std::string shown_;
};

const std::string& emptyFilesXML() {
    static const std::string text = std::string("\t<key>") + kPackageFilesKey + "</key>\n\t<array/>\n";
    return text;
}

// The package file laid out as it would be written whole with an empty list of
// files: the entries go where that empty list is.
struct PackageLayout {
    std::string text;
    std::size_t filesAt = std::string::npos;
    // Refused text anywhere refuses the whole file, as writing the package whole would.
    bool writable = false;

    std::string head(std::size_t total) const {
        std::string out = text.substr(0, filesAt);
        out += std::string("\t<key>") + kPackageFilesKey + "</key>\n";
        out += total == 0 ? "\t<array/>\n" : "\t<array>\n";
        return out;
    }
    std::string tail(std::size_t total) const {
        std::string out = total > 0 ? "\t</array>\n" : "";
        out.append(text, filesAt + emptyFilesXML().size());
        return out;
    }
};

PackageLayout packageLayout(Plist root) {
    File::normalizePackageInPlace(root);
    PackageLayout layout;
    layout.text = root.toXML();
    layout.filesAt = layout.text.find(emptyFilesXML());
    layout.writable = root.hasOnlyWritableText() && layout.filesAt != std::string::npos;
    return layout;
}

// Entries finish out of order (largest files first) and are written in order:
// the next one goes straight to the text, later ones wait until it came.
class InOrderEntries {
public:
    InOrderEntries(const FileWriteSink& sink, std::string head, std::size_t total)
        : sink_(sink), out_(std::move(head)), waiting_(total), ready_(total, false) {}

    void add(std::size_t index, const Plist& entry) {
        entry.appendXML(index == next_ ? out_ : waiting_[index], 2);
        ready_[index] = true;
        if (index == next_) {
            ++next_;
            flushIfFull(false);
        }
        for (; next_ < ready_.size() && ready_[next_]; ++next_) {
            out_ += waiting_[next_];
            std::string().swap(waiting_[next_]);  // assigning an empty one keeps the buffer
            flushIfFull(false);
        }
    }

    /// Writes the rest; false when any piece could not be written.
    bool finish(std::string_view tail) {
        out_ += tail;
        flushIfFull(true);
        return !sinkFailed_;
    }

private:
    void flushIfFull(bool force) {
        if (sinkFailed_ || (!force && out_.size() < kPieceSize)) return;
        sinkFailed_ = !sink_(out_);
        out_.clear();
    }

    static constexpr std::size_t kPieceSize = std::size_t{64} * 1024;
    const FileWriteSink& sink_;
    std::string out_;
    std::vector<std::string> waiting_;
    std::vector<bool> ready_;
    std::size_t next_ = 0;
    bool sinkFailed_ = false;
};

}  // namespace

const std::vector<std::string>& HVSharingPackageEditor::smartCopyLabels() {
    static const std::vector<std::string> labels = {kSmartCopyManual,      kSmartCopyAll,      kSmartCopyLast3Months,
                                                    kSmartCopyLast9Months, kSmartCopyLastYear, kSmartCopyLast2Years};
    return labels;
}

HVSharingPackageEditor::HVSharingPackageEditor(Plist entry, bool update)
    : currentSharingPackage_(std::move(entry)), update_(update) {
    targetSyncPackagePath_ = File::stringValue(currentSharingPackage_, kPackageListPathKey).value_or("");
    title_ = File::stringValue(currentSharingPackage_, kPackageListTitleKey).value_or("");
    buttonTitle_ = idleButtonTitle();
    smartCopyLabel_ = kSmartCopyManual;
}

HVSharingPackageEditor::~HVSharingPackageEditor() {
    requestStop();
    waitForBuild();
}

void HVSharingPackageEditor::setStatus(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        status_ = text;
    }
    if (listener_) listener_->statusChanged(text);
}

void HVSharingPackageEditor::setButtonTitle(const std::string& title) {
    {
        std::lock_guard lock(mutex_);
        buttonTitle_ = title;
    }
    if (listener_) listener_->buttonTitleChanged(title);
}

void HVSharingPackageEditor::resetProgressIndicator() {
    if (listener_) listener_->progressChanged(0, 100);
    setStatus("");
}

void HVSharingPackageEditor::notifyRowsChanged() {
    if (listener_) listener_->rowsChanged();
}

std::string HVSharingPackageEditor::buttonTitle() const {
    std::lock_guard lock(mutex_);
    return buttonTitle_;
}

std::string HVSharingPackageEditor::statusText() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::vector<Plist> HVSharingPackageEditor::rows() const {
    std::lock_guard lock(mutex_);
    return listOfFiles_;
}

std::size_t HVSharingPackageEditor::rowCount() const {
    std::lock_guard lock(mutex_);
    return listOfFiles_.size();
}

bool HVSharingPackageEditor::acceptName(const std::string& relativeName) {
    if (HVText::isCleanName(relativeName)) return true;
    const std::string shown = HVText::escaped(relativeName);
    HVLog("HVEditSharingPackageWindowController: skipping a file whose name is not valid text: {}", shown);
    std::lock_guard lock(mutex_);
    if (skippedSet_.insert(shown).second) skipped_.push_back(shown);
    return false;
}

std::vector<std::string> HVSharingPackageEditor::skippedNames() const {
    std::lock_guard lock(mutex_);
    return skipped_;
}

std::vector<std::string> HVSharingPackageEditor::unreadableFiles() const {
    std::lock_guard lock(mutex_);
    return unreadable_;
}

bool HVSharingPackageEditor::doesFileAlreadyExist(const std::string& fileName) const {
    std::lock_guard lock(mutex_);
    return rowNames_.contains(fileName);
}

void HVSharingPackageEditor::appendRowLocked(Plist row) {
    rowNames_.insert(rowFileName(row));
    listOfFiles_.push_back(std::move(row));
}

void HVSharingPackageEditor::replaceRowsLocked(std::vector<Plist> rows) {
    listOfFiles_ = std::move(rows);
    rowNames_.clear();
    rowNames_.reserve(listOfFiles_.size());
    for (const Plist& row : listOfFiles_) rowNames_.insert(rowFileName(row));
}

void HVSharingPackageEditor::addAllFilesAtRoot(const std::string& folderPath, bool syncOption) {
    HVLog("addAllFilesAtRoot: Starting");
    std::string folder = folderPath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The whole listing first: a listing that fails half-way adds nothing.
    std::vector<std::string> subpaths;
    std::error_code ec;
    listFilesBelow(folder, subpaths, ec);
    if (ec) {
        HVLog("addAllFilesAtRoot: reading dir error: {}", ec.message() + " (" + folder + ")");
        return;
    }
    std::sort(subpaths.begin(), subpaths.end());
    // Rows name their file relative to the media root, as package entries do, so
    // that a folder nested deeper still matches its entries when reloaded.
    const std::string folderName =
        isBelowMediaRoot(folder) ? folder.substr(mediaRoot().size() + 1) : HVUtil::lastPathComponent(folder);
    std::string full = folder + "/";
    const std::size_t folderLength = full.size();
    for (const std::string& p : subpaths) {
        const std::string name = HVUtil::lastPathComponent(p);
        if (p.ends_with(".DS_Store") || name.starts_with('.') || name.starts_with("Icon")) continue;
        full.resize(folderLength);
        full += p;
        if (hiddenByLabel(full)) continue;
        if (!acceptName(folderName + "/" + p)) continue;
        HVLog("addAllFilesAtRoot: adding path: {}", p);
        std::lock_guard lock(mutex_);
        if (rowNames_.contains(full)) continue;
        appendRowLocked(makeRow(full, folderName + "/" + p, syncOption));
    }
    HVLog("addAllFilesAtRoot: done");
    notifyRowsChanged();
}

std::size_t HVSharingPackageEditor::addFiles(const std::vector<std::string>& paths) {
    std::size_t refused = 0;
    for (const std::string& chosen : paths) {
        HVLog("addFiles: {}", chosen);
        std::string path = chosen;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (!isBelowMediaRoot(path)) {
            HVLog("addFiles: not below the media root, not adding: {}", path);
            ++refused;
            continue;
        }
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            // Below the media root: the folder's own name, or its path for a nested one.
            targetRootSmartDir_ = path.substr(mediaRoot().size() + 1);
            addAllFilesAtRoot(path, true);
        } else if (!doesFileAlreadyExist(path) && acceptName(path.substr(mediaRoot().size() + 1))) {
            std::lock_guard lock(mutex_);
            appendRowLocked(makeRow(path, path.substr(mediaRoot().size() + 1), true));
        }
    }
    HVLog("addFiles: Done");
    notifyRowsChanged();
    return refused;
}

void HVSharingPackageEditor::loadCurrentSharingPackage() {
    HVLog("HVEditSharingPackageWindowController: loadCurrentSharingPackage: Loading");
    setStatus("Loading...");
    const std::string root = mediaRoot();
    Plist package = File::read(targetSyncPackagePath_);
    targetRootSmartDir_ = File::stringValue(package, kPackageTargetRootSmartDirKey).value_or("");
    if (targetRootSmartDir_.empty()) {
        targetRootSmartDir_ = File::stringValue(currentSharingPackage_, kPackageTargetRootSmartDirKey).value_or("");
    }
    // The folder name comes from a file: only a plain name below the media root is scanned.
    if (!targetRootSmartDir_.empty()) {
        HVError error;
        if (auto folder = HVSafePath::join(root, targetRootSmartDir_, &error)) {
            addAllFilesAtRoot(*folder, false);
        } else {
            HVLog("HVEditSharingPackageWindowController: loadCurrentSharingPackage: {}", error.description);
        }
    }

    std::vector<Plist> scanned;
    std::unordered_set<std::string> scannedNames;
    {
        std::lock_guard lock(mutex_);
        scanned.swap(listOfFiles_);
        scannedNames.swap(rowNames_);
    }
    // A package entry takes the first scanned row equal to it as a whole. Equal
    // rows have equal names, so only the rows of its name are compared: per name,
    // the untaken rows in their order, chained by index. The names are looked up
    // in the set of them, which stays put while taken rows are let go.
    constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
    std::unordered_map<std::string_view, std::size_t> firstOfName;
    firstOfName.reserve(scanned.size());
    std::vector<std::size_t> nextOfName(scanned.size(), kEnd);
    for (std::size_t i = scanned.size(); i-- > 0;) {
        const auto name = scannedNames.insert(rowFileName(scanned[i])).first;  // there already
        auto [it, added] = firstOfName.try_emplace(*name, i);
        if (!added) {
            nextOfName[i] = it->second;
            it->second = i;
        }
    }
    std::vector<bool> taken(scanned.size(), false);
    const auto takeScanned = [&](const Plist& row) {
        const auto head = firstOfName.find(rowFileName(row));
        if (head == firstOfName.end()) return false;
        // Taken rows at the front of a chain are skipped once, not on every look.
        while (head->second != kEnd && taken[head->second]) head->second = nextOfName[head->second];
        for (std::size_t i = head->second; i != kEnd; i = nextOfName[i]) {
            if (!taken[i] && scanned[i] == row) {
                taken[i] = true;
                scanned[i] = Plist();
                return true;
            }
        }
        return false;
    };
    std::vector<Plist> bucket;
    bucket.reserve(scanned.size());
    // Values move from the package's entries into the rows, and each entry is
    // let go once used: the package is not held beside all of its rows.
    Plist::ArrayItems noFiles;
    Plist* files = package.get(kPackageFilesKey);
    Plist::ArrayItems& items = files && files->arrayItems() ? *files->arrayItems() : noFiles;
    for (Plist& item : items) {
        if (!item.isDict()) continue;
        Plist entryValue = std::exchange(item, Plist());
        Plist* entry = &entryValue;
        const auto relative = File::stringValue(*entry, kFileNameKey);
        if (!relative) continue;
        // Entries outside the media root (the database entry, hostile names) are
        // dropped; a database is generated anew by the next build.
        const auto absolute = HVSafePath::join(root, HVAppSettings::expandTilde(*relative));
        // A file the scan has just listed is there; only the others are looked for.
        std::error_code ec;
        if (!absolute || (!firstOfName.contains(*absolute) && !fs::exists(*absolute, ec))) {
            HVLog(
                "HVEditSharingPackageWindowController: updateSelectedSharingPackage: Not adding {} because it doesn't "
                "exist",
                *relative);
            continue;
        }
        std::size_t keys = 3;
        for (const char* key :
             {kFileTitleKey, kFileHashKey, kFileReleaseDateKey, kFileSizeKey, kFileModificationDateKey}) {
            keys += entry->get(key) != nullptr;
        }
        Plist row = makeRow(*absolute, *relative, false, keys);
        if (!takeScanned(row)) {
            HVLog("HVEditSharingPackageWindowController: updateSelectedSharingPackage: newFile: {}", *absolute);
        }
        if (File::flagValue(*entry, kFileShouldiOSSyncKey)) row.set(kFileShouldiOSSyncKey, true);
        // The size goes with the date and digest: the builder's cache needs both to agree.
        for (const char* key : {kFileTitleKey, kFileHashKey, kFileReleaseDateKey, kFileSizeKey}) {
            if (Plist* value = entry->get(key)) row.set(key, std::move(*value));
        }
        if (Plist* modified = entry->get(kFileModificationDateKey))
            row.set(kFileModificationDateKey, std::move(*modified));
        bucket.push_back(std::move(row));
    }
    // Files on disk the package does not list yet come after its own, marked.
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        if (taken[i]) continue;
        Plist& row = scanned[i];
        row.set(kFileShouldiOSSyncKey, true);
        if (hiddenByLabel(rowFileName(row))) continue;
        HVLog("adding {} to new bucket", rowFileName(row));
        bucket.push_back(std::move(row));
    }
    firstOfName = {};
    scannedNames = {};
    {
        std::lock_guard lock(mutex_);
        replaceRowsLocked(std::move(bucket));
    }
    notifyRowsChanged();

    const auto smartCopy = File::stringValue(package, kPackageSmartCopyKey);
    const auto& labels = smartCopyLabels();
    if (smartCopy && std::find(labels.begin(), labels.end(), *smartCopy) != labels.end()) {
        smartCopyLabel_ = *smartCopy;
        if (listener_) listener_->smartCopyChanged(smartCopyLabel_);
        iOSSmartCopyControlClicked(smartCopyLabel_);
    }
    if (const Plist* value = package.get(kPackageShouldAddiOSDatabaseKey)) {
        shouldAddiOSDatabase_ = value->boolValue();
    } else {
        shouldAddiOSDatabase_ = File::flagValue(currentSharingPackage_, kPackageShouldAddiOSDatabaseKey);
    }
    targetSyncPackagePath_ = File::stringValue(currentSharingPackage_, kPackageListPathKey).value_or("");
    title_ = File::stringValue(currentSharingPackage_, kPackageListTitleKey).value_or("");
    setButtonTitle(idleButtonTitle());
    setStatus("");
}

void HVSharingPackageEditor::iOSSmartCopyControlClicked(const std::string& label) {
    HVLog("iOSSmartCopyControlClicked: {}", label);
    smartCopyLabel_ = label;
    if (label == kSmartCopyManual) return;
    {
        std::lock_guard lock(mutex_);
        for (Plist& row : listOfFiles_) {
            const auto release = File::dateValue(row, kFileReleaseDateKey);
            const bool mark = HVDesktopUtil::shouldSyncTitle(
                File::stringValue(row, kFileTitleKey).value_or(""),
                release ? std::optional(Plist::clockTime(*release)) : std::nullopt, label);
            row.set(kFileShouldiOSSyncKey, mark);
        }
    }
    notifyRowsChanged();
}

void HVSharingPackageEditor::setRowChecked(std::size_t index, bool shouldSync) {
    std::lock_guard lock(mutex_);
    if (index < listOfFiles_.size()) listOfFiles_[index].set(kFileShouldiOSSyncKey, shouldSync);
}

void HVSharingPackageEditor::checkRows(const std::vector<std::size_t>& indexes, bool shouldSync) {
    for (std::size_t i : indexes) setRowChecked(i, shouldSync);
    notifyRowsChanged();
}

void HVSharingPackageEditor::checkAll(bool shouldSync) {
    {
        std::lock_guard lock(mutex_);
        for (Plist& row : listOfFiles_) row.set(kFileShouldiOSSyncKey, shouldSync);
    }
    notifyRowsChanged();
}

std::string HVSharingPackageEditor::fileToRevealForRow(std::size_t index) const {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (index >= listOfFiles_.size()) return {};
        path = rowFileName(listOfFiles_[index]);
    }
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    return fs::path(path).parent_path().string();
}

bool HVSharingPackageEditor::startOrStop() {
    const std::string title = buttonTitle();
    if ((title == "Create" || title == "Update") && rowCount() > 0 && !running_) {
        waitForBuild();
        shouldStop_ = false;
        running_ = true;
        setButtonTitle("Stop");
        buildThread_ = std::thread([this] { buildSyncPackage(); });
        return true;
    }
    requestStop();
    return false;
}

void HVSharingPackageEditor::requestStop() {
    shouldStop_ = true;
    if (databaseStep_) databaseStep_->stop();
}

void HVSharingPackageEditor::waitForBuild() {
    if (buildThread_.joinable() && buildThread_.get_id() != std::this_thread::get_id()) buildThread_.join();
}

// The rows a build works from: each one's file, its mark and the row it came from.
struct HVSharingPackageEditor::BuildRows {
    std::vector<HVPackageEntryRequest> requests;
    std::vector<bool> marked;
    std::vector<std::size_t> rowOfRequest;
};

// What writing the package while its entries were built came to.
struct HVSharingPackageEditor::PackageWrite {
    bool started = false;  // the file was opened and the entries asked for
    bool built = false;    // every entry was built and the build was not stopped
    bool textRefused = false;
    bool written = false;
    std::vector<bool> unreadable;
    HVError error;
};

bool HVSharingPackageEditor::buildSyncPackage() {
    HVLog("buildSyncPackage:");
    running_ = true;
    BuildRows rows = snapshotRows();
    if (listener_) listener_->progressChanged(0, static_cast<double>(rows.requests.size()));
    dropRowsWithUncleanNames(rows);
    PackageWrite result = writePackageWhileBuilding(rows);
    // A package that cannot even be started on disk is a failed write, not a stop.
    if (result.started && !result.built) {
        reportBuildStopped();
        return false;
    }
    const std::size_t unreadableCount = recordUnreadableFiles(rows, result.unreadable);
    if (result.textRefused) {
        result.written = false;
        result.error = Plist::unwritableTextError();
    }
    if (!result.written) {
        reportWriteFailed(result.error);
        return false;
    }
    resetProgressIndicator();
    completedStatus_ = completedStatusText(unreadableCount);
    setStatus(completedStatus_);
    startDatabaseOrClose();
    announceNewPackage();
    return true;
}

// The rows as they are now: each one's file and mark. What the builder may
// reuse of a row is copied only while its file is built (a large list would
// otherwise be held twice).
HVSharingPackageEditor::BuildRows HVSharingPackageEditor::snapshotRows() const {
    BuildRows rows;
    std::lock_guard lock(mutex_);
    rows.requests.reserve(listOfFiles_.size());
    rows.marked.reserve(listOfFiles_.size());
    rows.rowOfRequest.reserve(listOfFiles_.size());
    for (std::size_t row = 0; row < listOfFiles_.size(); ++row) {
        rows.requests.push_back(
            {rowFileName(listOfFiles_[row]), std::nullopt, File::integerValue(listOfFiles_[row], kFileSizeKey)});
        rows.marked.push_back(File::flagValue(listOfFiles_[row], kFileShouldiOSSyncKey));
        rows.rowOfRequest.push_back(row);
    }
    return rows;
}

// Rows whose file name is not clean text never become entries (they may come
// from an older package or a folder scanned before the name appeared).
void HVSharingPackageEditor::dropRowsWithUncleanNames(BuildRows& rows) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.requests.size(); ++i) {
        if (!acceptName(HVDesktopUtil::trimAbsolutePath(rows.requests[i].path))) continue;
        if (kept != i) {
            rows.requests[kept] = std::move(rows.requests[i]);
            rows.marked[kept] = rows.marked[i];
            rows.rowOfRequest[kept] = rows.rowOfRequest[i];
        }
        ++kept;
    }
    rows.requests.resize(kept);
    rows.marked.resize(kept);
    rows.rowOfRequest.resize(kept);
}

// Rows replaced meanwhile (a reload) give no cache: the row must still name the file.
std::optional<Plist> HVSharingPackageEditor::cachedEntryFor(const BuildRows& rows, std::size_t index) const {
    std::lock_guard lock(mutex_);
    const std::size_t row = rows.rowOfRequest[index];
    if (row >= listOfFiles_.size() || rowFileName(listOfFiles_[row]) != rows.requests[index].path) return std::nullopt;
    return cacheOfRow(listOfFiles_[row]);
}

// The package goes to disk while it is built, each entry as soon as those
// before it are done, so that the finished entries are never all held at
// once. The atomic write replaces the old file in one step, and only when the
// build was not stopped.
HVSharingPackageEditor::PackageWrite HVSharingPackageEditor::writePackageWhileBuilding(const BuildRows& rows) {
    const std::vector<HVPackageEntryRequest>& requests = rows.requests;
    const std::size_t total = requests.size();
    FileUnderWayStatus underWay(requests, [this](const std::string& text) { setStatus(text); });
    const auto cacheFor = [&](std::size_t index) { return cachedEntryFor(rows, index); };
    const auto activity = [&](std::size_t index, std::uint64_t read, std::uint64_t size) {
        underWay.progressed(index, read, size);
    };
    const auto progress = [&](std::size_t finished, std::size_t count, std::size_t index, const Plist& entry) {
        underWay.finished(index);
        reportEntryAdded(requests[index].path, finished, count, entry);
    };

    const PackageLayout layout =
        packageLayout(File::makePackage(title_, smartCopyLabel_, shouldAddiOSDatabase_, targetRootSmartDir_, {}));
    PackageWrite result;
    result.textRefused = !layout.writable;
    result.unreadable.assign(total, false);
    const auto writeEntries = [&](const FileWriteSink& sink) {
        result.started = true;
        InOrderEntries entries(sink, layout.head(total), total);
        const auto take = [&](std::size_t index, Plist&& entry) {
            if (rows.marked[index]) entry.set(kFileShouldiOSSyncKey, true);
            result.unreadable[index] = entryFromUnreadableFile(requests[index].path, entry);
            File::normalizeEntryInPlace(entry);
            if (!entry.hasOnlyWritableText()) result.textRefused = true;
            if (result.textRefused) return;
            entries.add(index, entry);
        };
        result.built = HVPackageEntryBuilder::buildEntriesHandingOver(requests, take, cacheFor, workers_, progress,
                                                                      &shouldStop_, activity) &&
                       !shouldStop_;
        if (!result.built || result.textRefused) return false;
        return entries.finish(layout.tail(total));
    };
    result.written = writeFileAtomicallyInPieces(targetSyncPackagePath_, writeEntries, &result.error);
    // The entries were made on the workers' threads, whose heaps keep the freed
    // memory for themselves: hand it back now rather than hold it while the
    // window stays open.
    ::malloc_trim(0);
    return result;
}

void HVSharingPackageEditor::reportEntryAdded(const std::string& fileName, std::size_t finished, std::size_t count,
                                              const Plist& entry) {
    // The description is built only for a log that goes somewhere.
    if (logIsWanted()) HVLog("buildSyncPackage: adding newDict: {}", describeEntry(entry));
    if (listener_) {
        listener_->fileAdded(fileName, finished, count);
        listener_->progressChanged(static_cast<double>(finished), static_cast<double>(count));
    }
    HVLog("buildSyncPackage: added fileName: {}", fileName);
}

void HVSharingPackageEditor::backToIdle() {
    setButtonTitle(idleButtonTitle());
    running_ = false;
}

void HVSharingPackageEditor::reportBuildStopped() {
    HVLog("buildSyncPackage: stopped, nothing written");
    resetProgressIndicator();
    backToIdle();
    if (listener_) listener_->buildStopped();
}

// Logs and keeps the files that could not be read; returns how many there were.
std::size_t HVSharingPackageEditor::recordUnreadableFiles(const BuildRows& rows, const std::vector<bool>& unreadable) {
    std::vector<std::string> unreadablePaths;
    for (std::size_t i = 0; i < unreadable.size(); ++i) {
        if (!unreadable[i]) continue;
        HVLog("buildSyncPackage: could not read {}", rows.requests[i].path);
        unreadablePaths.push_back(rows.requests[i].path);
    }
    const std::size_t count = unreadablePaths.size();
    std::lock_guard lock(mutex_);
    unreadable_ = std::move(unreadablePaths);
    return count;
}

void HVSharingPackageEditor::reportWriteFailed(const HVError& error) {
    HVLog("HVEditSharingPackageWindowController: buildSyncPackage: write {} failed: {}", targetSyncPackagePath_,
          error.description);
    resetProgressIndicator();
    setStatus("Could not write the package: " + error.description);
    backToIdle();
}

std::string HVSharingPackageEditor::completedStatusText(std::size_t unreadableCount) const {
    std::string text = "Completed package.";
    if (unreadableCount > 0) {
        text += fmt::format(" {} file{} could not be read.", unreadableCount, unreadableCount == 1 ? "" : "s");
    }
    const std::vector<std::string> skipped = skippedNames();
    if (skipped.size() == 1) {
        text += " Skipped 1 file whose name is not valid text: " + skipped.front();
    } else if (skipped.size() > 1) {
        text += fmt::format(" Skipped {} files whose names are not valid text, the first: {}", skipped.size(),
                            skipped.front());
    }
    return text;
}

void HVSharingPackageEditor::startDatabaseOrClose() {
    if (shouldAddiOSDatabase_) {
        if (listener_) listener_->progressChanged(0, 100);
        setStatus("Working on iOS.");
        generateiOSDatabase();
    } else {
        backToIdle();
        if (listener_) listener_->closeRequested();
    }
}

void HVSharingPackageEditor::announceNewPackage() {
    if (delegate_) delegate_->updateSharingPackages();
    NotificationCenter::defaultCenter().post(kNewSharingPackageNotification, targetSyncPackagePath_);
}

void HVSharingPackageEditor::generateiOSDatabase() {
    if (!databaseStep_) {
        HVLog("generateiOSDatabase: no database generator here; package written without a database");
        setStatus(completedStatus_ + " No iOS database was added.");
        doneWithAction();
        return;
    }
    databaseStep_->generate(title_, targetSyncPackagePath_, listener_, [this] { doneWithAction(); });
}

void HVSharingPackageEditor::doneWithAction() {
    HVLog("doneWithAction:");
    setButtonTitle(idleButtonTitle());
    running_ = false;
    if (listener_) listener_->closeRequested();
}

void HVSharingPackageEditor::cancelAction() {
    requestStop();
    waitForBuild();
    if (!update_ && !targetSyncPackagePath_.empty()) {
        std::error_code ec;
        fs::remove(targetSyncPackagePath_, ec);
        if (ec) {
            HVLog("HVSyncPackageCreatorWindowController: cancelAction: delete {} failed: {}", targetSyncPackagePath_,
                  ec.message());
        }
    }
    if (delegate_) delegate_->cancelUpdatePackage();
    if (listener_) listener_->closeRequested();
}

}  // namespace hv
