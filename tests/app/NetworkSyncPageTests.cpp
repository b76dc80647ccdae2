// The update-from-network page, offscreen, against halvena-tool serve as the
// other copy: the server menu, the add-server alert, the package menu and the
// file list with its texts, the password prompt and the failure details.
#include "../sync/SharingPeer.h"

#include "HVAlerts.h"
#include "HVAppInterfaces.h"
#include "HVDesktopNotifier.h"
#include "HVNetworkSyncViewController.h"
#include "HVSecurityWindowController.h"
#include "HalvenaAppDelegate.h"
#include "TestSupport.h"
#include "ViewWork.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "net/client/HTTPRequest.h"
#include "net/dnssd/DNSSDService.h"
#include "ui_HVNetworkSyncView.h"
#include "ui_HVSecurity.h"

#include <QApplication>
#include <QStandardItemModel>
#include <QTest>

#include <filesystem>

using namespace hv;
namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 60000;

Plist server(const std::string& name, const std::string& url, const std::string& port) {
    return Plist::dict({{"serverName", name}, {"serverURL", url}, {"serverPort", port}});
}

class NetworkSyncPageTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        if (hvtest::toolPath().empty()) GTEST_SKIP() << "HALVENA_BUILD_DIR is not set";
        HVAlerts::setPresenter([this](QWidget*, const HVAlertRequest& request) {
            alerts.push_back(request);
            return 0;
        });
        HTTPRequest::clearSession();
        HVAppSettings::checkDiskStructure();
        peer = std::make_unique<hvtest::Peer>(at("peer"));
    }
    void TearDown() override {
        page.reset();
        peer.reset();
        HVAlerts::setPresenter({});
        TempHome::TearDown();
    }
    // The page with the peer as the only remote server, once its search has ended.
    void openPage() {
        UserDefaults::standard().setObject(kRemoteServersKey, Plist::array({peer->server()}));
        page = std::make_unique<HVNetworkSyncViewController>();
        page->engine().toggleUseKeychain();
        page->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page->engine().isSyncing(); }, kWaitMs));
    }
    QStringList items(QComboBox* box) const {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i).trimmed();
        return out;
    }
    bool enabled(QComboBox* box, int i) const {
        return qobject_cast<QStandardItemModel*>(box->model())->item(i)->isEnabled();
    }
    // Chooses the peer (third item) and waits for its index.
    bool choosePeer() {
        page->ui()->syncPackagePopUpButton->clear();
        page->ui()->statusLabel->clear();
        page->ui()->serverPopUpButton->setCurrentIndex(2);
        emit page->ui()->serverPopUpButton->activated(2);
        return QTest::qWaitFor(
            [&] {
                return !page->ui()->statusLabel->text().isEmpty() || page->ui()->syncPackagePopUpButton->count() > 0;
            },
            kWaitMs);
    }
    QStringList tableTitles() const {
        QStringList out;
        for (int r = 0; r < page->ui()->mainTableView->rowCount(); ++r)
            out << page->ui()->mainTableView->item(r, 2)->text();
        return out;
    }

    std::unique_ptr<hvtest::Peer> peer;
    std::unique_ptr<HVNetworkSyncViewController> page;
    std::vector<HVAlertRequest> alerts;
};

// The sharing service as the delegate sees it, announced under whatever name is set.
struct NamedSharing : HVSharingControl {
    QWidget page;
    std::string name;
    QWidget* view() override { return &page; }
    void loadSharingIndex() override {}
    void startSharing() override {}
    void stopSharing() override {}
    std::string publishedName() const override { return name; }
};

}  // namespace

