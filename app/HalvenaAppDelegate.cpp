/*
 * The application's central object. Construction sets the process-wide pointer, prepares the
 * database stores (filling a first-run library), creates the sharing service and the iOS database
 * page; awakeFromNib then builds the main window, menus and navigation list and places those two
 * pages in the content area, and other pages are made the first time showView asks for them.
 * Quitting runs through applicationShouldTerminate, and quitApproved_ lets the window's close and
 * the Quit menu agree, so the question is asked once. Status from the sharing thread reaches the
 * labels through setSharingStatus, which moves work to the main thread.
 */
#include "HalvenaAppDelegate.h"

#include "HVPackagesFolderWatcher.h"

#include "CrashReporter.h"
#include "HVAlerts.h"
#include "HVHardDriveSyncViewController.h"
#include "HVImages.h"
#include "HVMainWindow.h"
#include "HVNetworkSyncViewController.h"
#include "HVPreferencesWindowController.h"
#include "HVWelcomeViewController.h"
#include "HViOSDatabaseGeneratorViewController.h"
#include "KDSourceListDataFactory.h"
#include "SourceListView.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/HVResources.h"
#include "core/HVUtil.h"
#include "core/MainQueue.h"
#include "core/UserDefaults.h"
#include "pages/HVBonjourSharingViewController.h"
#include "pages/HVSyncPackageCreatorViewController.h"
#include "pages/HViOSDatabaseAssistant.h"
#include "pages/HViOSDatabaseViewController.h"
#include "pages/HViOSDatabaseWindowController.h"
#include "store/HVMediaModule.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include <algorithm>

#include <filesystem>
#include <thread>

namespace {
// The last delegate constructed; the destructor clears it only while it still points at that
// delegate.
HalvenaAppDelegate* gShared = nullptr;
}

HalvenaAppDelegate* HalvenaAppDelegate::sharedAppDelegate() { return gShared; }

// Runs the upgrade check for an earlier data location before the user defaults are set up.
void HalvenaAppDelegate::initialize(hv::HVUserPrompt* prompt, const std::string& oldLocation) {
    hv::HVDesktopUtil::checkUpgradeToVersion1point1(prompt, oldLocation);
    hv::HVAppSettings::initializeUserDefaults();
}

HalvenaAppDelegate::HalvenaAppDelegate(QObject* parent) : QObject(parent) {
    gShared = this;
    // openURL and quitApplication are members that can be replaced, so opening links and quitting
    // go through them.
    openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // Qt closes every window on the way out; the main window's close then finds the quit approved.
    quitApplication = [] { QCoreApplication::quit(); };
    hv::HVLog("HalvenaAppDelegate: init: Starting");
    // Store errors are shown as a modal critical alert with no parent window.
    databaseStores_.setErrorPresenter([](const hv::HVError& error, const std::string& reason) {
        HVAlerts::runModal(nullptr, {QString::fromStdString(error.description),
                                     QString::fromStdString(reason),
                                     {QObject::tr("OK")},
                                     QMessageBox::Critical});
    });
    // No list of databases to load means a first run: the demo database and demo video are copied
    // in.
    if (!std::filesystem::exists(hv::HVDatabaseStores::databasesToLoadPath())) bootstrapApp();
    checkDiskStructure();
    // The sharing service exists from the start: it keeps the index and may start at launch.
    auto sharing = std::make_shared<HVBonjourSharingViewController>(this);
    sharing->setIndicatorHandler([this](const QString& image, const QString& text) { setSharingStatus(image, text); });
    sharing->loadSharingIndex();
    bonjourSharingViewController = sharing;
    // Made without a parent, with this delegate as its database host; awakeFromNib puts it in the
    // content area.
    databaseGeneratorViewController = new HViOSDatabaseGeneratorViewController(this);
    copySelfTestFile();
}

