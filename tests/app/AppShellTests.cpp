/*
 * Drives the application shell end to end through its widget tree and checks the result with
 * GoogleTest. The fixture starts a HalvenaAppDelegate in a temporary home, records every alert it
 * raises and every URL it asks to open, and answers alerts with a button index the test sets
 * beforehand. Tests then inspect the navigation model, the lazily made pages, the menus, the
 * preferences window, the quit sequence, per-run logs and the single-instance socket. FakeSharing
 * and FakeContext stand in for sharing and the saveable store, counting calls or steering outcomes
 * through plain flags. Most tests must call start() before they touch the delegate.
 */
#include "../sync/SharingPeer.h"
#include "CrashReporter.h"
#include "HVAlerts.h"
#include "HVMainWindow.h"
#include "HVNetworkSyncViewController.h"
#include "HVPreferencesWindowController.h"
#include "HVSingleInstance.h"
#include "HVWelcomeViewController.h"
#include "HalvenaAppDelegate.h"
#include "KDSourceListDataFactory.h"
#include "SourceListView.h"
#include "TestSupport.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/Plist.h"
#include "core/UserDefaults.h"
#include "ui_HVPreferences.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QSet>
#include <QSplitter>
#include <QTableWidget>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

using namespace hv;
namespace fs = std::filesystem;

namespace {

// Reads the display text of each top-level row of the source model, that is, the group headings in
// model order.
QStringList groupTitles(const SourceListView& list) {
    QStringList titles;
    auto* model = list.sourceModel();
    for (int g = 0; g < model->rowCount(); ++g) titles << model->index(g, 0).data().toString();
    return titles;
}

// Reads the display text of each child under the top-level row numbered group. Tests pass 0 for
// WELCOME, 1 for LIBRARY, 2 for TOOLS and 3 for SHARING.
QStringList childTitles(const SourceListView& list, int group) {
    QStringList titles;
    auto* model = list.sourceModel();
    const QModelIndex parent = model->index(group, 0);
    for (int c = 0; c < model->rowCount(parent); ++c) titles << model->index(c, 0, parent).data().toString();
    return titles;
}

// Scans the flat row list, where group rows and entries sit together, and returns the first row
// whose item has this identifier, or -1. Callers either assert the result is at least 0 or expect
// selectRow to report whether it worked.
int rowOf(const SourceListView& list, const QString& identifier) {
    for (int r = 0; r < list.rowCountFlat(); ++r) {
        if (list.itemAtRow(r)->identifier == identifier) return r;
    }
    return -1;
}

// Records how often the shell loads, starts and stops sharing. It hands out its own page widget as
// the view, so tests can see whether the shell put that page on show.
struct FakeSharing : HVSharingControl {
    QWidget page;
    int loads = 0, starts = 0, stops = 0;
    QWidget* view() override { return &page; }
    void loadSharingIndex() override { ++loads; }
    void startSharing() override { ++starts; }
    void stopSharing() override { ++stops; }
    std::string publishedName() const override { return {}; }
};

// Lets a test choose each step of the quit sequence: whether editing commits, whether there are
// changes, and whether saving succeeds.
struct FakeContext : HVSaveableContext {
    bool commits = true, changes = true, saves = false;
    bool commitEditing() override { return commits; }
    bool hasChanges() override { return changes; }
    bool save(HVError* error) override {
        // A failed save fills the caller's error with a fixed description. QuitSequence expects
        // that text as the informative text of its first alert.
        if (!saves && error) *error = HVError{"NSCocoaErrorDomain", 134030, "disk full"};
        return saves;
    }
};

// Holds the recorded alerts and URLs, plus the delegate, which stays alive across the body of a
// test.
class AppShellTest : public hvtest::TempHome {
protected:
    // The presenter captures this, pushes each request into alerts and returns answer as the
    // chosen button's index. A test must set answer before the call that raises the alert; in
    // QuitSequence, 1 picks "Cancel" out of {"Quit anyway", "Cancel"}.
    void SetUp() override {
        TempHome::SetUp();
        HVAlerts::setPresenter([this](QWidget*, const HVAlertRequest& request) {
            alerts.push_back(request);
            return answer;
        });
    }
    // The delegate is destroyed first, while the presenter still points at this fixture. Only then
    // is the presenter cleared, so no later test calls into a fixture that is gone.
    void TearDown() override {
        delegate.reset();
        HVAlerts::setPresenter({});
        TempHome::TearDown();
    }
    // Initialises the delegate's storage under OldRoot in the temporary home, builds the window
    // through awakeFromNib and shows it at 900 by 600. NavigationKeepsItsWidthWhenTheWindowGrows
    // measures growth from that size. The openURL hook keeps a log of URLs in place of opening
    // them.
    HalvenaAppDelegate& start() {
        HalvenaAppDelegate::initialize(nullptr, at("OldRoot"));
        delegate = std::make_unique<HalvenaAppDelegate>();
        delegate->openURL = [this](const QUrl& url) { opened.push_back(url); };
        delegate->awakeFromNib();
        delegate->window->resize(900, 600);
        delegate->window->show();
        return *delegate;
    }
    std::unique_ptr<HalvenaAppDelegate> delegate;
    std::vector<HVAlertRequest> alerts;
    std::vector<QUrl> opened;
    int answer = 0;
};

}  // namespace