TEST_F(NetworkSyncPageTest, ServerMenuAndAddServerAlert) {
    peer->start();
    openPage();
    auto* servers = page->ui()->serverPopUpButton;
    EXPECT_EQ(items(servers), (QStringList{"Select One", "Remote Servers", "peer", "", "Add new remote server...", "",
                                           "Nearby Servers"}));
    EXPECT_FALSE(enabled(servers, 1));
    EXPECT_TRUE(enabled(servers, 2));
    EXPECT_FALSE(enabled(servers, 6));
    EXPECT_EQ(page->ui()->statusLabel->text(), "");

    // The alert's fields and buttons, each against what is stored afterwards.
    const struct {
        const char* what;
        QString name, url, port;
        int button;
        std::vector<Plist> stored;  // after the peer
        bool fieldsCleared;
    } cases[] = {
        {"cancel", "A", "http://a", "1", 1001, {}, false},
        {"no url", "A", "", "1", 1000, {}, false},
        {"all given", "A", "http://a", "81", 1000, {server("A", "http://a", "81")}, true},
        {"same again", "A", "http://a", "81", 1000, {server("A", "http://a", "81")}, true},
        {"defaults",
         "",
         "http://b",
         "",
         1000,
         {server("A", "http://a", "81"), server("http://b", "http://b", "80")},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto* ui = page->ui();
        page->setAlertAnswer([&] {
            ui->newServerNameField->setText(c.name);
            ui->newServerURLField->setText(c.url);
            ui->newServerPortField->setText(c.port);
            return c.button;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page->engine().isSyncing(); }, kWaitMs));
        emit servers->activated(servers->findText("   Add new remote server..."));
        Plist expected = Plist::array({peer->server()});
        for (const auto& s : c.stored) expected.append(s);
        EXPECT_EQ(UserDefaults::standard().objectForKey(kRemoteServersKey)->toXML(), expected.toXML());
        EXPECT_EQ(ui->newServerURLField->text().isEmpty(), c.fieldsCleared || c.url.isEmpty());
        EXPECT_EQ(servers->currentIndex(), 0);
        EXPECT_EQ(servers->count(), 7 + static_cast<int>(c.stored.size()));
    }

    // The preferences window's change rebuilds the menu.
    UserDefaults::standard().setObject(kRemoteServersKey, Plist::array({server("Only", "http://o", "1")}));
    NotificationCenter::defaultCenter().post(kRemoteServersChangedNotification);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return servers->count() == 7 && servers->itemText(2).trimmed() == "Only"; }, kWaitMs));
}

TEST_F(NetworkSyncPageTest, PackageMenuAndStatusTexts) {
    peer->writePackage("Demo", {peer->addFile("Media/a.m4v", "aaaa", "A"), peer->addFile("Media/b.m4v", "bb", "B")});
    peer->start();
    openPage();
    auto* packages = page->ui()->syncPackagePopUpButton;
    const struct {
        const char* what;
        std::vector<std::pair<std::string, bool>> index;
        QStringList menu;
        QString status;
    } cases[] = {
        {"two", {{"Demo", true}, {"Other", true}}, {"Select One", "Demo", "Other"}, ""},
        {"all unshared", {{"Demo", false}, {"Other", false}}, {"Select One"}, ""},
        {"none", {}, {}, "Error: Didn't find any sharing packages on: peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.index.empty()) {
            fs::remove(peer->at("Packages/PackageSharing.index"));
        } else {
            peer->writeIndex(c.index);
        }
        ASSERT_TRUE(choosePeer());
        EXPECT_EQ(items(packages), c.menu);
        EXPECT_EQ(page->ui()->statusLabel->text(), c.status);
        EXPECT_EQ(page->ui()->mainTableView->rowCount(), 0);
    }

    // One entry: its package is fetched at once and listed.
    peer->writeIndex({{"Demo", true}});
    ASSERT_TRUE(choosePeer());
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->ui()->mainTableView->rowCount() == 2; }, kWaitMs));
    EXPECT_EQ(tableTitles(), (QStringList{"A", "B"}));
    EXPECT_EQ(page->ui()->downloadStatusLabel->text(), "Found 2 files to download (6 bytes)");
    EXPECT_EQ(page->ui()->startOrStopButton->text(), "Start");
    EXPECT_TRUE(page->ui()->startOrStopButton->isEnabled());

    // Unticking changes nothing in the text; Start fetches the ticked row only.
    page->ui()->mainTableView->item(0, 0)->setCheckState(Qt::Unchecked);
    page->ui()->startOrStopButton->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->ui()->downloadStatusLabel->text() == "Finished downloading."; }, kWaitMs));
    EXPECT_EQ(tableTitles(), QStringList{"A"});
    EXPECT_FALSE(fs::exists(at("Halvena/Media/a.m4v")));
    EXPECT_EQ(hvtest::readFile(at("Halvena/Media/b.m4v")), "bb");
    page->ui()->uncheckAllButton->click();
    page->ui()->checkAllButton->click();
    EXPECT_EQ(page->ui()->mainTableView->item(0, 0)->checkState(), Qt::Checked);
}