HalvenaAppDelegate::~HalvenaAppDelegate() {
    // Stops the service announcement, when one was made, before the pages and window go.
    if (bonjourManager) bonjourManager->stop();
    // The sharing controller owns its page; take it out of the window before the window goes.
    if (bonjourSharingViewController && bonjourSharingViewController->view()) {
        bonjourSharingViewController->view()->setParent(nullptr);
    }
    // The preferences window has no parent, so it is deleted here.
    delete preferencesWindowController;
    // The database page belongs to the window once it was shown there.
    if (databaseGeneratorViewController && !databaseGeneratorViewController->parent())
        delete databaseGeneratorViewController;
    // Deleting the window also deletes every page still parented inside it.
    delete window;
    if (gShared == this) gShared = nullptr;
}

std::string HalvenaAppDelegate::applicationSupportDirectory() {
    return hv::HVAppSettings::applicationSupportDirectory();
}
std::string HalvenaAppDelegate::databasesDirectory() { return hv::HVAppSettings::databasesDirectory(); }
std::string HalvenaAppDelegate::packagesDirectory() { return hv::HVAppSettings::packagesDirectory(); }
void HalvenaAppDelegate::bootstrapApp() {
    hv::HVLog("bootstrapApp:");
    const std::string databases = databasesDirectory();
    // A missing resource gives an empty source path to copyFile.
    hv::HVUtil::copyFile(hv::HVResources::pathForResource("Halvena Demo", hv::kiOSDatabaseExtension).value_or(""),
                         databases + "/Halvena Demo." + hv::kiOSDatabaseExtension);
    hv::HViOSDatabaseGeneratorUtil::addNewDatabase(std::string("Halvena Demo.") + hv::kiOSDatabaseExtension);
    hv::HVUtil::copyFile(hv::HVResources::pathForResource("ATV Times", "m4v").value_or(""),
                         hv::HVAppSettings::mediaRootDirectory() + "/Halvena Demo/ATV Times.m4v");
}

void HalvenaAppDelegate::unloadAllDatabases() { databaseStores_.unloadAllDatabases(); }

void HalvenaAppDelegate::saveAction() { databaseStores_.saveAction(); }

std::shared_ptr<hv::PersistentStoreCoordinator> HalvenaAppDelegate::applicationCoordinator() {
    // Null until the stores are loaded.
    return databaseStores_.isLoaded() ? databaseStores_.persistentStoreCoordinator() : nullptr;
}

void HalvenaAppDelegate::checkDiskStructure() { hv::HVAppSettings::checkDiskStructure(); }
void HalvenaAppDelegate::copySelfTestFile() { hv::HVAppSettings::copySelfTestFile(); }

void HalvenaAppDelegate::awakeFromNib() {
    hv::HVLog("HalvenaAppDelegate: awakeFromNib: Starting");
    window = new HVMainWindow;
    sourceList = window->sourceList();
    currentView = window->currentView();
    sharingStatusImageView = window->sharingStatusImageView();
    sharingStatusLabel = window->sharingStatusLabel();
    connect(window, &HVMainWindow::closeRequested, this, [this](bool* accept) {
        // A close after the quit was approved, for instance by the Quit menu, passes without
        // asking again.
        if (quitApproved_) {
            *accept = true;
            return;
        }
        *accept = applicationShouldTerminate() == TerminateReply::TerminateNow;
        if (*accept) {
            // Approval is recorded before quitting, so the closes Qt makes on the way out find it
            // set.
            terminationApproved();
            // Queued, so the quit runs after this close handler has returned.
            QMetaObject::invokeMethod(
                this, [this] { quitApplication(); }, Qt::QueuedConnection);
        }
    });
    buildMenus();
    loadSourceList();
    // Packages written by another program are shared and listed like our own.
    packagesFolderWatcher = new HVPackagesFolderWatcher(this);

    if (bonjourSharingViewController) {
        if (QWidget* view = bonjourSharingViewController->view()) {
            view->hide();
            // The sharing page is placed hidden in the content area; showView shows it when
            // chosen.
            view->setParent(currentView);
        }
    }
    if (databaseGeneratorViewController) {
        databaseGeneratorViewController->setParent(currentView);
        // The database page is visible from the start until showView hides it for another page.
        databaseGeneratorViewController->show();
    }
    if (hv::UserDefaults::standard().boolForKey(hv::kShouldStartSharingKey)) {
        if (bonjourSharingViewController) {
            auto sharing = bonjourSharingViewController;
            // Sharing starts on a detached thread holding its own reference, so the service
            // outlives the thread's work even if the delegate's pointer changes.
            std::thread([sharing] { sharing->startSharing(); }).detach();
        }
    } else {
        // With sharing off at start, the status shows the grey dot and the disabled text.
        setSharingStatus("GreyDot", kSharingDisabledText);
    }
}