// One start should leave the data folders, the self-test page, and the four groups with their
// entries in a fixed order.
TEST_F(AppShellTest, StartCreatesFoldersAndTheFourGroups) {
    auto& app = start();
    for (const char* rel : {"Halvena/Databases", "Halvena/Packages", "Halvena/Media", ".local/share/Halvena"}) {
        EXPECT_TRUE(fs::is_directory(at(rel))) << rel;
    }
    EXPECT_TRUE(fs::exists(at("Halvena/Packages/.selftest.html")));
    EXPECT_EQ(groupTitles(*app.sourceList), (QStringList{"WELCOME", "LIBRARY", "TOOLS", "SHARING"}));
    EXPECT_EQ(childTitles(*app.sourceList, 0), QStringList{"Gettting Started"});
    EXPECT_EQ(childTitles(*app.sourceList, 2), (QStringList{"iOS Sharing Packages", "iOS Databases"}));
    EXPECT_EQ(childTitles(*app.sourceList, 3),
              (QStringList{"Update From Network", "Update From USB", "Copy To USB", "Sharing"}));
    // Entries carry icons, groups none.
    auto* model = app.sourceList->sourceModel();
    // A group row carries no DecorationRole value at all, while the first entry under WELCOME
    // carries a non-null icon.
    EXPECT_FALSE(model->index(0, 0).data(Qt::DecorationRole).isValid());
    EXPECT_FALSE(model->index(0, 0, model->index(0, 0)).data(Qt::DecorationRole).value<QIcon>().isNull());
    // Sharing is off by default: the grey indicator.
    EXPECT_EQ(app.sharingStatusImageName(), "GreyDot");
    EXPECT_EQ(app.sharingStatusLabel->text(), HalvenaAppDelegate::kSharingDisabledText);
    EXPECT_TRUE(app.sharingStatusLabel->text().startsWith("Sharing disabled by user preference. "));
    EXPECT_FALSE(app.sharingStatusImageView->pixmap().isNull());
}

// On a first start the demo is installed into the library, and the databases list names the
// playlists database ahead of the demo.
TEST_F(AppShellTest, FirstStartInstallsTheDemo) {
    auto& app = start();
    EXPECT_EQ(childTitles(*app.sourceList, 1), QStringList{"Halvena Demo"});
    EXPECT_TRUE(fs::exists(at("Halvena/Media/Halvena Demo/ATV Times.m4v")));
    std::vector<std::string> listed;
    // Collects the databaseName of each entry in the order the delegate would load them.
    for (const auto& entry : app.databasesToLoad()) listed.push_back(entry.get("databaseName")->stringValue());
    EXPECT_EQ(listed, (std::vector<std::string>{"Playlists.halvena", "Halvena Demo.halvena"}));
    // The next start finds the list and installs nothing again.
    fs::remove(at("Halvena/Media/Halvena Demo/ATV Times.m4v"));
    // The old delegate is destroyed before start() builds the new one, so the two never exist at
    // once.
    delegate.reset();
    start();
    EXPECT_FALSE(fs::exists(at("Halvena/Media/Halvena Demo/ATV Times.m4v")));
    EXPECT_EQ(childTitles(*delegate->sourceList, 1), QStringList{"Halvena Demo"});
}

// A database fetched over the network shows in the navigation list at once, as
// one from a drive does: no Save Changes, no restart.
TEST_F(AppShellTest, ADatabaseFromTheNetworkShowsAtOnce) {
    // The peer relies on a built tool, so the test is skipped when no build directory is
    // configured.
    if (hvtest::toolPath().empty()) GTEST_SKIP() << "HALVENA_BUILD_DIR is not set";
    auto& app = start();
    ASSERT_EQ(childTitles(*app.sourceList, 1), QStringList{"Halvena Demo"});
    // The peer serves one package named "Copy", holding a byte-for-byte copy of the installed demo
    // database. Its index marks that package with true.
    hvtest::Peer peer(at("peer"));
    const std::string bytes = hvtest::readFile(at("Halvena/Databases/Halvena Demo.halvena"));
    ASSERT_FALSE(bytes.empty());
    peer.writePackage("Copy", {peer.addFile("Databases/Copy.halvena", bytes, "Copy")});
    peer.writeIndex({{"Copy", true}});
    peer.start();
    app.showView("updateFromNetwork", {});
    auto* page = qobject_cast<HVNetworkSyncViewController*>(app.networkSyncViewController);
    ASSERT_NE(page, nullptr);
    // Showing the page may begin a sync of its own. The test waits up to 60 s for it to end before
    // pointing the engine at the peer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->engine().isSyncing(); }, 60000));
    page->engine().chooseServer(peer.server());
    // A non-empty download list shows that the peer's index was read. An empty list after
    // startOrStop shows that every file was fetched.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->engine().listOfFilesToDownload().empty(); }, 60000));
    page->engine().startOrStop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->engine().listOfFilesToDownload().empty(); }, 60000));
    // The library grows from one entry to two with no save or restart. On failure the message
    // lists the titles that were present.
    EXPECT_TRUE(QTest::qWaitFor([&] { return childTitles(*app.sourceList, 1).size() == 2; }, 10000))
        << childTitles(*app.sourceList, 1).join(", ").toStdString();
}

