#pragma once
// The application's delegate: start-up order, the main window and its
// navigation list, switching content pages, menu actions and the quit sequence.
#include "HVAppInterfaces.h"
#include "core/HVDesktopUtil.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "store/HVDatabaseStores.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <any>
#include <functional>
#include <memory>

class HVMainWindow;
class HVPreferencesWindowController;
class HVSyncPackageCreatorViewController;
class HViOSDatabaseViewController;
class HVWelcomeViewController;
class KDSourceListDataFactory;
class QLabel;
class QWidget;
class SourceListView;

class HVPackagesFolderWatcher;

class HalvenaAppDelegate : public QObject, public hv::HVDatabaseHost {
    Q_OBJECT
public:
    /// The delegate of the running application (the most recently created one).
    static HalvenaAppDelegate* sharedAppDelegate();
    /// Runs once before the first delegate exists: the upgrade step, then the default settings.
    static void initialize(hv::HVUserPrompt* prompt, const std::string& oldLocation = hv::kOldRootLocation);

    explicit HalvenaAppDelegate(QObject* parent = nullptr);
    ~HalvenaAppDelegate() override;

    void awakeFromNib();
    void applicationDidFinishLaunching();

    // Folders (the settings are read on every call).
    static std::string applicationSupportDirectory();
    static std::string databasesDirectory();
    static std::string packagesDirectory();
    void checkDiskStructure();
    void copySelfTestFile();
    /// First start: installs the demo database and the demo video.
    void bootstrapApp();

    // The iOS databases the application shows (opened on first use).
    hv::Plist::ArrayItems databasesToLoad() const { return hv::HVDatabaseStores::databasesToLoad(); }
    std::shared_ptr<const hv::ManagedObjectModel> managedObjectModel() { return databaseStores_.managedObjectModel(); }
    std::shared_ptr<hv::PersistentStoreCoordinator> persistentStoreCoordinator() {
        return databaseStores_.persistentStoreCoordinator();
    }
    std::shared_ptr<hv::ManagedObjectContext> managedObjectContext() { return databaseStores_.managedObjectContext(); }
    hv::HVDatabaseStores& databaseStores() { return databaseStores_; }
    void unloadAllDatabases() override;
    void saveAction();
    std::shared_ptr<hv::PersistentStoreCoordinator> applicationCoordinator() override;

    // Navigation.
    void loadSourceList();
    void reloadSourceListFromCoreData() override;
    void showView(const QString& identifier, const std::any& parent);

    // Menu actions.
    void showPreferencesWindow();
    void checkFeedBackReporter();
    void sendFeedback();
    void openReleaseNotes();
    void openWiKi();
    void openSupportSite();
    void fullScreen();
    /// Edit › Copy: the focused field's or list's selection.
    void copy();
    /// Help › About Halvena: the version and the licences.
    void showAbout();
    static QString aboutText();
    /// Shows the main window in front (a second start of the application asks for it).
    void bringMainWindowToFront();

    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    enum class TerminateReply { TerminateNow, TerminateCancel };
    TerminateReply applicationShouldTerminate();
    /// Runs the quit sequence and quits when it allows.
    void requestQuit();
    /// Ends the event loop once the quit sequence allowed it (tests replace it).
    std::function<void()> quitApplication;

    /// The sharing indicator of the main window.
    void setSharingStatus(const QString& imageName, const QString& label);
    QString sharingStatusImageName() const { return sharingStatusImageName_; }

    // Outlets and owned objects.
    HVMainWindow* window = nullptr;
    SourceListView* sourceList = nullptr;
    QWidget* currentView = nullptr;
    KDSourceListDataFactory* sourceListDataFactory = nullptr;
    QLabel* sharingStatusImageView = nullptr;
    QLabel* sharingStatusLabel = nullptr;
    HVWelcomeViewController* welcomeViewController = nullptr;
    HVPreferencesWindowController* preferencesWindowController = nullptr;
    // Pages that plug in as they are built; until then their entries show an empty area.
    QWidget* networkSyncViewController = nullptr;
    QWidget* fromHardDriveSyncViewController = nullptr;
    QWidget* toHardDriveSharingViewController = nullptr;
    HVSyncPackageCreatorViewController* syncPackageCreatorViewController = nullptr;
    QWidget* databaseGeneratorViewController = nullptr;
    HViOSDatabaseViewController* databaseViewController = nullptr;
    std::shared_ptr<HVSharingControl> bonjourSharingViewController;
    std::shared_ptr<HVAnnouncerControl> bonjourManager;
    /// Replaces the object context the quit sequence saves (tests); by default it is the
    /// context of the open stores, when they are open.
    std::shared_ptr<HVSaveableContext> quitContext;
    /// Full screen of the database viewer (none until the viewer exists).
    std::function<void()> toggleFullScreen;

    /// Where web pages and mail drafts are opened (the desktop's handler unless a test replaced it).
    std::function<void(const QUrl&)> openURL;

    static QString releaseNotesURL();
    static constexpr const char* kWikiURL = "https://halvena.org/";
    /// The indicator when "shouldStartSharing" is off, with where to turn it on.
    static constexpr const char* kSharingDisabledText =
        "Sharing disabled by user preference. To share from the start, turn on “Start sharing when Halvena "
        "opens” in Preferences.";
    static constexpr const char* kSupportURL = "https://halvena.org/support/";

signals:
    /// A content page was created (tests count creations).
    void pageCreated(const QString& identifier);

public:
    HVPackagesFolderWatcher* packagesFolderWatcher = nullptr;

private:
    std::shared_ptr<HVSaveableContext> contextForQuit();
    hv::HVDatabaseStores databaseStores_;
    void buildMenus();
    void sourceListSelectionDidChange();
    /// The quit sequence allowed quitting; closing windows on the way out asks nothing again.
    void terminationApproved();
    QString sharingStatusImageName_;
    bool quitApproved_ = false;
};