// A library of hundreds of files downloads with its list kept up to date in place: what
// each finished file costs the window must not grow with the length of the list (a
// rebuilt list, or columns sized to their contents on every change, froze the window
// for a minute on 2,000 files while the files themselves took ten seconds).
TEST_F(NetworkSyncPageTest, ALongListIsKeptUpToDateInPlace) {
    constexpr int kFiles = 700;  // more than a list redrawn at once
    std::vector<Plist> entries;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(1000 + i);
        entries.push_back(peer->addFile("Media/" + name + ".m4v", name, name));
    }
    peer->writePackage("Demo", entries);
    peer->writeIndex({{"Demo", true}});
    peer->start();
    openPage();
    ASSERT_TRUE(choosePeer());
    auto* table = page->ui()->mainTableView;
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == kFiles; }, kWaitMs));
    EXPECT_EQ(table->item(0, 2)->text(), "f1000");
    EXPECT_EQ(table->item(kFiles - 1, 2)->text(), "f" + QString::number(1000 + kFiles - 1));

    // What the view does for each change: cells told they changed, and cells measured.
    const auto* work = new hvtest::ViewWork(table);
    // The rows left must stay the files not yet fetched, in order, all along, and the
    // rows of those files the same rows (a list made anew each time costs every row).
    bool inOrder = true;
    bool remade = false;
    const QTableWidgetItem* lastRow = table->item(kFiles - 1, 2);
    QObject::connect(table->model(), &QAbstractItemModel::rowsRemoved, table, [&] {
        const int rows = table->rowCount();
        for (int r = 1; r < rows; ++r) {
            if (table->item(r - 1, 2)->text() >= table->item(r, 2)->text()) inOrder = false;
        }
        if (rows > 0 && table->item(rows - 1, 2) != lastRow) remade = true;
    });

    page->ui()->startOrStopButton->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->ui()->downloadStatusLabel->text() == "Finished downloading."; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 0; }, kWaitMs));
    EXPECT_TRUE(inOrder);
    EXPECT_FALSE(remade);
    EXPECT_EQ(hvtest::readFile(at("Halvena/Media/f1699.m4v")), "f1699");
    // A few changes and measurements per file, not a few per file per row.
    EXPECT_LT(work->changed, 20 * kFiles);
    EXPECT_LT(work->measured, 20 * kFiles);
}

// A long run that ends while the user is in another window is told on the desktop;
// a short one is not.
TEST_F(NetworkSyncPageTest, ALongRunThatEndsUnseenIsNotified) {
    peer->writePackage("Demo", {peer->addFile("Media/a.m4v", "aaaa", "A")});
    peer->writeIndex({{"Demo", true}});
    peer->start();
    openPage();
    std::vector<std::pair<QString, QString>> sent;
    HVDesktopNotifier::setSender([&](const QString& summary, const QString& body) {
        sent.emplace_back(summary, body);
        return true;
    });
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    for (const qint64 after : {qint64{0}, qint64{600000}}) {
        SCOPED_TRACE(after);
        fs::remove(at("Halvena/Media/a.m4v"));
        ASSERT_TRUE(choosePeer());
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->ui()->mainTableView->rowCount() == 1; }, kWaitMs));
        page->setNotifyAfter(after);
        page->ui()->startOrStopButton->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->ui()->downloadStatusLabel->text() == "Finished downloading."; },
                                    kWaitMs));
    }
    HVDesktopNotifier::setSender({});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "Update from network ended");
    EXPECT_EQ(sent[0].second, "Finished downloading.");
}