// A package another program writes into the packages folder (or a user removes)
// reaches the served index without a restart or a save.
TEST_F(AppShellTest, PackagesWrittenByAnotherProgramAreShared) {
    // Only the running delegate matters here: it keeps the served index in step with the packages
    // folder.
    auto& app = start();
    (void)app;
    const std::string index = at("Halvena/Packages/PackageSharing.index");
    // Decides whether a package is listed by a text search for its name as a plist string element
    // in the index file.
    const auto listed = [&](const std::string& name) {
        return hvtest::readFile(index).find("<string>" + name + "</string>") != std::string::npos;
    };
    // A minimal package made by hand, holding just a name and an empty files array, is enough to
    // be listed.
    ASSERT_TRUE(Plist::dict({{"packageName", "Extra"}, {"files", Plist::array()}})
                    .writeFile(at("Halvena/Packages/Extra.sharingpackage")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed("Extra"); }, 10000)) << hvtest::readFile(index);
    fs::remove(at("Halvena/Packages/Extra.sharingpackage"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !listed("Extra"); }, 10000)) << hvtest::readFile(index);
}

// Shrunk as far as it goes, the window still holds each page's controls at their
// least size; Tab leaves a table instead of walking its cells.
TEST_F(AppShellTest, SmallWindowsClipNothingAndTabLeavesTables) {
    // Visits each page's row, shrinks the window to 400 by 300, and lets the layout settle before
    // it measures.
    auto& app = start();
    for (const char* id :
         {"updateFromNetwork", "sharing", "iOSDatabases", "sharingPackages", "updateFromUSB", "toHardDrive"}) {
        SCOPED_TRACE(id);
        const int row = rowOf(*app.sourceList, id);
        ASSERT_GE(row, 0);
        app.sourceList->selectRow(row);
        app.window->resize(400, 300);
        QApplication::processEvents();
        // Only the current view's direct children that are visible, meaning the page on show, are
        // held to their minimum size hint, along with every visible button inside them.
        for (auto* page : app.currentView->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!page->isVisible()) continue;
            EXPECT_GE(page->width(), page->minimumSizeHint().width());
            EXPECT_GE(page->height(), page->minimumSizeHint().height());
            for (auto* button : page->findChildren<QPushButton*>()) {
                if (button->isVisible()) {
                    EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
                }
            }
        }
        // Every table view in the whole window, not only those on the current page, must have Tab
        // key navigation turned off.
        for (auto* view : app.window->findChildren<QAbstractItemView*>()) {
            if (!view->inherits("QTableView")) continue;
            EXPECT_FALSE(view->tabKeyNavigation()) << view->objectName().toStdString();
        }
    }
    app.sourceList->selectRow(rowOf(*app.sourceList, "updateFromNetwork"));
    auto* table = app.networkSyncViewController->findChild<QTableWidget*>("mainTableView");
    ASSERT_NE(table, nullptr);
    // With a 2 by 4 grid the table has cells that Tab could move between, so focus leaving the
    // table shows that tab navigation is off.
    table->setRowCount(2);
    table->setColumnCount(4);
    // The window is activated so the focus change caused by the synthetic key press takes effect.
    app.window->activateWindow();
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), table);
}

TEST_F(AppShellTest, WithoutAdvancedSharingThereAreThreeGroups) {
    // The setting has to be stored before start(), because the groups are built during
    // awakeFromNib.
    UserDefaults::standard().setBool(kShowAdvancedSharingOptionsKey, false);
    auto& app = start();
    EXPECT_EQ(groupTitles(*app.sourceList), (QStringList{"WELCOME", "LIBRARY", "TOOLS"}));
}

TEST_F(AppShellTest, GroupRowsAreNeverSelected) {
    auto& app = start();
    SourceListView& list = *app.sourceList;
    // Selecting the WELCOME group row is refused; selectRow reports false.
    EXPECT_FALSE(list.selectRow(rowOf(list, "welcomeView")));
    // A click on a group row leaves the selection alone.
    ASSERT_TRUE(list.selectRow(rowOf(list, "sharingPackages")));
    // Top-level row 2 is the TOOLS heading, and the click lands at the centre of its rectangle.
    const QRect groupRect = list.visualRect(list.sourceModel()->index(2, 0));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, groupRect.center());
    EXPECT_EQ(list.itemAtRow(list.selectedRow())->identifier, "sharingPackages");
    // Arrow keys step over group rows.
    list.setFocus();
    list.selectRow(rowOf(list, "getttingStartedView"));
    // Down from "Gettting Started" skips the LIBRARY heading and lands on the demo. The next Down
    // skips TOOLS. Two Ups return, and a further Up stays put, because only a heading lies above.
    QTest::keyClick(&list, Qt::Key_Down);
    EXPECT_EQ(list.currentIndex().data().toString(), "Halvena Demo");
    QTest::keyClick(&list, Qt::Key_Down);
    EXPECT_EQ(list.currentIndex().data().toString(), "iOS Sharing Packages");
    QTest::keyClick(&list, Qt::Key_Up);
    QTest::keyClick(&list, Qt::Key_Up);
    EXPECT_EQ(list.currentIndex().data().toString(), "Gettting Started");
    QTest::keyClick(&list, Qt::Key_Up);
    EXPECT_EQ(list.currentIndex().data().toString(), "Gettting Started");
    // Groups stay expanded.
    EXPECT_TRUE(list.isExpanded(list.sourceModel()->index(3, 0)));
}

