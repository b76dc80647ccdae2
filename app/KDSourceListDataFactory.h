#pragma once
// Builds the navigation list's items and answers the list's data-source and
// delegate questions.
#include "SourceListItem.h"

#include <QMenu>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class SourceListView;
class QMouseEvent;

class KDSourceListDataFactory : public QObject {
    Q_OBJECT
public:
    /// A media module as the LIBRARY group shows it.
    struct ModuleEntry {
        QString title;
        long sortIndex = 0;
        std::any module;
    };
    using ModuleSource = std::function<std::vector<ModuleEntry>()>;

    explicit KDSourceListDataFactory(QObject* parent = nullptr);

    std::vector<std::shared_ptr<SourceListItem>> sourceListItems;
    std::shared_ptr<SourceListItem> libraryItem;

    /// Where module entries come from (the open databases).
    void setModuleSource(ModuleSource source) { moduleSource_ = std::move(source); }
    /// Called with the item of "Open ... In New Window".
    void setOpenInNewWindowHandler(std::function<void(const SourceListItem&)> handler) {
        openInNewWindow_ = std::move(handler);
    }
    void setSourceList(SourceListView* list) { sourceList_ = list; }

    void loadData();
    void loadDataFromCoreData();
    void unloadDataFromCoreData();
    void openItemInNewWindow(const SourceListItem& item);

    // Data source and delegate of the list.
    int numberOfChildrenOfItem(const SourceListItem* item) const;
    SourceListItem* childOfItem(int index, const SourceListItem* item) const;
    QString objectValueForItem(const SourceListItem* item) const;
    void setObjectValue(const QString& value, SourceListItem* item);
    bool isItemExpandable(const SourceListItem* item) const;
    bool itemHasBadge(const SourceListItem* item) const;
    long badgeValueForItem(const SourceListItem* item) const;
    bool itemHasIcon(const SourceListItem* item) const;
    QIcon iconForItem(const SourceListItem* item) const;
    /// The context menu for a mouse-down on item, or none.
    std::unique_ptr<QMenu> menuForEvent(const QMouseEvent& event, SourceListItem* item);
    bool shouldEditItem(const SourceListItem* item) const;
    bool isGroupAlwaysExpanded(const SourceListItem* item) const;
    bool isGroupItem(const SourceListItem* item) const;
    void deleteKeyPressedOnRows(const std::vector<int>& rows);

signals:
    /// The list was rebuilt and must reload.
    void reloadRequested();

private:
    ModuleSource moduleSource_;
    std::function<void(const SourceListItem&)> openInNewWindow_;
    SourceListView* sourceList_ = nullptr;
};
