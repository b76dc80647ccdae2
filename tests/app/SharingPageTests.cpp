// The sharing page offscreen: start and stop with the main window's indicator,
// a port already taken, the share switch written at once, delete, the self test
// shown; the users editor sheet and the activity monitor window.
#include "HVAlerts.h"
#include "HalvenaAppDelegate.h"
#include "TestSupport.h"
#include "ViewWork.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/MainQueue.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "net/server/HVActivityRecord.h"
#include "net/server/HVUserCenter.h"
#include "pages/HVActivityMonitorWindowController.h"
#include "pages/HVBonjourSharingViewController.h"
#include "pages/HVEditSharingUsersWindowController.h"
#include "ui_HVActivityMonitor.h"
#include "ui_HVBonjourSharingView.h"
#include "ui_HVEditSharingUsers.h"

#include <QApplication>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using hv::Plist;

namespace {

// Fixture for the sharing page in a temporary home. SetUp prepares the folders and the self-test
// file and records every alert, answered with button 0. makePage builds a page whose indicator
// updates land in two fields.
class SharingPageTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // Nothing here may announce on a real network: no system bus, so no daemon.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray("unix:path=") + QByteArray::fromStdString(at("no-bus")));
        // Makes the application's folders, so makePackage can write straight into the packages
        // directory.
        hv::HVAppSettings::checkDiskStructure();
        // Puts the self-test page in place; after a start the page shows it, and the tests look
        // for "Halvena sharing works" in it.
        hv::HVAppSettings::copySelfTestFile();
        HVAlerts::setPresenter([this](QWidget*, const HVAlertRequest& request) {
            alerts.push_back(request);
            // Every alert is answered with button 0. Tests that need another answer install their
            // own presenter.
            return 0;
        });
    }
    void TearDown() override {
        page.reset();
        // Events are processed after the page goes, so work it queued runs before the presenter
        // and the home are removed.
        QApplication::processEvents();
        HVAlerts::setPresenter({});
        TempHome::TearDown();
    }
    // Port 0 lets the system choose a free port. announce is off, so nothing is advertised.
    void makePage(std::uint16_t port = 0) {
        hv::HVSharingEngine::Options options;
        options.port = port;
        options.announce = false;
        page = std::make_unique<HVBonjourSharingViewController>(nullptr, nullptr, options);
        // Records the image name and text the page would give the main window's status indicator.
        page->setIndicatorHandler([this](const QString& image, const QString& text) {
            indicatorImage = image;
            indicatorText = text;
        });
        // Fills the files table from the packages on disk and the saved sharing index.
        page->loadSharingIndex();
    }
    void makePackage(const std::string& name) {
        // The smallest package: a dictionary whose files array is empty, written under the given
        // name.
        ASSERT_TRUE(Plist::dict({{"files", Plist::array()}})
                        .writeFile(hv::HVAppSettings::packagesDirectory() + "/" + name + ".sharingpackage"));
    }
    template <typename Pred>
    bool waitFor(Pred pred) {
        // Processes events while polling pred for up to ten seconds, and returns whether it became
        // true.
        return QTest::qWaitFor(pred, 10000);
    }

    std::unique_ptr<HVBonjourSharingViewController> page;
    std::vector<HVAlertRequest> alerts;
    QString indicatorImage, indicatorText;
};