TEST_F(AppShellTest, PagesAreCreatedOnceAndKept) {
    auto& app = start();
    int created = 0;
    // Connected after start(), so the counter sees only pages made by this test's selections; it
    // expects one in all.
    QObject::connect(&app, &HalvenaAppDelegate::pageCreated, [&](const QString&) { ++created; });
    SourceListView& list = *app.sourceList;
    // The welcome page does not exist until its row is first selected.
    EXPECT_EQ(app.welcomeViewController, nullptr);
    list.selectRow(rowOf(list, "getttingStartedView"));
    HVWelcomeViewController* first = app.welcomeViewController;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    // The page fills the content area from its top-left corner.
    EXPECT_EQ(first->geometry(), QRect(QPoint(0, 0), app.currentView->size()));
    list.selectRow(rowOf(list, "iOSDatabases"));
    EXPECT_FALSE(first->isVisible());
    list.selectRow(rowOf(list, "getttingStartedView"));
    EXPECT_EQ(app.welcomeViewController, first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(created, 1);
    // The welcome page reports the media folder's state.
    EXPECT_EQ(first->mainPathStatusImageName(), "RunningDot");
    EXPECT_EQ(first->mediaPath().toStdString(), at("Halvena/Media"));
    // No selection hides every page.
    app.showView(QString(), {});
    EXPECT_FALSE(first->isVisible());
}

TEST_F(AppShellTest, SharingPageReloadsItsIndexWhenShown) {
    auto sharing = std::make_shared<FakeSharing>();
    // Builds the delegate by hand in place of start(), so the fake is installed and sharing is
    // enabled before awakeFromNib reads either.
    HalvenaAppDelegate::initialize(nullptr, at("OldRoot"));
    delegate = std::make_unique<HalvenaAppDelegate>();
    delegate->bonjourSharingViewController = sharing;
    UserDefaults::standard().setBool(kShouldStartSharingKey, true);
    delegate->awakeFromNib();
    delegate->window->show();
    EXPECT_FALSE(sharing->page.isVisible());
    delegate->sourceList->selectRow(rowOf(*delegate->sourceList, "sharing"));
    EXPECT_TRUE(sharing->page.isVisible());
    // Showing the page reloads its index once.
    EXPECT_EQ(sharing->loads, 1);
    // Sharing was started in the background at launch.
    for (int i = 0; i < 200 && sharing->starts == 0; ++i) QTest::qWait(5);
    EXPECT_EQ(sharing->starts, 1);
}

TEST_F(AppShellTest, NavigationKeepsItsWidthWhenTheWindowGrows) {
    auto& app = start();
    QApplication::processEvents();
    // Splitter pane 0 holds the navigation list. Its width is measured after the first layout at
    // 900 pixels wide.
    const int before = app.window->splitter()->sizes().at(0);
    app.window->resize(1400, 800);
    QApplication::processEvents();
    EXPECT_EQ(app.window->splitter()->sizes().at(0), before);
    // When the window grows to 1400, the content pane grows past 900 and the navigation width
    // stays the same.
    EXPECT_GT(app.window->splitter()->sizes().at(1), 900);
}

TEST_F(AppShellTest, ContextMenuOnlyForLibraryEntries) {
    auto& app = start();
    KDSourceListDataFactory& factory = *app.sourceListDataFactory;
    // The module source returns Bible with sort index 2 and Demo with 1. After the reload, Demo
    // comes first, with the identifier "MediaModuleDemo".
    factory.setModuleSource([] {
        return std::vector<KDSourceListDataFactory::ModuleEntry>{{"Bible", 2, {}}, {"Demo", 1, {}}};
    });
    std::vector<QString> openedTitles;
    factory.setOpenInNewWindowHandler([&](const SourceListItem& item) { openedTitles.push_back(item.title); });
    app.reloadSourceListFromCoreData();
    EXPECT_EQ(childTitles(*app.sourceList, 1), (QStringList{"Demo", "Bible"}));  // sorted by sortIndex
    SourceListItem* demo = factory.libraryItem->children.at(0).get();
    EXPECT_EQ(demo->identifier, "MediaModuleDemo");
    // The first child of top-level item 2, the TOOLS group, stands in for an entry outside the
    // library.
    SourceListItem* tools = factory.childOfItem(0, factory.sourceListItems.at(2).get());

    // Builds a press at (1, 1) with the given button and modifiers, which menuForEvent judges.
    const auto press = [](Qt::MouseButton button, Qt::KeyboardModifiers mods) {
        return QMouseEvent(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), button, button, mods);
    };
    // A right click on a library entry gives one action, and triggering it sends the item to the
    // open-in-new-window handler.
    auto menu = factory.menuForEvent(press(Qt::RightButton, {}), demo);
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().at(0)->text(), "Open Demo In New Window");
    menu->actions().at(0)->trigger();
    EXPECT_EQ(openedTitles, std::vector<QString>{"Demo"});
    // Ctrl with the left button also gives a menu, and a plain left press gives none.
    EXPECT_TRUE(factory.menuForEvent(press(Qt::LeftButton, Qt::ControlModifier), demo));
    EXPECT_FALSE(factory.menuForEvent(press(Qt::LeftButton, {}), demo));
    // Outside the library a right click still returns a menu, but one with no actions.
    auto other = factory.menuForEvent(press(Qt::RightButton, {}), tools);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->isEmpty());
}