void HalvenaAppDelegate::applicationDidFinishLaunching() {
    hv::HVLog("applicationDidFinishLaunching: Starting");
    // These environment variables are only logged; nothing else reads them here.
    if (qEnvironmentVariableIsSet("NSZombieEnabled"))
        hv::HVLog("applicationDidFinishLaunching: NSZombieEnabled enabled");
    if (qEnvironmentVariableIsSet("NSAutoreleaseFreedObjectCheckEnabled")) {
        hv::HVLog("applicationDidFinishLaunching: NSAutoreleaseFreedObjectCheckEnabled enabled");
    }
    checkFeedBackReporter();
}

void HalvenaAppDelegate::buildMenus() {
    // The menus of a Linux desktop application: File, Edit, View, Help.
    QMenuBar* bar = window->menuBar();
    QMenu* file = bar->addMenu(tr("&File"));
    QAction* save = file->addAction(tr("&Save"), this, &HalvenaAppDelegate::saveAction);
    save->setShortcut(QKeySequence::Save);
    file->addSeparator();
    QAction* quit = file->addAction(tr("&Quit"), this, &HalvenaAppDelegate::requestQuit);
    // Ctrl+Q is set explicitly rather than taken from a standard key.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);

    QMenu* edit = bar->addMenu(tr("&Edit"));
    QAction* copyAction = edit->addAction(tr("&Copy"), this, &HalvenaAppDelegate::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    // Fields and lists with their own copy keep Ctrl+C; the menu entry reaches them too.
    copyAction->setShortcutContext(Qt::WidgetShortcut);
    QAction* copyMarkers = edit->addAction(tr("Copy Markers"), this, [this] {
        if (databaseViewController) databaseViewController->assistant->copyMarkers();
    });
    QAction* copyTimed = edit->addAction(tr("Copy Markers With Time Codes"), this, [this] {
        if (databaseViewController) databaseViewController->assistant->copyMarkersWithTimeCodes();
    });
    // The marker copies are enabled only while the database viewer is visible, checked each time
    // the menu opens.
    connect(edit, &QMenu::aboutToShow, this, [this, copyMarkers, copyTimed] {
        const bool viewer = databaseViewController && databaseViewController->isVisible();
        copyMarkers->setEnabled(viewer);
        copyTimed->setEnabled(viewer);
    });
    edit->addSeparator();
    QAction* prefs = edit->addAction(tr("Pr&eferences…"), this, &HalvenaAppDelegate::showPreferencesWindow);
    prefs->setShortcut(QKeySequence::Preferences);
    prefs->setMenuRole(QAction::PreferencesRole);

    QMenu* view = bar->addMenu(tr("&View"));
    QAction* full = view->addAction(tr("&Full Screen"), this, &HalvenaAppDelegate::fullScreen);
    full->setShortcut(QKeySequence(Qt::Key_F11));

    QMenu* help = bar->addMenu(tr("&Help"));
    help->addAction(tr("Release Notes"), this, &HalvenaAppDelegate::openReleaseNotes);
    help->addAction(tr("Halvena Web Site"), this, &HalvenaAppDelegate::openWiKi);
    help->addAction(tr("Support"), this, &HalvenaAppDelegate::openSupportSite);
    help->addSeparator();
    help->addAction(tr("Send Feedback…"), this, &HalvenaAppDelegate::sendFeedback);
    help->addSeparator();
    QAction* about = help->addAction(tr("&About Halvena"), this, &HalvenaAppDelegate::showAbout);
    about->setMenuRole(QAction::AboutRole);
}

void HalvenaAppDelegate::copy() {
    QWidget* focus = QApplication::focusWidget();
    // A focused text field copies its own selection.
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        line->copy();
        return;
    }
    // The markers table copies through its assistant rather than as plain rows.
    if (databaseViewController && focus == static_cast<QWidget*>(databaseViewController->markersTableView)) {
        databaseViewController->assistant->copyMarkers();
        return;
    }
    // A list: its selected rows, one line each, cells separated by tabs.
    auto* view = qobject_cast<QAbstractItemView*>(focus);
    // Without a focused list, or one with no model or selection model, nothing is copied.
    if (!view || !view->model() || !view->selectionModel()) return;
    QModelIndexList cells = view->selectionModel()->selectedIndexes();
    if (cells.isEmpty()) return;
    // selectedIndexes comes in no set order, so cells are sorted by row, then column.
    std::sort(cells.begin(), cells.end(), [](const QModelIndex& a, const QModelIndex& b) {
        return a.row() != b.row() ? a.row() < b.row() : a.column() < b.column();
    });
    QString text;
    int row = cells.first().row();
    QStringList line;
    for (const QModelIndex& cell : cells) {
        if (cell.row() != row) {
            // For example cells (0,0)=a, (0,1)=b and (1,0)=c give "a\tb\nc\n", with a newline
            // after the last row too.
            text += line.join('\t') + '\n';
            line.clear();
            row = cell.row();
        }
        line << cell.data().toString();
    }
    text += line.join('\t') + '\n';
    QGuiApplication::clipboard()->setText(text);
}

