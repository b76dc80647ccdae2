// halvena-tool package: look inside sharing package files.
//   package show FILE           the package as JSON, with each entry's local path or why its name is refused
//   package check FILE [--hash] for every entry, whether the local file needs updating and why
//   package build FOLDER [--smart LABEL] [--database]
//                               creates or updates the package of a top-level media folder
#include "ToolCommands.h"
#include "core/HVAppSettings.h"
#include "core/HVText.h"
#include "database/HVPackageDatabaseGeneratorStep.h"
#include "packages/HVFileComparator.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSafePath.h"
#include "packages/HVSharingPackageEditor.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace hvtool {
namespace {
using hv::HVSharingPackageFile;
using hv::Plist;

// Printed on standard error for usage errors by runPackage and build. The exit codes it states are
// the ones show, check and build return.
constexpr const char* kUsage =
    "usage: halvena-tool package show FILE\n"
    "       halvena-tool package check FILE [--hash]\n"
    "       halvena-tool package build FOLDER [--smart LABEL] [--database]\n"
    "check exits 0 when every local file is current, 1 when some need updating or are refused,\n"
    "1 also when the package cannot be read, 2 on a usage error.\n"
    "build makes or updates the package of FOLDER (a folder directly inside the media folder, by\n"
    "name or path) as the package editor does; LABEL is a smart-copy choice (\"Manual\", \"All\",\n"
    "\"Last 3 Months\", \"Last 9 Months\", \"Last Year\", \"Last 2 Years\"); --database adds the iOS\n"
    "database. It exits 0 when the package was written, 1 when it was not.\n";

// Two spaces per level, so depth 3 gives six spaces.
std::string indentation(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

std::string toJSON(const Plist& value, int depth);

// Writes the members in the order the Plist yields them, one per line at depth + 1. extra must
// already be a formatted member ("key": value) and is appended last. That lets show add localPath
// or refused to a file entry without copying it. The first flag chooses "\n" or ",\n", so no comma
// trails the last member.
std::string dictToJSON(const Plist::DictEntries& entries, int depth, const std::string& extra = {}) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, child] : entries) {
        out += (first ? "\n" : ",\n") + indentation(depth + 1) + jsonString(key) + ": " + toJSON(child, depth + 1);
        first = false;
    }
    if (!extra.empty()) {
        out += (first ? "\n" : ",\n") + indentation(depth + 1) + extra;
        first = false;
    }
    // A dict with no members and no extra prints as "{}". Otherwise the brace closes on its own
    // line at the dict's own depth.
    return out + (first ? "}" : "\n" + indentation(depth) + "}");
}

// depth is the nesting level of the value itself. Children are indented one level deeper, and
// closing brackets line up with depth.
std::string toJSON(const Plist& value, int depth) {
    switch (value.type()) {
        case Plist::Type::Dict:
            return dictToJSON(*value.dictEntries(), depth);
        case Plist::Type::Array: {
            std::string out = "[";
            bool first = true;
            for (const auto& child : *value.arrayItems()) {
                out += (first ? "\n" : ",\n") + indentation(depth + 1) + toJSON(child, depth + 1);
                first = false;
            }
            return out + (first ? "]" : "\n" + indentation(depth) + "]");
        }
        case Plist::Type::String:
            return jsonString(*value.stringPtr());
        case Plist::Type::Integer:
            return std::to_string(value.integerValue());
        case Plist::Type::Real:
            // NaN and the infinities have no JSON form, so they are written as null.
            return std::isfinite(value.realValue()) ? fmt::format("{}", value.realValue()) : "null";
        case Plist::Type::Boolean:
            return value.boolValue() ? "true" : "false";
        case Plist::Type::Date:
            // JSON has no date type, so dates are written as the text Plist::dateText gives.
            return jsonString(Plist::dateText(*value.dateValue()));
        case Plist::Type::Data: {
            std::string hex;
            // Each byte becomes two lowercase hex digits, so the value is one string twice as long
            // as the data.
            for (const auto byte : value.dataPtr()->bytes) hex += fmt::format("{:02x}", byte);
            return jsonString(hex);
        }
        // A value with no type, like any unhandled case, falls out of the switch and becomes null.
        case Plist::Type::None:
            break;
    }
    return "null";
}

// The entry's local path as a JSON member, or why its name is refused.
std::string localPathMember(const Plist& entry) {
    // On failure the member is "refused" with the error's description; a usable name gets
    // "localPath".
    hv::HVError error;
    if (auto path = HVSharingPackageFile::localPathForEntry(entry, &error)) {
        return "\"localPath\": " + jsonString(*path);
    }
    return "\"refused\": " + jsonString(error.description);
}