TEST_F(AppShellTest, ReloadSelectsTheSameItemAgain) {
    auto& app = start();
    using Modules = std::vector<KDSourceListDataFactory::ModuleEntry>;
    Modules modules;
    // The source lambda captures modules by reference, so each reload reads whatever the loop last
    // put in it.
    app.sourceListDataFactory->setModuleSource([&] { return modules; });
    SourceListView& list = *app.sourceList;
    const auto selectedIdentifier = [&] {
        const int row = list.selectedRow();
        return row >= 0 ? list.itemAtRow(row)->identifier : QString();
    };
    // Each case names the modules before and after a reload, the identifier selected before it and
    // the identifier expected after it. An empty expectation means nothing is selected.
    struct Case {
        const char* name;
        Modules before, after;
        QString selected, expected;
    };
    const Case cases[] = {
        {"a module added above the page",
         {{"Demo", 2, {}}},
         {{"Books", 1, {}}, {"Demo", 2, {}}},
         "iOSDatabases",
         "iOSDatabases"},
        {"a module removed above the page",
         {{"Books", 1, {}}, {"Demo", 2, {}}},
         {{"Demo", 2, {}}},
         "sharing",
         "sharing"},
        {"a module added above the module",
         {{"Demo", 2, {}}},
         {{"Books", 1, {}}, {"Demo", 2, {}}},
         "MediaModuleDemo",
         "MediaModuleDemo"},
        {"the module itself removed", {{"Books", 1, {}}, {"Demo", 2, {}}}, {{"Books", 1, {}}}, "MediaModuleDemo", ""},
    };
    // The selection is made from the identifier's current row, so in each case the reload has to
    // find the item again by identifier, even though modules above it moved every row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modules = c.before;
        app.reloadSourceListFromCoreData();
        ASSERT_TRUE(list.selectRow(rowOf(list, c.selected)));
        modules = c.after;
        app.reloadSourceListFromCoreData();
        EXPECT_EQ(selectedIdentifier(), c.expected);
        // The page of the remembered item is the one on show (none when it is gone).
        EXPECT_EQ(app.databaseGeneratorViewController->isVisible(), c.expected == "iOSDatabases");
    }
}

TEST_F(AppShellTest, QuitSequence) {
    auto& app = start();
    auto sharing = std::make_shared<FakeSharing>();
    // Replacing the sharing controller after start() means the quit sequence stops this fake.
    app.bonjourSharingViewController = sharing;
    // No context: quit at once.
    EXPECT_EQ(app.applicationShouldTerminate(), HalvenaAppDelegate::TerminateReply::TerminateNow);
    EXPECT_EQ(sharing->stops, 1);

    auto context = std::make_shared<FakeContext>();
    app.quitContext = context;
    // The answer comes from the flags checked in order: commit failed gives cancel; no changes
    // gives quit now; a successful save gives quit now, with no alert.
    context->commits = false;
    EXPECT_EQ(app.applicationShouldTerminate(), HalvenaAppDelegate::TerminateReply::TerminateCancel);
    context->commits = true;
    context->changes = false;
    EXPECT_EQ(app.applicationShouldTerminate(), HalvenaAppDelegate::TerminateReply::TerminateNow);
    context->changes = true;
    context->saves = true;
    EXPECT_EQ(app.applicationShouldTerminate(), HalvenaAppDelegate::TerminateReply::TerminateNow);
    EXPECT_TRUE(alerts.empty());

    // Saving fails: the error, then the question; "Cancel" keeps running with sharing stopped.
    context->saves = false;
    // Index 1 picks "Cancel" in the second alert. Sharing is stopped regardless, so the count
    // rises by one.
    answer = 1;
    const int stopsBefore = sharing->stops;
    EXPECT_EQ(app.applicationShouldTerminate(), HalvenaAppDelegate::TerminateReply::TerminateCancel);
    EXPECT_EQ(sharing->stops, stopsBefore + 1);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].informativeText, "disk full");
    EXPECT_EQ(alerts[1].message, "Could not save changes while quitting.  Quit anyway?");
    EXPECT_EQ(alerts[1].informativeText,
              "Quitting now will lose any changes you have made since the last successful save");
    EXPECT_EQ(alerts[1].buttons, (QStringList{"Quit anyway", "Cancel"}));
    // Index 0 picks "Quit anyway", so the same failed save now ends in quitting.
    answer = 0;
    EXPECT_EQ(app.applicationShouldTerminate(), HalvenaAppDelegate::TerminateReply::TerminateNow);
}

TEST_F(AppShellTest, QuitRunsTheSequenceOnce) {
    auto& app = start();
    auto sharing = std::make_shared<FakeSharing>();
    app.bonjourSharingViewController = sharing;
    int quits = 0;
    // As the toolkit quits: it closes every window on the way out.
    app.quitApplication = [&] {
        ++quits;
        app.window->close();
    };
    // From the menu's Quit (Ctrl+Q).
    QAction* quit = nullptr;
    // Searches every menu for the action bound to Ctrl+Q and keeps the last match. The search
    // assumes each menu bar action has a submenu.
    for (QAction* menu : app.window->menuBar()->actions()) {
        for (QAction* action : menu->menu()->actions()) {
            if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Q)) quit = action;
        }
    }
    ASSERT_NE(quit, nullptr);
    quit->trigger();
    EXPECT_EQ(sharing->stops, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(app.window->isVisible());
}