QString HalvenaAppDelegate::aboutText() {
    // The first argument is the web site address and the second the Qt version running.
    return tr("Prepares, shares and synchronises a library of teaching media for Halvena on iOS.\n%1\n\n"
              "Built with Qt %2 (GNU LGPL 3), libplist, Avahi and libsecret (GNU LGPL 2.1), GStreamer at run "
              "time (GNU LGPL 2.1), Boost (Boost Software License 1.0), ICU (Unicode licence), SQLite (public "
              "domain), OpenSSL (Apache License 2.0), libcurl (curl licence), zlib (zlib licence), {fmt} (MIT) and "
              "stb_image (MIT or public domain).")
        .arg(QString::fromLatin1(kWikiURL), QString::fromLatin1(qVersion()));
}

void HalvenaAppDelegate::showAbout() {
    const HVAlertRequest about{tr("Halvena %1").arg(QCoreApplication::applicationVersion()),
                               aboutText(),
                               {tr("Close"), tr("About Qt")},
                               QMessageBox::Information};
    // Button index 1 is About Qt; Close and any other answer just end the dialog.
    if (HVAlerts::runModal(window, about) == 1) QApplication::aboutQt();
}

void HalvenaAppDelegate::loadSourceList() {
    hv::HVLog("loadSourceList:");
    // The factory and its handlers are set up once; later calls only reload its data.
    if (!sourceListDataFactory) {
        sourceListDataFactory = new KDSourceListDataFactory(this);
        sourceListDataFactory->setModuleSource([this] {
            std::vector<KDSourceListDataFactory::ModuleEntry> entries;
            auto context = managedObjectContext();
            // Before the stores are loaded the module list is empty.
            if (!context) return entries;
            for (const auto& object : context->fetchObjectsForEntityName(hv::HVMediaModule::kEntityName)) {
                const auto module = hv::HVMediaModule::cast(object);
                // A module without a title is listed with an empty one; without a sort index it
                // sorts as 0.
                entries.push_back({QString::fromStdString(module.title().value_or("")),
                                   static_cast<long>(module.sortIndex().value_or(0)), module});
            }
            return entries;
        });
        sourceListDataFactory->setOpenInNewWindowHandler([](const SourceListItem& item) {
            // The pointer form of any_cast gives null when the item does not hold a module, and
            // such items open nothing.
            const auto* module = std::any_cast<hv::HVMediaModule>(&item.rootObject);
            if (!module) return;
            // The window lives on by itself and goes when closed.
            auto* viewer = new HViOSDatabaseWindowController;
            viewer->setAttribute(Qt::WA_DeleteOnClose);
            viewer->loadModuleByName(*module);
            viewer->show();
            viewer->raise();
            viewer->activateWindow();
        });
        sourceList->setFactory(sourceListDataFactory);
        sourceListDataFactory->setSourceList(sourceList);
        connect(sourceList, &SourceListView::selectionDidChange, this,
                &HalvenaAppDelegate::sourceListSelectionDidChange);
    }
    sourceListDataFactory->loadData();
}

