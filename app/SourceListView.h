#pragma once
// The navigation list: group rows in small capitals that never take the
// selection and never collapse, entries with icons and badges.
#include <QAbstractItemModel>
#include <QTreeView>

#include "SourceListItem.h"

class KDSourceListDataFactory;
class SourceListItem;

/// Presents the factory's items to Qt's views.
class SourceListModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit SourceListModel(KDSourceListDataFactory* factory, QObject* parent = nullptr);
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void reload();

    static constexpr int kBadgeRole = Qt::UserRole + 1;
    static constexpr int kGroupRole = Qt::UserRole + 2;
    static SourceListItem* itemAt(const QModelIndex& index);

private:
    int rowOf(const SourceListItem* item) const;
    KDSourceListDataFactory* factory_;
};

class SourceListView : public QTreeView {
    Q_OBJECT
public:
    explicit SourceListView(QWidget* parent = nullptr);
    void setFactory(KDSourceListDataFactory* factory);
    SourceListModel* sourceModel() const { return model_; }

    /// Flat row number of the first selected entry, -1 when none.
    int selectedRow() const;
    /// Selects the entry at a flat row number (groups and entries counted); false when it is not selectable.
    bool selectRow(int row);
    /// The row of the entry standing for the same object (else the first with the same
    /// identifier); -1 when there is none.
    int rowOfIdentity(const SourceListItem::Identity& identity) const;
    /// The item at a flat row number.
    SourceListItem* itemAtRow(int row) const;
    int rowCountFlat() const;

signals:
    void selectionDidChange();

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QModelIndex indexAtRow(int row) const;
    KDSourceListDataFactory* factory_ = nullptr;
    SourceListModel* model_ = nullptr;
};