TEST_F(AppShellTest, ClosingTheWindowRunsTheSequenceOnce) {
    auto& app = start();
    auto sharing = std::make_shared<FakeSharing>();
    app.bonjourSharingViewController = sharing;
    int quits = 0;
    app.quitApplication = [&] {
        ++quits;
        app.window->close();
    };
    app.window->close();
    // The count is polled rather than read at once, because closing the window may start the
    // sequence only later, through the event loop.
    QTRY_COMPARE(quits, 1);
    EXPECT_EQ(sharing->stops, 1);
}

TEST_F(AppShellTest, MenusFollowTheLinuxDesktop) {
    auto& app = start();
    QStringList menus;
    std::map<QString, QStringList> entries;
    std::map<QString, QKeySequence> keys;
    for (QAction* menu : app.window->menuBar()->actions()) {
        // The & mnemonic markers are removed so titles compare as plain text. Separators are
        // skipped, and shortcuts are keyed by entry text alone.
        const QString title = menu->text().remove('&');
        menus << title;
        for (QAction* action : menu->menu()->actions()) {
            if (action->isSeparator()) continue;
            const QString text = action->text().remove('&');
            entries[title] << text;
            keys[text] = action->shortcut();
        }
    }
    EXPECT_EQ(menus, (QStringList{"File", "Edit", "View", "Help"}));
    EXPECT_EQ(entries["File"].last(), "Quit");
    EXPECT_TRUE(entries["Edit"].contains("Copy"));
    EXPECT_EQ(entries["Edit"].last(), "Preferences…");
    EXPECT_EQ(entries["View"], QStringList{"Full Screen"});
    EXPECT_EQ(entries["Help"],
              (QStringList{"Release Notes", "Halvena Web Site", "Support", "Send Feedback…", "About Halvena"}));
    EXPECT_EQ(keys["Quit"], QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(keys["Full Screen"], QKeySequence(Qt::Key_F11));
    EXPECT_EQ(keys["Copy"], QKeySequence(QKeySequence::Copy));

    // About names the version and the licences.
    answer = 0;
    // The About box arrives as one alert naming the version. Its informative text names the
    // licence and the runtime toolkit version.
    app.showAbout();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, QStringLiteral("Halvena %1").arg(HALVENA_VERSION));
    EXPECT_TRUE(alerts[0].informativeText.contains("LGPL"));
    EXPECT_TRUE(alerts[0].informativeText.contains(qVersion()));
}

TEST_F(AppShellTest, MenuActions) {
    auto& app = start();
    // The four Help actions are recorded in the order called; the first carries the version in its
    // path, and feedback uses mailto.
    app.openReleaseNotes();
    app.openWiKi();
    app.openSupportSite();
    app.sendFeedback();
    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(opened[0].toString(), QStringLiteral("https://halvena.org/releases/%1/").arg(HALVENA_VERSION));
    EXPECT_EQ(opened[3].scheme(), "mailto");
    // Full screen before the viewer exists does nothing.
    app.fullScreen();
    int toggles = 0;
    app.toggleFullScreen = [&] { ++toggles; };
    app.fullScreen();
    EXPECT_EQ(toggles, 1);
    // Preferences: created once, brought to the front again.
    app.showPreferencesWindow();
    auto* prefs = app.preferencesWindowController;
    ASSERT_NE(prefs, nullptr);
    app.showPreferencesWindow();
    EXPECT_EQ(app.preferencesWindowController, prefs);
    EXPECT_TRUE(prefs->isVisible());
}

TEST_F(AppShellTest, PreferencesChangeRootAndAskToMove) {
    auto& app = start();
    // A file under the media folder gives the move something to carry across.
    hvtest::writeFile(at("Halvena/Media/Bible/01.m4v"), "movie");
    app.showPreferencesWindow();
    auto* prefs = app.preferencesWindowController;
    // The chooser returns Moved, and "Halvena" is appended, so the new root is Moved/Halvena.
    // Index 0, "Yes", moves the file and updates the media field.
    prefs->setFolderChooser([this] { return QString::fromStdString(at("Moved")); });
    answer = 0;  // "Yes"
    prefs->changeRootDir();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Would you like me to move everything over to your new location?");
    // The old path is shown in its stored ~ form, and the new one as the absolute path that was
    // chosen.
    EXPECT_EQ(alerts[0].informativeText.toStdString(), "Old Path: ~/Halvena\nNew Path: " + at("Moved/Halvena") +
                                                           "\n\nP.S. There is no undo for this operation.");
    EXPECT_EQ(alerts[0].buttons, (QStringList{"Yes", "No"}));
    EXPECT_EQ(hvtest::readFile(at("Moved/Halvena/Media/Bible/01.m4v")), "movie");
    EXPECT_EQ(prefs->ui()->mediaRootDirField->text().toStdString(), at("Moved/Halvena/Media"));
    // Cancelling the chooser changes nothing.
    prefs->setFolderChooser([] { return QString(); });
    prefs->changeRootDir();
    EXPECT_EQ(alerts.size(), 1u);
    prefs->resetPathsToDefault();
    EXPECT_EQ(prefs->ui()->rootDirField->text(), "~/Halvena");
}