// "Compare contents too (slower)" lists a file damaged in place; a file whose partial
// file a run left shows as resumable with the bytes left.
TEST_F(NetworkSyncPageTest, CompareContentsBoxAndResumableRows) {
    const std::string b(3000, 'b');
    peer->writePackage("Demo", {peer->addFile("Media/a.m4v", "aaaa", "A"), peer->addFile("Media/b.m4v", b, "B")});
    peer->writeIndex({{"Demo", true}});
    peer->start();
    hvtest::writeFile(at("Halvena/Media/a.m4v"), "xxxx");
    hvtest::writeFile(at("Halvena/Media/.b.m4v." + hvtest::sha256(b).substr(0, 16) + ".halvena-partial"),
                      b.substr(0, 1000));
    openPage();
    auto* box = page->ui()->compareContentsCheckBox;
    EXPECT_EQ(box->text(), "Compare contents too (slower)");
    EXPECT_FALSE(box->isChecked());
    ASSERT_TRUE(choosePeer());
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->ui()->mainTableView->rowCount() == 1; }, kWaitMs));
    EXPECT_EQ(tableTitles(), QStringList{"B"});
    const QString size = page->ui()->mainTableView->item(0, 3)->text();
    EXPECT_TRUE(size.startsWith("2.9 KB (resumable, ") && size.endsWith(" left)")) << size.toStdString();

    box->setChecked(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->ui()->mainTableView->rowCount() == 2; }, kWaitMs));
    EXPECT_EQ(tableTitles(), (QStringList{"A", "B"}));
    page->ui()->startOrStopButton->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->ui()->downloadStatusLabel->text() == "Finished downloading."; }, kWaitMs));
    EXPECT_EQ(hvtest::readFile(at("Halvena/Media/a.m4v")), "aaaa");
    EXPECT_EQ(hvtest::readFile(at("Halvena/Media/b.m4v")), b);
}

TEST_F(NetworkSyncPageTest, PromptAndFailureDetails) {
    Plist broken = peer->addFile("Media/broken.m4v", "served!", "Broken");
    broken.set(kFileHashKey, hvtest::sha256("promis"));
    peer->writePackage("Demo", {broken});
    peer->writeIndex({{"Demo", true}});
    peer->requireAccounts({{"alice", "secret1"}});
    peer->start();
    openPage();
    int prompts = 0;
    // Without a keyring in the session the prompt does not offer to remember.
    page->setKeyringCheck([] { return false; });
    page->setPromptAnswer([&](HVSecurityWindowController& prompt) {
        ++prompts;
        EXPECT_EQ(prompt.ui()->passwordTextField->echoMode(), QLineEdit::Password);
        EXPECT_EQ(prompt.ui()->messageLabel->text(), "peer asks for a user name and password.");
        EXPECT_FALSE(prompt.ui()->rememberInKeyChainButton->isEnabled());
        EXPECT_FALSE(prompt.ui()->rememberInKeyChainButton->isChecked());
        EXPECT_FALSE(prompt.ui()->rememberInKeyChainButton->toolTip().isEmpty());
        prompt.ui()->nameTextField->setText("alice");
        prompt.ui()->passwordTextField->setText("secret1");
        prompt.ui()->connectButton->click();
    });
    ASSERT_TRUE(choosePeer());
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->ui()->mainTableView->rowCount() == 1; }, kWaitMs));
    EXPECT_EQ(prompts, 1);
    page->ui()->startOrStopButton->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->ui()->downloadStatusLabel->text() == "Finished downloading."; }, kWaitMs));
    auto* table = page->ui()->mainTableView;
    EXPECT_EQ(table->item(0, 1)->data(Qt::UserRole).toString(), "fail.png");
    EXPECT_EQ(table->item(0, 0)->checkState(), Qt::Unchecked);
    page->mainTableViewDoubleAction(0);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].message.startsWith("Message: File failed verification test."));
    EXPECT_EQ(alerts[0].style, QMessageBox::Critical);
    EXPECT_EQ(alerts[0].buttons, QStringList{"OK"});
    EXPECT_FALSE(fs::exists(at("Halvena/Media/broken.m4v")));

    // A wrong password, then Cancel: the index request ends.
    HTTPRequest::clearSession();
    page->setKeyringCheck([] { return true; });
    page->setPromptAnswer([&](HVSecurityWindowController& prompt) {
        EXPECT_TRUE(prompt.ui()->rememberInKeyChainButton->isEnabled());
        // The second showing says why it is back.
        EXPECT_EQ(prompt.ui()->messageLabel->text().contains("The user name or password was not accepted."),
                  prompts == 2);
        if (++prompts == 2) {
            prompt.ui()->nameTextField->setText("alice");
            prompt.ui()->passwordTextField->setText("wrong");
            prompt.ui()->connectButton->click();
        } else {
            prompt.ui()->cancelButton->click();
        }
    });
    ASSERT_TRUE(choosePeer());
    EXPECT_EQ(page->ui()->statusLabel->text(), "Failed to download Package Index\nLog-in cancelled");
    EXPECT_EQ(prompts, 3);
}