TEST_F(SharingPageTest, StartShowsTheSelfTestAndStopEndsIt) {
    makePackage("Lessons");
    makePage();
    auto* ui = page->ui();
    // Column 1 holds the package name; column 0 holds its share switch.
    ASSERT_EQ(ui->filesTableView->rowCount(), 1);
    EXPECT_EQ(ui->filesTableView->item(0, 1)->text(), "Lessons");
    EXPECT_EQ(ui->startOrStopButton->text(), "Start Sharing");

    ui->startOrStopButton->click();
    // Starting completes within the click: button text, status and indicator have all changed when
    // it returns.
    EXPECT_EQ(ui->startOrStopButton->text(), "Stop Sharing");
    EXPECT_TRUE(ui->statusLabel->text().startsWith("Started on ")) << ui->statusLabel->text().toStdString();
    EXPECT_EQ(indicatorText, "Sharing Started");
    EXPECT_EQ(indicatorImage, "RunningDot");
    // The library's address for a browser, as a link with the real port.
    const std::string port = std::to_string(page->engine().listeningPort());
    EXPECT_FALSE(ui->browserLinkLabel->isHidden());
    EXPECT_TRUE(ui->browserLinkLabel->openExternalLinks());
    // The label must be an anchor whose target and text are the same address: any host, then
    // exactly this port and a closing slash.
    EXPECT_TRUE(
        std::regex_search(ui->browserLinkLabel->text().toStdString(),
                          std::regex("<a href=\"http://[^/\": ]+:" + port + "/\">http://[^/: ]+:" + port + "/</a>")))
        << ui->browserLinkLabel->text().toStdString();
    // The self-test view fills in some time after the start, so the test waits for it.
    ASSERT_TRUE(waitFor([&] { return !ui->selfTestWebView->toPlainText().isEmpty(); }));
    EXPECT_TRUE(ui->selfTestWebView->toPlainText().contains("Halvena sharing works"))
        << ui->selfTestWebView->toPlainText().toStdString();

    ui->startOrStopButton->click();
    EXPECT_EQ(ui->startOrStopButton->text(), "Start Sharing");
    EXPECT_TRUE(ui->statusLabel->text().startsWith("Stopped on "));
    EXPECT_EQ(indicatorText, "Sharing Stopped");
    EXPECT_TRUE(ui->browserLinkLabel->isHidden());
    // Once events run, the self-test view is empty again after the stop.
    QApplication::processEvents();
    EXPECT_TRUE(ui->selfTestWebView->toPlainText().isEmpty());
}

TEST_F(SharingPageTest, PortInUseShowsTheFailure) {
    // A listening socket takes a free port, which is then handed to the page so that its start
    // must fail.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // A zeroed address means any local address and port 0, so the system picks the port.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    makePage(ntohs(address.sin_port));
    EXPECT_EQ(page->ui()->statusLabel->text(), "Sharing is off") << "a red dot alone says nothing";
    page->ui()->startOrStopButton->click();
    ::close(holder);
    EXPECT_EQ(page->ui()->startOrStopButton->text(), "Start Sharing");
    EXPECT_EQ(page->ui()->statusLabel->text(),
              QString("Sharing could not start: Port %1 is used by another program").arg(ntohs(address.sin_port)));
    // RedDot is the indicator image for a failed start.
    EXPECT_EQ(indicatorImage, "RedDot");
    EXPECT_FALSE(page->ui()->selfTestWebView->toPlainText().isEmpty()) << "the self test says why";
}

TEST_F(SharingPageTest, ShareSwitchIsSavedAndDeleteRemovesThePackage) {
    makePackage("Alpha");
    makePackage("Beta");
    makePage();
    auto* table = page->ui()->filesTableView;
    ASSERT_EQ(table->rowCount(), 2);
    // Unchecking the switch writes the index at once, with no save step.
    table->item(1, 0)->setCheckState(Qt::Unchecked);
    // The index holds one entry per package in table order, so Beta's entry is the second.
    const auto index = Plist::readFile(hv::HVSharingEngine::sharingIndexPath());
    ASSERT_TRUE(index && index->size() == 2);
    EXPECT_FALSE((*index->arrayItems())[1].get("shouldShare")->boolValue());
    // Changing the switch raises no question.
    EXPECT_TRUE(alerts.empty());

    page->ui()->deleteButton->click();
    EXPECT_EQ(table->rowCount(), 2) << "nothing selected";
    table->selectRow(0);
    // With a row selected, the default answer 0 confirms the question and Alpha is deleted.
    page->ui()->deleteButton->click();
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 1)->text(), "Beta");
    // Beta keeps its unchecked switch after Alpha's row is gone.
    EXPECT_EQ(table->item(0, 0)->checkState(), Qt::Unchecked);
    EXPECT_FALSE(fs::exists(hv::HVAppSettings::packagesDirectory() + "/Alpha.sharingpackage"));
}

