// Package files arrive from peers and drives: reading one, walking its entries
// and checking their names must never crash, hang or read out of bounds.
#include "packages/HVPackageConstants.h"
#include "packages/HVSafePath.h"
#include "packages/HVSharingPackageFile.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using hv::HVSharingPackageFile;
    const hv::Plist package =
        HVSharingPackageFile::fromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)HVSharingPackageFile::stringValue(package, hv::kPackageNameKey);
    (void)HVSharingPackageFile::flagValue(package, hv::kPackageShouldAddiOSDatabaseKey);
    for (const hv::Plist* entry : HVSharingPackageFile::fileEntries(package)) {
        if (const auto name = HVSharingPackageFile::stringValue(*entry, hv::kFileNameKey)) {
            hv::HVError error;
            (void)hv::HVSafePath::join("/nonexistent-root", *name, &error);
        }
        (void)HVSharingPackageFile::integerValue(*entry, hv::kFileSizeKey);
        (void)HVSharingPackageFile::dateValue(*entry, hv::kFileModificationDateKey);
        (void)HVSharingPackageFile::isDatabaseEntry(*entry);
    }
    // Whatever was read can be written back and read again.
    const std::string xml = HVSharingPackageFile::normalizedPackage(package).toXML();
    (void)HVSharingPackageFile::fromBytes(xml);
    return 0;
}