// A failed read is recognised by a non-empty error description, not by the returned value. The
// message goes to standard error with the path and the reason escaped.
bool readPackage(const std::string& path, Plist& package) {
    hv::HVError error;
    package = HVSharingPackageFile::read(path, &error);
    if (!error.description.empty()) {
        std::fprintf(stderr, "halvena-tool: cannot read package %s: %s\n", hv::HVText::escaped(path).c_str(),
                     hv::HVText::escaped(error.description).c_str());
        return false;
    }
    return true;
}

// The output starts with the package's path, followed by every top-level key of the package in
// order. Only the file list gets extra members. Returns 1 when the package cannot be read.
int show(const std::string& path) {
    Plist package;
    if (!readPackage(path, package)) return 1;
    std::string out = "{\n  \"path\": " + jsonString(path);
    for (const auto& [key, value] : *package.dictEntries()) {
        out += ",\n  " + jsonString(key) + ": ";
        // Other keys, and a files key whose value is not an array, are printed as they are.
        if (key != hv::kPackageFilesKey || !value.arrayItems()) {
            out += toJSON(value, 1);
            continue;
        }
        out += "[";
        bool first = true;
        for (const auto& item : *value.arrayItems()) {
            out += (first ? "\n" : ",\n") + indentation(2);
            // A dict entry gains a localPath or refused member as its last member; a non-dict item
            // is printed unchanged.
            out += item.isDict() ? dictToJSON(*item.dictEntries(), 2, localPathMember(item)) : toJSON(item, 2);
            first = false;
        }
        // An empty list prints as "[]"; otherwise the bracket closes at the two-space indent of a
        // top-level member.
        out += first ? "]" : "\n  ]";
    }
    std::printf("%s\n}\n", out.c_str());
    return 0;
}

// outdated counts entries whose local file needs updating plus entries whose name is refused. Any
// non-zero count makes the exit code 1.
int check(const std::string& path, bool hashCheck) {
    Plist package;
    if (!readPackage(path, package)) return 1;
    std::size_t outdated = 0;
    std::string rows;
    for (const Plist* entry : HVSharingPackageFile::fileEntries(package)) {
        const auto name = HVSharingPackageFile::stringValue(*entry, hv::kFileNameKey);
        std::string row = "    {\"fileName\": " + (name ? jsonString(*name) : std::string("null"));
        hv::HVError error;
        if (const auto local = HVSharingPackageFile::localPathForEntry(*entry, &error)) {
            // Both comparator calls take the same path, entry and hashCheck. The verdict and its
            // reason are therefore reported for the same kind of comparison.
            const bool needs = hv::HVFileComparator::doesFileNeedUpdating(*local, *entry, hashCheck);
            const auto reason = hv::HVFileComparator::reasonForFailure(*local, *entry, hashCheck);
            // The bool adds 1 when the file needs updating and 0 when it does not.
            outdated += needs;
            row += ", \"localPath\": " + jsonString(*local) + ", \"needsUpdating\": " + (needs ? "true" : "false") +
                   ", \"reason\": " + (reason ? jsonString(*reason) : std::string("null"));
        } else {
            // A refused name has no local file to compare, so it counts as needing updating.
            ++outdated;
            row += ", \"refused\": " + jsonString(error.description);
        }
        // Rows are joined with ",\n", and the first row starts on a new line.
        rows += (rows.empty() ? "\n" : ",\n") + row + "}";
    }
    // With no entries the files array prints as "[]". Otherwise it closes on its own line,
    // indented two spaces.
    std::printf("{\n  \"path\": %s,\n  \"hashCheck\": %s,\n  \"needsUpdating\": %zu,\n  \"files\": [%s%s]\n}\n",
                jsonString(path).c_str(), hashCheck ? "true" : "false", outdated, rows.c_str(),
                rows.empty() ? "" : "\n  ");
    return outdated == 0 ? 0 : 1;
}
// Prints the editor's progress: one line per finished file, then the final status.
class BuildPrinter : public hv::HVSharingPackageEditorListener {
public:
    // Only the latest text is kept; build prints it once buildSyncPackage has returned.
    void statusChanged(const std::string& text) override { status_ = text; }
    // The flush makes each finished file show at once, even when standard output is a pipe.
    void fileAdded(const std::string& fileName, std::size_t finished, std::size_t total) override {
        std::printf("[%zu/%zu] %s\n", finished, total, hv::HVText::escaped(fileName).c_str());
        std::fflush(stdout);
    }

    const std::string& lastStatus() const { return status_; }

private:
    // Empty until the editor reports a status.
    std::string status_;
};