TEST_F(NetworkSyncPageTest, TheDelegateCreatesThePageOnce) {
    HalvenaAppDelegate::initialize(nullptr, at("OldRoot"));
    auto delegate = std::make_unique<HalvenaAppDelegate>();
    delegate->awakeFromNib();
    int created = 0;
    QObject::connect(delegate.get(), &HalvenaAppDelegate::pageCreated, [&](const QString& identifier) {
        if (identifier == "updateFromNetwork") ++created;
    });
    delegate->showView("updateFromNetwork", {});
    QWidget* first = delegate->networkSyncViewController;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisibleTo(delegate->currentView));
    delegate->showView("updateFromNetwork", {});
    EXPECT_EQ(delegate->networkSyncViewController, first);
    EXPECT_EQ(created, 1);
}

TEST_F(NetworkSyncPageTest, TheDelegatesOwnAnnouncementIsNamedNotOffered) {
    peer->writeIndex({{"Demo", true}, {"Other", true}});
    peer->start();
    HalvenaAppDelegate::initialize(nullptr, at("OldRoot"));
    auto delegate = std::make_unique<HalvenaAppDelegate>();
    delegate->awakeFromNib();
    auto sharing = std::make_shared<NamedSharing>();
    delegate->bonjourSharingViewController = sharing;
    delegate->showView("updateFromNetwork", {});
    auto* shown = qobject_cast<HVNetworkSyncViewController*>(delegate->networkSyncViewController);
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown->engine().isSyncing(); }, kWaitMs));
    auto* servers = shown->ui()->serverPopUpButton;

    // Every nearby service is the peer; only the name decides whether it is ours.
    const std::string url = peer->url();
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    const struct {
        const char* published;
        const char* resolved;
        QString title;
        bool enabled;
    } cases[] = {
        {"", "Study", "Study", true},  // not announced: nothing nearby is ours
        {"Study", "Study", "Study (this computer)", false},
        {"Study", "study", "study", true},
        {"Study (2)", "Study (2)", "Study (2) (this computer)", false},  // renamed after a name conflict
        {"Study (2)", "Den", "Den", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolved);
        sharing->name = c.published;
        DNSSDResolvedService service;
        service.service.name = c.resolved;
        service.port = port;
        service.addresses = {{DNSSDAddress::Family::IPv4, "127.0.0.1", 1}};
        shown->engine().serviceResolved(service);
        const int last = servers->count() - 1;
        EXPECT_EQ(servers->itemText(last).trimmed(), c.title);
        EXPECT_EQ(enabled(servers, last), c.enabled);
    }

    // A nearby server that is not ours is chosen like any other.
    const int den = servers->count() - 1;
    servers->setCurrentIndex(den);
    emit servers->activated(den);
    auto* packages = shown->ui()->syncPackagePopUpButton;
    ASSERT_TRUE(QTest::qWaitFor([&] { return packages->count() > 0; }, kWaitMs));
    EXPECT_EQ(items(packages), (QStringList{"Select One", "Demo", "Other"}));
}
