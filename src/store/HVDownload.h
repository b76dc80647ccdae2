/*
 * Typed handle on HVDownload objects: each accessor reads or writes one attribute by key through
 * the base class, so a missing attribute or a value of another kind reads as none. Handles come
 * from cast or insertNewObject, and the protected constructor keeps outside code behind cast's
 * entity check.
 */
#pragma once
// A download record of the companion application; part of the model only.
#include "store/ManagedObject.h"

#include <cstdint>
#include <optional>
#include <string>

namespace hv {

class ManagedObjectContext;

class HVDownload : public ManagedObject {
public:
    // Must match the entity name in the model built by HVMediaModel; cast and insertNewObject find
    // the entity by it.
    static constexpr const char* kEntityName = "HVDownload";

    // An empty handle, which cast returns for objects of other entities; reads then give none and
    // writes are refused.
    HVDownload() = default;
    static HVDownload cast(const ManagedObject& object);
    static HVDownload insertNewObject(ManagedObjectContext& context);

    std::optional<std::string> status() const { return stringForKey("status"); }
    void setStatus(std::optional<std::string> value) { setValueForKey("status", value); }
    // The model stores retryCount as a 32-bit integer; it is handled here as 64-bit and converted
    // by the base class on write.
    std::optional<std::int64_t> retryCount() const { return integerForKey("retryCount"); }
    void setRetryCount(std::optional<std::int64_t> value) { setValueForKey("retryCount", value); }
    std::optional<std::string> fileName() const { return stringForKey("fileName"); }
    void setFileName(std::optional<std::string> value) { setValueForKey("fileName", value); }
    std::optional<StoreValue::Date> dateStarted() const { return dateForKey("dateStarted"); }
    void setDateStarted(std::optional<StoreValue::Date> value) { setValueForKey("dateStarted", value); }
    std::optional<std::string> title() const { return stringForKey("title"); }
    void setTitle(std::optional<std::string> value) { setValueForKey("title", value); }
    std::optional<StoreValue::Date> dateAdded() const { return dateForKey("dateAdded"); }
    void setDateAdded(std::optional<StoreValue::Date> value) { setValueForKey("dateAdded", value); }
    std::optional<std::string> errorMessage() const { return stringForKey("errorMessage"); }
    void setErrorMessage(std::optional<std::string> value) { setValueForKey("errorMessage", value); }
    std::optional<std::int64_t> fileSize() const { return integerForKey("fileSize"); }
    void setFileSize(std::optional<std::int64_t> value) { setValueForKey("fileSize", value); }

protected:
    explicit HVDownload(ManagedObject object) : ManagedObject(std::move(object)) {}
};

}  // namespace hv