// Delete asks first, as the other Delete buttons do, naming the package and its
// database; a second click while the question is open (a double click) does nothing.
TEST_F(SharingPageTest, DeleteAsksFirstAndASecondClickDoesNothing) {
    makePackage("Beta");
    const std::string database = hv::HVAppSettings::databasesDirectory() + "/Alpha.halvena";
    // Five bytes, matching the entry's fileSize of 5.
    hvtest::writeFile(database, "store");
    // Alpha's only entry is its database, with its size, a 64-character hash and the iOS database
    // flag; the delete question names this database.
    ASSERT_TRUE(Plist::dict({{"files", Plist::array({Plist::dict({{"fileName", Plist("Databases/Alpha.halvena")},
                                                                  {"fileSize", Plist(5)},
                                                                  {"hash", Plist(std::string(64, 'a'))},
                                                                  {"iOSDatabase", Plist(true)}})})}})
                    .writeFile(hv::HVAppSettings::packagesDirectory() + "/Alpha.sharingpackage"));
    makePage();
    auto* table = page->ui()->filesTableView;
    ASSERT_EQ(table->rowCount(), 2);
    // Alpha sorts before Beta, so it is row 0.
    ASSERT_EQ(table->item(0, 1)->text(), "Alpha");
    int answer = 1;
    // This presenter clicks Delete again while the question is open, as a double click would, and
    // then answers.
    HVAlerts::setPresenter([&](QWidget*, const HVAlertRequest& request) {
        alerts.push_back(request);
        page->ui()->deleteButton->click();
        return answer;
    });
    const std::string alpha = hv::HVAppSettings::packagesDirectory() + "/Alpha.sharingpackage";
    struct Case {
        const char* what;
        int answer;
        int rowsLeft;
        bool alphaLeft;
    };
    // Cancel (answer 1) keeps both rows and both files. Delete (answer 0) leaves one row and
    // removes the package together with its database.
    for (const Case& c : {Case{"Cancel", 1, 2, true}, Case{"Delete", 0, 1, false}}) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        answer = c.answer;
        table->selectRow(0);
        page->ui()->deleteButton->click();
        ASSERT_EQ(alerts.size(), 1u) << "one question, however many clicks";
        EXPECT_EQ(alerts[0].message, "Delete the sharing package “Alpha”?");
        EXPECT_TRUE(alerts[0].informativeText.contains("its iOS database “Alpha.halvena” goes too"))
            << alerts[0].informativeText.toStdString();
        EXPECT_EQ(alerts[0].buttons, (QStringList{"Delete", "Cancel"}));
        EXPECT_EQ(alerts[0].style, QMessageBox::Warning);
        ASSERT_EQ(table->rowCount(), c.rowsLeft);
        // Beta is the last row in both cases.
        EXPECT_EQ(table->item(c.rowsLeft - 1, 1)->text(), "Beta");
        EXPECT_EQ(fs::exists(alpha), c.alphaLeft);
        EXPECT_EQ(fs::exists(database), c.alphaLeft);
        // Beta's package is never touched.
        EXPECT_TRUE(fs::exists(hv::HVAppSettings::packagesDirectory() + "/Beta.sharingpackage"));
    }
    // A package without a database on this machine: the question says its files stay.
    alerts.clear();
    answer = 1;
    table->selectRow(0);
    page->ui()->deleteButton->click();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Delete the sharing package “Beta”?");
    // Beta's package lists no files, so its question has no database sentence.
    EXPECT_FALSE(alerts[0].informativeText.contains("database"));
}