// args[0] is "build", so parsing starts at 1. Any of these is a usage error with exit 2: a second
// folder, an unknown "--" option, or a trailing "--smart" with no label. The trailing "--smart"
// fails the value check and then the "--" check.
int build(const Args& args) {
    std::string folder;
    std::string smart;
    bool database = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--database") {
            database = true;
        } else if (args[i] == "--smart" && i + 1 < args.size()) {
            smart = args[++i];
        } else if (folder.empty() && !args[i].starts_with("--")) {
            folder = args[i];
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    const auto& labels = hv::HVSharingPackageEditor::smartCopyLabels();
    // The label must equal one of the editor's smart-copy labels exactly. For example, "last year"
    // is refused when the label is "Last Year".
    if (folder.empty() || (!smart.empty() && std::find(labels.begin(), labels.end(), smart) == labels.end())) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    namespace fs = std::filesystem;
    // The media root is normalised lexically so it can be compared with the parent of the given
    // path. lexically_normal keeps a trailing slash, which the comparison below allows for.
    const fs::path mediaRoot = fs::path(hv::HVAppSettings::mediaRootDirectory()).lexically_normal();
    std::string name = folder;
    // Text with a slash is taken as a path; text without one is a bare folder name inside the
    // media root.
    if (folder.find('/') != std::string::npos) {
        const fs::path given = fs::absolute(folder).lexically_normal();
        // For "/m/Photos/" the normalised path keeps its trailing slash, so it has no filename.
        // Its parent_path is "/m/Photos", and the parent of that, "/m", is the folder that holds
        // it.
        const fs::path parent = given.has_filename() ? given.parent_path() : given.parent_path().parent_path();
        // The second test accepts a media root stored with a trailing slash. For example, the
        // parent "/m" plus "/" equals the root "/m/".
        if (parent != mediaRoot && parent.string() + "/" != mediaRoot.string()) {
            std::fprintf(stderr, "halvena-tool: %s is not a folder directly inside the media folder %s\n",
                         hv::HVText::escaped(folder).c_str(), hv::HVText::escaped(mediaRoot.string()).c_str());
            return 2;
        }
        name = given.has_filename() ? given.filename().string() : given.parent_path().filename().string();
    }
    hv::HVError error;
    // Both calls write to the same error, so the message shows whichever description was set. When
    // both succeed but the folder is missing, the description is empty and "not a folder" is
    // printed.
    const auto folderPath = hv::HVSafePath::join(mediaRoot.string(), name, &error);
    const auto packagePath = hv::HVSharingPackageManager::safeFileNameForSyncPackage(name, &error);
    std::error_code ec;
    if (!folderPath || !packagePath || name.find('/') != std::string::npos || !fs::is_directory(*folderPath, ec)) {
        std::fprintf(stderr, "halvena-tool: no media folder %s: %s\n", hv::HVText::escaped(name).c_str(),
                     error.description.empty() ? "not a folder" : hv::HVText::escaped(error.description).c_str());
        return 1;
    }
    // Decided before the editor runs. An existing package puts the editor in update mode and makes
    // the final line say "updated". A failed check (ec) counts as no package.
    const bool update = fs::exists(*packagePath, ec);
    hv::HVAppSettings::checkDiskStructure();  // the packages and databases folders
    // The editor is given a package list entry built from the folder name alone: title, package
    // path and target smart folder.
    hv::Plist entry = hv::Plist::dict();
    entry.set(hv::kPackageListTitleKey, name);
    entry.set(hv::kPackageListPathKey, *packagePath);
    entry.set(hv::kPackageTargetRootSmartDirKey, name);
    hv::HVSharingPackageEditor editor(entry, update);
    BuildPrinter printer;
    // The listener is attached before loading, so every report the editor makes from then on
    // reaches the printer.
    editor.setListener(&printer);
    editor.loadCurrentSharingPackage();
    // The label is applied after loading, as a click on the smart-copy control would be in an open
    // editor.
    if (!smart.empty()) editor.iOSSmartCopyControlClicked(smart);
    editor.setShouldAddiOSDatabaseToPackage(database);
    // The database generator step is added only with --database.
    if (database) editor.setDatabaseStep(std::make_shared<hv::HVPackageDatabaseGeneratorStep>());
    // A folder with no rows gives exit 1, and nothing is written.
    if (editor.rowCount() == 0) {
        std::fprintf(stderr, "halvena-tool: %s holds no files to package\n", hv::HVText::escaped(*folderPath).c_str());
        return 1;
    }
    // The last status is printed whether or not the package was written; only a write gives the
    // "created" or "updated" line and exit 0.
    const bool written = editor.buildSyncPackage();
    // The database step reports its own texts; the last one is the outcome.
    std::printf("%s\n", hv::HVText::escaped(printer.lastStatus()).c_str());
    if (!written) return 1;
    std::printf("%s %s\n", update ? "updated" : "created", hv::HVText::escaped(*packagePath).c_str());
    return 0;
}
}  // namespace

// build parses its own arguments. show needs exactly FILE. check needs FILE and optionally the
// exact word "--hash", so "check FILE --other" is a usage error with exit 2.
int runPackage(const Args& args) {
    if (!args.empty() && args[0] == "build") return build(args);
    if (args.size() == 2 && args[0] == "show") return show(args[1]);
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "check" && (args.size() == 2 || args[2] == "--hash")) {
        return check(args[1], args.size() == 3);
    }
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace hvtool