void HalvenaAppDelegate::sourceListSelectionDidChange() {
    const int row = sourceList->selectedRow();
    const SourceListItem* item = row >= 0 ? sourceList->itemAtRow(row) : nullptr;
    // With nothing selected the identifier is empty, so showView hides every page and shows none.
    showView(item ? item->identifier : QString(), item ? item->rootObject : std::any());
}

void HalvenaAppDelegate::reloadSourceListFromCoreData() {
    hv::HVLog("reloadSourceListFromCoreData:");
    hv::HVLog("reloadSourceListFromCoreData: Is Main Thread? {}", hv::yesNo(hv::MainQueue::isMainThread()));
    // Runs on the main thread and waits for it, so other threads may call this.
    hv::MainQueue::sync([this] {
        if (!sourceListDataFactory) return;
        // Rows move when modules come and go: find the same item again by what it stands for.
        const int row = sourceList->selectedRow();
        const SourceListItem* item = row >= 0 ? sourceList->itemAtRow(row) : nullptr;
        // The identity is taken before the reload, because the reload replaces the items;
        // afterwards item is only tested for null.
        const SourceListItem::Identity selected = item ? item->identity() : SourceListItem::Identity{};
        sourceListDataFactory->unloadDataFromCoreData();
        sourceListDataFactory->loadDataFromCoreData();
        if (item) {
            const int again = sourceList->rowOfIdentity(selected);
            // Gone: nothing is selected rather than some other page.
            if (again >= 0) {
                sourceList->selectRow(again);
            } else {
                sourceList->selectRow(-1);
                showView(QString(), {});
            }
        }
    });
}

