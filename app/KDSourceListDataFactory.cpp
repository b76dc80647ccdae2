/*
 * Builds the tree shown in the navigation list and answers the list view's questions about it. The
 * top-level groups are WELCOME, LIBRARY and TOOLS, plus SHARING when the advanced sharing setting
 * is on. loadData rebuilds every group. loadDataFromCoreData refreshes only the LIBRARY entries
 * from the module source, and unloadDataFromCoreData empties them. Each of the three emits
 * reloadRequested so the view redraws. The LIBRARY item is created by whichever loader runs first
 * and is then kept, so its children are swapped in place. A right or control click on a library
 * entry gives a menu whose action passes a copy of that entry to the new-window callback.
 */
#include "KDSourceListDataFactory.h"

#include "HVImages.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/UserDefaults.h"

#include <QMouseEvent>

#include <algorithm>

KDSourceListDataFactory::KDSourceListDataFactory(QObject* parent) : QObject(parent) {}

void KDSourceListDataFactory::loadData() {
    hv::HVLog("KDSourceListDataFactory: loadData:");
    if (!libraryItem) libraryItem = SourceListItem::itemWithTitle("LIBRARY", "library");

    auto welcome = SourceListItem::itemWithTitle("WELCOME", "welcomeView");
    welcome->setChildren(
        {SourceListItem::itemWithTitle("Gettting Started", "getttingStartedView", HVImages::icon("24-gift.png"))});
    // This also emits reloadRequested once, before the top-level list below is rebuilt; the final
    // emit covers the finished tree.
    loadDataFromCoreData();

    auto tools = SourceListItem::itemWithTitle("TOOLS", "tools");
    tools->setChildren({
        SourceListItem::itemWithTitle("iOS Sharing Packages", "sharingPackages", HVImages::icon("19-gear.png")),
        SourceListItem::itemWithTitle("iOS Databases", "iOSDatabases", HVImages::icon("117-todo.png")),
    });

    // The top-level order is fixed: WELCOME, LIBRARY, TOOLS, then SHARING only when enabled.
    sourceListItems.clear();
    sourceListItems.push_back(welcome);
    sourceListItems.push_back(libraryItem);
    sourceListItems.push_back(tools);
    // The setting is read on every load, so changing it takes effect at the next loadData.
    if (hv::UserDefaults::standard().boolForKey(hv::kShowAdvancedSharingOptionsKey)) {
        auto syncing = SourceListItem::itemWithTitle("SHARING", "syncing");
        syncing->setChildren({
            SourceListItem::itemWithTitle("Update From Network", "updateFromNetwork", HVImages::icon("55-network.png")),
            SourceListItem::itemWithTitle("Update From USB", "updateFromUSB", HVImages::icon("57-download.png")),
            SourceListItem::itemWithTitle("Copy To USB", "toHardDrive", HVImages::icon("40-inbox.png")),
            SourceListItem::itemWithTitle("Sharing", "sharing", HVImages::icon("77-ekg.png")),
        });
        sourceListItems.push_back(syncing);
    }
    emit reloadRequested();
}

void KDSourceListDataFactory::loadDataFromCoreData() {
    hv::HVLog("loadDataFromCoreData:");
    if (!libraryItem) libraryItem = SourceListItem::itemWithTitle("LIBRARY", "library");
    // With no module source set, the library ends up with no entries.
    std::vector<ModuleEntry> modules = moduleSource_ ? moduleSource_() : std::vector<ModuleEntry>{};
    // A stable sort keeps the source's order among equal indexes. For example, sortIndex 2, 1, 1
    // for A, B, C gives B, C, A.
    std::stable_sort(modules.begin(), modules.end(),
                     [](const ModuleEntry& a, const ModuleEntry& b) { return a.sortIndex < b.sortIndex; });
    std::vector<std::shared_ptr<SourceListItem>> entries;
    for (auto& module : modules) {
        // The identifier is the title with a prefix, e.g. "Movies" becomes "MediaModuleMovies".
        // Two modules with the same title therefore share an identifier.
        auto item =
            SourceListItem::itemWithTitle(module.title, "MediaModule" + module.title, HVImages::icon("46-movie2.png"));
        item->rootObject = module.module;
        hv::HVLog("loadDataFromCoreData: found media module: {}", module.title.toStdString());
        entries.push_back(item);
    }
    libraryItem->setChildren(std::move(entries));
    emit reloadRequested();
}