TEST_F(AppShellTest, PreferencesTypedPathsFollowTheRules) {
    auto& app = start();
    app.showPreferencesWindow();
    auto* prefs = app.preferencesWindowController;
    auto* ui = prefs->ui();
    // It opens centred on the main window.
    EXPECT_LE((prefs->frameGeometry().center() - app.window->frameGeometry().center()).manhattanLength(), 4);
    EXPECT_TRUE(ui->databaseDirField->isReadOnly());
    EXPECT_TRUE(ui->packagesDirField->isReadOnly());

    // Sets the text and emits editingFinished, the way Return or focus leaving the field would.
    const auto type = [](QLineEdit* field, const QString& text) {
        field->setText(text);
        emit field->editingFinished();
    };
    // A typed data folder: normalised, "Halvena" added, the others moved along, and the question asked.
    answer = 1;  // "No": nothing is moved
    // Surrounding spaces and the trailing slash are dropped and "Halvena" is appended, giving
    // "~/Typed/Halvena". The database folder follows, both on screen and in storage.
    type(ui->rootDirField, "  ~/Typed/ ");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Would you like me to move everything over to your new location?");
    EXPECT_EQ(alerts[0].informativeText,
              "Old Path: ~/Halvena\nNew Path: ~/Typed/Halvena\n\nP.S. There is no undo for this operation.");
    EXPECT_EQ(ui->rootDirField->text(), "~/Typed/Halvena");
    EXPECT_EQ(ui->databaseDirField->text(), "~/Typed/Halvena/Databases");
    EXPECT_EQ(UserDefaults::standard().stringForKey(kDatabaseDirKey), "~/Typed/Halvena/Databases");
    // The same again (Return, then focus leaving) asks nothing more.
    emit ui->rootDirField->editingFinished();
    EXPECT_EQ(alerts.size(), 1u);

    // Paths that cannot be used are refused with the reason; the field shows the stored value again.
    struct Case {
        QLineEdit* field;
        QString typed;
        const char* key;
    };
    // A relative path, an empty media path and a ~user form are each refused. The stored value and
    // the field are both left as they were before typing.
    for (const Case& c :
         {Case{ui->rootDirField, "Documents", kRootDirKey}, Case{ui->mediaRootDirField, "", kMediaRootDirKey},
          Case{ui->mediaRootDirField, "~someone/Media", kMediaRootDirKey}}) {
        SCOPED_TRACE(c.typed.toStdString());
        alerts.clear();
        const std::string before = UserDefaults::standard().stringForKey(c.key);
        type(c.field, c.typed);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_TRUE(alerts[0].message.endsWith("cannot be used."));
        EXPECT_FALSE(alerts[0].informativeText.isEmpty());
        EXPECT_EQ(UserDefaults::standard().stringForKey(c.key), before);
        EXPECT_EQ(c.field->text().toStdString(), before);
    }
    // Repeated trailing slashes are all removed before the path is stored.
    type(ui->mediaRootDirField, "/srv/media//");
    EXPECT_EQ(UserDefaults::standard().stringForKey(kMediaRootDirKey), "/srv/media");

    // Escape closes it as Cancel: what was not saved is gone when it opens again.
    prefs->addServer();
    ui->mediaRootDirField->setText("/typed/but/not/taken");
    // Escape closes the window as Cancel. The server row and the typed media path are discarded,
    // and reopening shows only what is stored.
    QTest::keyClick(prefs, Qt::Key_Escape);
    EXPECT_FALSE(prefs->isVisible());
    EXPECT_EQ(UserDefaults::standard().stringForKey(kMediaRootDirKey), "/srv/media");
    app.showPreferencesWindow();
    EXPECT_EQ(ui->remoteServersTable->rowCount(), 0);
    EXPECT_EQ(ui->mediaRootDirField->text(), "/srv/media");
}

// The setting the indicator points to when sharing did not start with the program.
TEST_F(AppShellTest, PreferencesSwitchStartsSharingWithTheProgram) {
    UserDefaults::standard().setBool(kShouldStartSharingKey, false);
    auto& app = start();
    app.showPreferencesWindow();
    auto* prefs = app.preferencesWindowController;
    auto* box = prefs->ui()->shouldStartSharingCheckBox;
    EXPECT_EQ(box->text(), "Start sharing when Halvena opens");
    EXPECT_FALSE(box->isChecked());
    // Each click writes the setting at once, without waiting for Save.
    box->click();
    EXPECT_TRUE(UserDefaults::standard().boolForKey(kShouldStartSharingKey));
    box->click();
    EXPECT_FALSE(UserDefaults::standard().boolForKey(kShouldStartSharingKey));
    // After cancelling, the stored value is changed from outside. Reopening shows the new value,
    // because the window reads storage each time it opens.
    prefs->cancel();
    UserDefaults::standard().setBool(kShouldStartSharingKey, true);
    app.showPreferencesWindow();
    EXPECT_TRUE(box->isChecked()) << "opened again, it shows what is stored";
}

TEST_F(AppShellTest, PreferencesServersSaveOnlyOnSave) {
    auto& app = start();
    app.showPreferencesWindow();
    auto* prefs = app.preferencesWindowController;
    prefs->addServer();
    auto* table = prefs->ui()->remoteServersTable;
    ASSERT_EQ(table->rowCount(), 1);
    // Column 1 of the servers table holds the address.
    table->item(0, 1)->setText("10.0.0.5");
    // Before Save the stored server list exists but is empty.
    EXPECT_FALSE(UserDefaults::standard().objectForKey(kRemoteServersKey)->size() > 0);
    prefs->save();
    const auto stored = UserDefaults::standard().objectForKey(kRemoteServersKey);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->arrayItems()->at(0).get("serverURL")->stringValue(), "10.0.0.5");
    // The port was never typed, so it keeps the value the new row started with.
    EXPECT_EQ(stored->arrayItems()->at(0).get("serverPort")->stringValue(), "9129");
}