void HalvenaAppDelegate::showView(const QString& identifier, const std::any& parent) {
    hv::HVLog("showView: Showing view: {}", identifier.toStdString());
    const QRect target(QPoint(0, 0), currentView->size());
    hv::HVLog("showView: self.currentView frame: {{{{0, 0}}, {{{}, {}}}}}", target.width(), target.height());

    // Every page is hidden first, so at most one shows afterwards.
    QWidget* pages[] = {bonjourSharingViewController ? bonjourSharingViewController->view() : nullptr,
                        networkSyncViewController,
                        fromHardDriveSyncViewController,
                        toHardDriveSharingViewController,
                        syncPackageCreatorViewController,
                        databaseGeneratorViewController,
                        databaseViewController,
                        welcomeViewController};
    for (QWidget* page : pages) {
        if (page) page->hide();
    }
    const auto present = [&](QWidget* page) {
        if (!page) return;
        if (page->parentWidget() != currentView) page->setParent(currentView);
        // The content area places its pages itself, so it takes on their least
        // size: the window then never becomes too small for a page's controls.
        const QSize least = currentView->minimumSize().expandedTo(page->minimumSizeHint());
        if (least != currentView->minimumSize()) currentView->setMinimumSize(least);
        // The page covers the whole content area, or at least the least size if the area is
        // smaller.
        page->setGeometry(QRect(QPoint(0, 0), currentView->size().expandedTo(least)));
        page->show();
    };
    if (identifier == "getttingStartedView") {
        if (!welcomeViewController) {
            welcomeViewController = new HVWelcomeViewController(currentView);
            // pageCreated is emitted once per page, when it is first made.
            emit pageCreated(identifier);
        }
        present(welcomeViewController);
    } else if (identifier == "sharing") {
        if (bonjourSharingViewController) {
            present(bonjourSharingViewController->view());
            // The sharing index is reloaded each time the page is shown.
            bonjourSharingViewController->loadSharingIndex();
        }
    } else if (identifier == "updateFromNetwork") {
        if (!networkSyncViewController) {
            auto* page = new HVNetworkSyncViewController(currentView);
            // A database that arrives shows in the navigation list at once.
            page->engine().setDatabaseHost(this);
            // Our own announcement shows up among the nearby servers; it is named, not offered.
            std::weak_ptr<HVSharingControl> sharing = bonjourSharingViewController;
            // The weak_ptr keeps the page from holding the service alive; once the service is gone
            // the name is empty.
            page->engine().ownServiceName = [sharing] {
                const auto control = sharing.lock();
                return control ? control->publishedName() : std::string();
            };
            networkSyncViewController = page;
            emit pageCreated(identifier);
        }
        present(networkSyncViewController);
    } else if (identifier == "updateFromUSB" || identifier == "toHardDrive") {
        const bool toDrive = identifier == "toHardDrive";
        // A reference to the member pointer, so the new page is stored in the one the identifier
        // names.
        QWidget*& page = toDrive ? toHardDriveSharingViewController : fromHardDriveSyncViewController;
        if (!page) {
            auto* hardDrive = new HVHardDriveSyncViewController(this, currentView);
            hardDrive->setTargetAction(toDrive ? "toHardDrive" : "fromHardDrive");
            hardDrive->setupDirection();
            page = hardDrive;
            emit pageCreated(identifier);
        }
        present(page);
    } else if (identifier == "sharingPackages") {
        if (!syncPackageCreatorViewController) {
            syncPackageCreatorViewController = new HVSyncPackageCreatorViewController(currentView);
            emit pageCreated(identifier);
        }
        present(syncPackageCreatorViewController);
    } else if (identifier == "iOSDatabases") {
        // Made in the constructor; present does nothing if it is null.
        present(databaseGeneratorViewController);
    } else if (identifier.startsWith("MediaModule")) {
        if (!databaseViewController) {
            databaseViewController = new HViOSDatabaseViewController(currentView);
            // Full screen works only once the viewer exists; before that the View menu entry does
            // nothing.
            toggleFullScreen = [this] { databaseViewController->toggleFullScreen(); };
            emit pageCreated(identifier);
        }
        if (const auto* module = std::any_cast<hv::HVMediaModule>(&parent)) {
            // Only a module parent changes the filter; any other parent leaves the previous one in
            // place.
            databaseViewController->foundationPredicate = hv::Predicate::withFormat("module == %@", *module);
        }
        // The viewer reloads every time it is shown, even for the same module.
        databaseViewController->loadData();
        present(databaseViewController);
    }
}

void HalvenaAppDelegate::showPreferencesWindow() {
    try {
        // Made once and kept; an exception while making or showing it is logged and the window is
        // not shown.
        if (!preferencesWindowController) preferencesWindowController = new HVPreferencesWindowController;
        preferencesWindowController->showCentredOn(window);
    } catch (const std::exception& e) {
        hv::HVLog("exception: {}", e.what());
    }
}

void HalvenaAppDelegate::checkFeedBackReporter() {
    hv::HVLog("checkFeedBackReporter: Starting");
    // Passes the main window so a crash report from the last run can be presented over it.
    CrashReporter::sharedReporter().reportIfCrash(window);
}

void HalvenaAppDelegate::sendFeedback() { openURL(QUrl(CrashReporter::sharedReporter().feedbackURL())); }

QString HalvenaAppDelegate::releaseNotesURL() {
    return QStringLiteral("https://halvena.org/releases/%1/").arg(QCoreApplication::applicationVersion());
}

void HalvenaAppDelegate::openReleaseNotes() { openURL(QUrl(releaseNotesURL())); }
void HalvenaAppDelegate::openWiKi() { openURL(QUrl(QString::fromLatin1(kWikiURL))); }
void HalvenaAppDelegate::openSupportSite() { openURL(QUrl(QString::fromLatin1(kSupportURL))); }

void HalvenaAppDelegate::fullScreen() {
    if (toggleFullScreen) toggleFullScreen();
}

void HalvenaAppDelegate::bringMainWindowToFront() {
    if (!window) return;
    // Only the minimized flag is cleared, so a maximized or full-screen state is kept.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

// Returns false when it has shown the window itself, true when a window is already visible.
bool HalvenaAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) {
        window->show();
        window->raise();
        window->activateWindow();
        return false;
    }
    return true;
}