TEST_F(SharingPageTest, UsersEditorRefusesShortIDsAndReportsWriteFailures) {
    makePage();
    // Opens the users editor sheet, which the page keeps in editSharingUsersWindowController.
    page->editUsersAction();
    // A QPointer, so an editor that deletes itself reads as null in the later checks.
    QPointer<HVEditSharingUsersWindowController> editor = page->editSharingUsersWindowController;
    ASSERT_TRUE(editor);
    auto* ui = editor->ui();
    // Each Add appends a row whose name defaults to Joe Person.
    ui->addButton->click();
    ui->addButton->click();
    ASSERT_EQ(ui->usersTableView->rowCount(), 2);
    EXPECT_EQ(ui->usersTableView->item(0, 0)->text(), "Joe Person");
    for (int row = 0; row < 2; ++row) {
        // Row 1 gets " abc ". That is five characters with its spaces, yet it is refused, so the
        // ID is trimmed to "abc", three letters, before the length is checked. Row 0's "alice"
        // passes.
        ui->usersTableView->item(row, 1)->setText(row == 1 ? " abc " : "alice");
        ui->usersTableView->item(row, 2)->setText("secret");
    }
    ui->saveButton->click();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "You must provide a User ID at least 4 characters long.");
    // The row holding the short ID is selected for the user.
    EXPECT_EQ(ui->usersTableView->selectionModel()->selectedRows().value(0).row(), 1);
    // No users file is written when validation fails.
    EXPECT_FALSE(fs::exists(hv::HVUserCenter::usersFilePath()));
    EXPECT_TRUE(editor->isVisible() || !editor->isHidden());

    // A folder where the file goes: the sheet stays open and says why.
    fs::create_directories(hv::HVUserCenter::usersFilePath() + "/blocked");
    ui->usersTableView->item(1, 1)->setText("bobby");
    ui->saveButton->click();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_TRUE(alerts[1].message.startsWith("The users could not be saved: "));
    ASSERT_TRUE(editor);
    // After the write error the sheet is still open.
    EXPECT_FALSE(editor->isHidden());

    fs::remove_all(hv::HVUserCenter::usersFilePath());
    // With the folder gone the save succeeds: no new alert, and once events run the file exists
    // and the editor is closed or deleted.
    ui->saveButton->click();
    EXPECT_EQ(alerts.size(), 2u);
    QApplication::processEvents();
    EXPECT_TRUE(fs::exists(hv::HVUserCenter::usersFilePath()));
    EXPECT_TRUE(!editor || editor->isHidden());
}

TEST_F(SharingPageTest, ActivityMonitorListsEventsWhileOpen) {
    makePage();
    page->openLogWindow();
    QPointer<HVActivityMonitorWindowController> monitor = page->activityMonitorWindowController;
    ASSERT_TRUE(monitor);
    // This event is posted on the main thread.
    hv::HVActivityRecord::postFileDownloadAttempt("Anonymous", "/Media/a.m4v");
    // From a server thread, as the connections post them.
    std::thread([] { hv::HVActivityRecord::postUserLoginAttempt("mallory"); }).join();
    auto* model = monitor->recordsArrayController();
    // The model fills in later. Newest records come first, so the refused login from the other
    // thread is row 0.
    ASSERT_TRUE(waitFor([&] { return model->rowCount() == 2; }));
    // Column 1 holds the user and column 2 the action text.
    EXPECT_EQ(model->item(0, 1)->text(), "mallory");
    EXPECT_EQ(model->item(0, 2)->text(), "Log in (refused)");
    EXPECT_EQ(model->item(1, 2)->text(), "Downloading: /Media/a.m4v");
    monitor->ui()->clearButton->click();
    // Clear empties the model at once.
    EXPECT_EQ(model->rowCount(), 0);
    monitor->close();
    QApplication::processEvents();
}