TEST_F(AppShellTest, UncleanExitOffersThePreviousLog) {
    // The reporter is one shared object, so runs in this test follow on from whatever state
    // earlier tests left.
    auto& reporter = CrashReporter::sharedReporter();
    reporter.startRun();
    HVLog("a line of the first run");
    // No endRun: the run "crashed". The next start finds the marker.
    reporter.startRun();
    EXPECT_TRUE(reporter.previousRunCrashed());
    EXPECT_NE(hvtest::readFile(reporter.previousLogPath().toStdString()).find("a line of the first run"),
              std::string::npos);
    answer = 1;  // "Not Now"
    // Index 1 means "Not Now". A repeat call raises no second alert.
    reporter.reportIfCrash();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].buttons.first(), "Open Log");
    reporter.reportIfCrash();  // asked once only
    EXPECT_EQ(alerts.size(), 1u);
    // A clean exit leaves nothing to report.
    reporter.endRun();
    reporter.startRun();
    EXPECT_FALSE(reporter.previousRunCrashed());
    reporter.endRun();
}

TEST_F(AppShellTest, EachRunLogsToItsOwnFileAndTheLastFewAreKept) {
    // Logs go under the state folder in the temporary home, in a Halvena subfolder.
    const QString state = QString::fromStdString(at(".local/state"));
    auto& reporter = CrashReporter::sharedReporter();
    EXPECT_EQ(reporter.logDirectory(), state + "/Halvena");
    QStringList runs;
    // Runs kKeptLogs+2 times, and each run's previous log path must be the log of the run before
    // it.
    for (int i = 0; i < CrashReporter::kKeptLogs + 2; ++i) {
        reporter.startRun();
        HVLog("line of run {}", i);
        runs.append(reporter.logPath());
        if (i > 0) {
            EXPECT_EQ(reporter.previousLogPath(), runs[i - 1]);
        }
        reporter.endRun();
    }
    // Every run wrote to a different file.
    EXPECT_EQ(QSet<QString>(runs.begin(), runs.end()).size(), runs.size());
    const QStringList kept = QDir(state + "/Halvena").entryList({"*.log"}, QDir::Files, QDir::Name);
    ASSERT_EQ(kept.size(), CrashReporter::kKeptLogs);
    for (int i = 0; i < runs.size(); ++i) {
        // Only the newest kKeptLogs files survive; with kKeptLogs+2 runs, the logs of runs 0 and 1
        // are the ones deleted. Each survivor still holds its own line.
        const bool newest = i >= runs.size() - CrashReporter::kKeptLogs;
        EXPECT_EQ(QFile::exists(runs[i]), newest) << runs[i].toStdString();
        if (newest) {
            EXPECT_NE(hvtest::readFile(runs[i].toStdString()).find(fmt::format("line of run {}", i)),
                      std::string::npos);
        }
    }
    // After a crash the next run offers the crashed run's log.
    reporter.startRun();
    const QString crashed = reporter.logPath();
    reporter.startRun();
    EXPECT_TRUE(reporter.previousRunCrashed());
    EXPECT_EQ(reporter.previousLogPath(), crashed);
    reporter.endRun();
}

TEST_F(AppShellTest, OneInstance) {
    const QString socket = QString::fromStdString(at("run/halvena.instance"));
    struct Case {
        const char* name;
        // Prepares the socket's location before the first instance starts.
        std::function<void()> leftBehind;  // what an earlier run left at the socket's place
    };
    const Case cases[] = {
        {"nothing there", [] {}},
        {"a stale file from a crashed run", [&] { hvtest::writeFile(socket.toStdString(), "stale"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run folder is recreated for each case, so one case's leftovers cannot affect the
        // next.
        fs::remove_all(at("run"));
        fs::create_directories(at("run"));
        c.leftBehind();
        HVSingleInstance first(socket);
        int raised = 0;
        first.onRaiseRequested = [&] { ++raised; };
        // Even with a leftover file at the socket's place, the first start becomes Primary.
        ASSERT_EQ(first.start(), HVSingleInstance::Role::Primary);
        // A second start (in its own thread, as it would be another process) finds the first and asks it.
        std::atomic<int> second{-1};
        std::thread starter([&] {
            HVSingleInstance again(socket);
            second = static_cast<int>(again.start());
        });
        // qWaitFor keeps the main thread's event loop turning while it waits, rather than blocking
        // in join before the thread is done.
        EXPECT_TRUE(QTest::qWaitFor([&] { return second != -1; }, 20000));
        starter.join();
        EXPECT_EQ(second, static_cast<int>(HVSingleInstance::Role::AlreadyRunning));
        // The second start asked the first instance to raise itself, once.
        EXPECT_EQ(raised, 1);
    }
    // Once the first has gone, the next start runs.
    HVSingleInstance next(socket);
    EXPECT_EQ(next.start(), HVSingleInstance::Role::Primary);
}