HalvenaAppDelegate::TerminateReply HalvenaAppDelegate::applicationShouldTerminate() {
    hv::HVLog("applicationShouldTerminate:");
    // Sharing stops at the start of every quit request, before the stores are asked, and stays
    // stopped even when the quit is then cancelled.
    if (bonjourSharingViewController) bonjourSharingViewController->stopSharing();
    const auto managedObjectContext = contextForQuit();
    // With no stores loaded there is nothing to save, so the quit goes ahead.
    if (!managedObjectContext) return TerminateReply::TerminateNow;
    if (!managedObjectContext->commitEditing()) {
        hv::HVLog("applicationShouldTerminate: unable to commit editing to terminate");
        // An edit that cannot be committed cancels the quit without saving anything.
        return TerminateReply::TerminateCancel;
    }
    if (!managedObjectContext->hasChanges()) return TerminateReply::TerminateNow;
    hv::HVError error;
    // Only a context with changes is saved; a successful save lets the quit go ahead.
    if (managedObjectContext->save(&error)) return TerminateReply::TerminateNow;

    // Present the error; there is nothing to recover with, so the user then decides.
    HVAlerts::runModal(window, {tr("The changes could not be saved."),
                                QString::fromStdString(error.description),
                                {tr("OK")},
                                QMessageBox::Warning});
    const HVAlertRequest question{tr("Could not save changes while quitting.  Quit anyway?"),
                                  tr("Quitting now will lose any changes you have made since the last successful save"),
                                  {tr("Quit anyway"), tr("Cancel")},
                                  QMessageBox::Warning};
    // Index 0 is Quit anyway; Cancel and any other answer keep the program running.
    return HVAlerts::runModal(window, question) == 0 ? TerminateReply::TerminateNow : TerminateReply::TerminateCancel;
}

namespace {
// The quit sequence's view of the stores' context.
class StoreContextForQuit : public HVSaveableContext {
public:
    // Forwards the three calls the quit sequence needs to the stores' context.
    explicit StoreContextForQuit(std::shared_ptr<hv::ManagedObjectContext> context) : context_(std::move(context)) {}
    bool commitEditing() override { return context_->commitEditing(); }
    bool hasChanges() override { return context_->hasChanges(); }
    bool save(hv::HVError* error) override { return context_->save(error); }

private:
    std::shared_ptr<hv::ManagedObjectContext> context_;
};
}  // namespace

std::shared_ptr<HVSaveableContext> HalvenaAppDelegate::contextForQuit() {
    // A quitContext set from outside is used instead of the stores.
    if (quitContext) return quitContext;
    if (!databaseStores_.isLoaded()) return nullptr;
    // A new adapter is made each time, over the stores' current context.
    return std::make_shared<StoreContextForQuit>(databaseStores_.managedObjectContext());
}

void HalvenaAppDelegate::terminationApproved() {
    quitApproved_ = true;
    // endRun is called once per approved quit, because both callers check quitApproved_ first.
    CrashReporter::sharedReporter().endRun();
}

void HalvenaAppDelegate::requestQuit() {
    // A second Quit after approval is ignored; the quit already under way finishes it.
    if (quitApproved_) return;
    if (applicationShouldTerminate() != TerminateReply::TerminateNow) return;
    terminationApproved();
    quitApplication();
}

void HalvenaAppDelegate::setSharingStatus(const QString& imageName, const QString& label) {
    // The sharing service reports from its own thread; the labels belong to the main thread.
    auto apply = [this, imageName, label] {
        sharingStatusImageName_ = imageName;
        if (sharingStatusImageView) sharingStatusImageView->setPixmap(HVImages::pixmap(imageName, 16));
        if (sharingStatusLabel) sharingStatusLabel->setText(label);
    };
    // Before a main queue is installed the labels are set directly on the calling thread.
    if (hv::MainQueue::isMainThread() || !hv::MainQueue::isInstalled()) {
        apply();
    } else {
        hv::MainQueue::async(apply);
    }
}
