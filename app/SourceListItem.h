#pragma once
// One node of the navigation list.
#include <QIcon>
#include <QString>

#include <any>
#include <memory>
#include <string>
#include <vector>

class SourceListItem {
public:
    static std::shared_ptr<SourceListItem> itemWithTitle(const QString& title, const QString& identifier);
    static std::shared_ptr<SourceListItem> itemWithTitle(const QString& title, const QString& identifier,
                                                         const QIcon& icon);

    QString title;
    QString identifier;
    QIcon icon;
    /// -1 means no badge.
    long badgeValue = -1;
    std::vector<std::shared_ptr<SourceListItem>> children;
    /// For module entries: the media module they stand for.
    std::any rootObject;
    /// The item this one is a child of (none for top-level items).
    SourceListItem* parent = nullptr;

    /// What an entry stands for, to find it again after the list was rebuilt: the
    /// identifier, and for module entries the module's object address in its store.
    struct Identity {
        QString identifier;
        std::string objectURI;
        bool operator==(const Identity&) const = default;
    };
    Identity identity() const;

    bool hasBadge() const { return badgeValue != -1; }
    bool hasChildren() const { return !children.empty(); }
    bool hasIcon() const { return !icon.isNull(); }
    /// Replaces the children and points them back at this item.
    void setChildren(std::vector<std::shared_ptr<SourceListItem>> items);
};