void KDSourceListDataFactory::unloadDataFromCoreData() {
    hv::HVLog("KDSourceListDataFactory: unloadDataFromCoreData:");
    if (libraryItem) libraryItem->setChildren({});
    emit reloadRequested();
}

void KDSourceListDataFactory::openItemInNewWindow(const SourceListItem& item) {
    hv::HVLog("openItemInNewWindow: sender: {}", item.title.toStdString());
    if (openInNewWindow_) openInNewWindow_(item);
}

// A null item stands for the root, so the answer is the number of top-level groups.
int KDSourceListDataFactory::numberOfChildrenOfItem(const SourceListItem* item) const {
    return static_cast<int>(item ? item->children.size() : sourceListItems.size());
}

SourceListItem* KDSourceListDataFactory::childOfItem(int index, const SourceListItem* item) const {
    const auto& list = item ? item->children : sourceListItems;
    // An out-of-range index gives nullptr instead of touching the vector.
    if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
    return list[static_cast<size_t>(index)].get();
}

QString KDSourceListDataFactory::objectValueForItem(const SourceListItem* item) const {
    return item ? item->title : QString();
}

void KDSourceListDataFactory::setObjectValue(const QString& value, SourceListItem* item) {
    if (item) item->title = value;
}

bool KDSourceListDataFactory::isItemExpandable(const SourceListItem* item) const { return item && item->hasChildren(); }
bool KDSourceListDataFactory::itemHasBadge(const SourceListItem* item) const { return item && item->hasBadge(); }
// Returns -1 when there is no item.
long KDSourceListDataFactory::badgeValueForItem(const SourceListItem* item) const {
    return item ? item->badgeValue : -1;
}
bool KDSourceListDataFactory::itemHasIcon(const SourceListItem* item) const { return item && item->hasIcon(); }
QIcon KDSourceListDataFactory::iconForItem(const SourceListItem* item) const { return item ? item->icon : QIcon(); }
bool KDSourceListDataFactory::shouldEditItem(const SourceListItem*) const { return false; }

// The match is by identifier, so only items whose identifier is in this list stay expanded.
bool KDSourceListDataFactory::isGroupAlwaysExpanded(const SourceListItem* item) const {
    if (!item) return false;
    static const QStringList groups = {"library", "playlists", "syncing", "welcomeView", "tools"};
    return groups.contains(item->identifier);
}

// Any item without a parent is drawn as a group header.
bool KDSourceListDataFactory::isGroupItem(const SourceListItem* item) const { return item && !item->parent; }

std::unique_ptr<QMenu> KDSourceListDataFactory::menuForEvent(const QMouseEvent& event, SourceListItem* item) {
    const bool rightDown = event.button() == Qt::RightButton;
    const bool controlClick = event.button() == Qt::LeftButton &&
                              (event.modifiers() & Qt::MetaModifier || event.modifiers() & Qt::ControlModifier);
    // Only a press with the right button, or with the left button plus Meta or Control, gives a
    // menu. For a qualifying click on a non-library item, the menu is empty.
    if (event.type() != QEvent::MouseButtonPress || !(rightDown || controlClick)) return nullptr;
    auto menu = std::make_unique<QMenu>();
    if (item && libraryItem && item->parent == libraryItem.get()) {
        // The item is copied so the action does not rely on the entry surviving a later refill of
        // the library.
        const SourceListItem target = *item;
        QAction* open = menu->addAction(QStringLiteral("Open %1 In New Window").arg(item->title));
        connect(open, &QAction::triggered, this, [this, target] { openItemInNewWindow(target); });
    }
    return menu;
}

// Rows cannot be deleted from the list; the key press is ignored.
void KDSourceListDataFactory::deleteKeyPressedOnRows(const std::vector<int>&) {}