// A busy server adds a record for every request: the list shows the newest thousand,
// newest first, and what each one costs the window does not grow with the list (it was
// remade, a thousand rows measured, for every refresh).
TEST_F(SharingPageTest, ABusyServersActivityIsListedCheaply) {
    makePage();
    page->openLogWindow();
    QPointer<HVActivityMonitorWindowController> monitor = page->activityMonitorWindowController;
    ASSERT_TRUE(monitor);
    auto* model = monitor->recordsArrayController();
    // Cells made or changed, and cells measured.
    const auto* work = new hvtest::ViewWork(monitor->ui()->recordsTableView);

    // Three thousand posts, well past the list's limit.
    constexpr int kEvents = 3000;
    const auto what = [](int i) { return QString("Downloading: /Media/f%1.m4v").arg(i); };
    for (int i = 0; i < kEvents; ++i) {
        hv::HVActivityRecord::postFileDownloadAttempt("Anonymous", "/Media/f" + std::to_string(i) + ".m4v");
        if (i % 7 == 0) QApplication::processEvents();  // refreshes in between, as a server's pace allows
    }
    // The list holds one more row than kMaxRecords.
    const int listed = static_cast<int>(hv::HVActivityMonitorEngine::kMaxRecords) + 1;
    // Waits until the newest post, file f2999, is at the top.
    ASSERT_TRUE(waitFor([&] { return model->item(0, 2) && model->item(0, 2)->text() == what(kEvents - 1); }));
    ASSERT_EQ(model->rowCount(), listed);
    // Row r holds post 2999 - r, so the rows run from newest to oldest without a gap.
    for (int r = 0; r < listed; ++r) ASSERT_EQ(model->item(r, 2)->text(), what(kEvents - 1 - r)) << r;
    EXPECT_EQ(model->item(0, 1)->text(), "Anonymous");
    EXPECT_FALSE(model->item(0, 0)->text().isEmpty());
    EXPECT_EQ(monitor->ui()->countLabel->text(), QString("%1 event(s)").arg(listed));
    // The work must grow with the number of posts and not with their product with the list length.
    // For 3000 posts, changes plus inserts stay below 30000, and so do the measurements.
    EXPECT_LT(work->changed + work->inserted, 10 * kEvents);
    EXPECT_LT(work->measured, 10 * kEvents);

    // Cleared, then listed again from the next record on.
    monitor->ui()->clearButton->click();
    EXPECT_EQ(model->rowCount(), 0);
    // After a clear, only records posted later are listed.
    hv::HVActivityRecord::postUserLoginAttempt("mallory");
    ASSERT_TRUE(waitFor([&] { return model->rowCount() == 1; }));
    EXPECT_EQ(model->item(0, 2)->text(), "Log in (refused)");
    monitor->close();
    QApplication::processEvents();
}

// The application as it starts: the indicator follows the setting, and sharing
// started at launch serves the self-test page.
TEST_F(SharingPageTest, LaunchFollowsTheSetting) {
    // Port 0 through the environment makes the delegate's sharing engine bind any free port.
    qputenv("HALVENA_SHARING_PORT", "0");
    for (bool shouldStart : {false, true}) {
        SCOPED_TRACE(shouldStart);
        // The launch setting is saved before each new delegate is made.
        hv::UserDefaults::standard().setBool(hv::kShouldStartSharingKey, shouldStart);
        HalvenaAppDelegate::initialize(nullptr, at("OldRoot"));
        auto delegate = std::make_unique<HalvenaAppDelegate>();
        delegate->awakeFromNib();
        if (!shouldStart) {
            // GreyDot means sharing is off by preference, unlike RedDot for a failed start.
            EXPECT_EQ(delegate->sharingStatusImageName(), "GreyDot");
            EXPECT_EQ(delegate->sharingStatusLabel->text(),
                      "Sharing disabled by user preference. To share from the start, turn on “Start sharing when "
                      "Halvena opens” in Preferences.");
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return delegate->sharingStatusImageName() == "RunningDot"; }));
        EXPECT_EQ(delegate->sharingStatusLabel->text(), "Sharing Started");
        // The delegate holds the page through a base pointer, which is cast to the sharing
        // controller.
        auto* sharing = dynamic_cast<HVBonjourSharingViewController*>(delegate->bonjourSharingViewController.get());
        ASSERT_NE(sharing, nullptr);
        ASSERT_TRUE(waitFor([&] { return !sharing->ui()->selfTestWebView->toPlainText().isEmpty(); }));
        EXPECT_TRUE(sharing->ui()->selfTestWebView->toPlainText().contains("Halvena sharing works"));
        // The request to quit is answered TerminateNow, and sharing has stopped by the time it
        // returns.
        EXPECT_EQ(delegate->applicationShouldTerminate(), HalvenaAppDelegate::TerminateReply::TerminateNow);
        EXPECT_FALSE(sharing->engine().isSharing()) << "quitting stops sharing";
        EXPECT_EQ(delegate->sharingStatusLabel->text(), "Sharing Stopped");
    }
    // Removed so that later tests do not inherit the port setting.
    qunsetenv("HALVENA_SHARING_PORT");
}

}  // namespace
