#pragma once
// What the delegate needs of parts that plug into it: the sharing service and
// the object context saved at quit.
#include "core/HVError.h"

#include <string>

class QWidget;

/// The sharing service as the main window drives it.
class HVSharingControl {
public:
    virtual ~HVSharingControl() = default;
    virtual QWidget* view() = 0;
    virtual void loadSharingIndex() = 0;
    virtual void startSharing() = 0;
    virtual void stopSharing() = 0;
    /// The name the service is announced under now; empty while it is not.
    virtual std::string publishedName() const = 0;
};

/// The service announcer, stopped when the delegate goes away.
class HVAnnouncerControl {
public:
    virtual ~HVAnnouncerControl() = default;
    virtual void stop() = 0;
};

/// The object context as the quit sequence sees it.
class HVSaveableContext {
public:
    virtual ~HVSaveableContext() = default;
    virtual bool commitEditing() = 0;
    virtual bool hasChanges() = 0;
    virtual bool save(hv::HVError* error) = 0;
};
