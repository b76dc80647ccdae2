/*
 * Adapts KDSourceListDataFactory's data-source calls to Qt's item model. Each index carries its
 * SourceListItem pointer, and a null item stands for the root in every factory call.
 * SourceListView shows the model with groups always expanded and a delegate that draws headings
 * and badges. Selection, cursor movement and lookups use flat row numbers, which count each group
 * and then its children: groups A (2 entries) and B (1 entry) give A=0, A's entries 1 and 2, B=3,
 * B's entry 4. setFactory must be called before anything that uses model_.
 */
#include "SourceListView.h"

#include "KDSourceListDataFactory.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

namespace {

class SourceListDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Group rows get no selection background, only bold text at 85% size in the disabled text
        // colour, indented 6 px and aligned to the bottom of the row.
        if (index.data(SourceListModel::kGroupRole).toBool()) {
            painter->save();
            QFont font = option.font;
            font.setBold(true);
            font.setPointSizeF(font.pointSizeF() * 0.85);
            painter->setFont(font);
            painter->setPen(option.palette.color(QPalette::Disabled, QPalette::Text));
            painter->drawText(option.rect.adjusted(6, 0, 0, 0), Qt::AlignLeft | Qt::AlignBottom,
                              index.data(Qt::DisplayRole).toString());
            painter->restore();
            return;
        }
        QStyleOptionViewItem opt = option;
        // The list's cursor without a selection (at launch) is not the page shown: no frame for it.
        if (!(opt.state & QStyle::State_Selected)) opt.state &= ~QStyle::State_HasFocus;
        const QVariant badge = index.data(SourceListModel::kBadgeRole);
        QRect badgeRect;
        if (badge.isValid()) {
            const QString text = QString::number(badge.toLongLong());
            // The badge is the text width plus 12 px of padding and sits 6 px from the right edge.
            // With an advance of 14 and rect.right() 200, w is 26, the badge starts at 168 and the
            // entry's own text area ends at 164, so the title never runs under it.
            const int w = opt.fontMetrics.horizontalAdvance(text) + 12;
            const int h = opt.fontMetrics.height();
            badgeRect = QRect(opt.rect.right() - w - 6, opt.rect.center().y() - h / 2, w, h);
            opt.rect.setRight(badgeRect.left() - 4);
        }
        QStyledItemDelegate::paint(painter, opt, index);
        if (badge.isValid()) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            // A corner radius of half the height gives the badge rounded ends.
            path.addRoundedRect(badgeRect, badgeRect.height() / 2.0, badgeRect.height() / 2.0);
            const bool selected = option.state & QStyle::State_Selected;
            // The colours swap on a selected row, so the badge stays readable on the highlight.
            painter->fillPath(path, selected ? QColor(255, 255, 255) : QColor(130, 145, 165));
            painter->setPen(selected ? option.palette.color(QPalette::Highlight) : QColor(255, 255, 255));
            QFont font = option.font;
            font.setBold(true);
            painter->setFont(font);
            painter->drawText(badgeRect, Qt::AlignCenter, QString::number(badge.toLongLong()));
            painter->restore();
        }
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Rows are at least 26 px high for groups and 22 px for entries, whatever the style asks
        // for.
        size.setHeight(std::max(size.height(), index.data(SourceListModel::kGroupRole).toBool() ? 26 : 22));
        return size;
    }
};

}  // namespace

SourceListModel::SourceListModel(KDSourceListDataFactory* factory, QObject* parent)
    : QAbstractItemModel(parent), factory_(factory) {}

SourceListItem* SourceListModel::itemAt(const QModelIndex& index) {
    // The pointer is the one index() passed to createIndex; an invalid index gives null, which
    // means the root.
    return index.isValid() ? static_cast<SourceListItem*>(index.internalPointer()) : nullptr;
}

// Finds the item's position among its siblings by asking the factory for each child in turn; -1
// when the factory no longer lists it.
int SourceListModel::rowOf(const SourceListItem* item) const {
    const SourceListItem* parent = item->parent;
    const int n = factory_->numberOfChildrenOfItem(parent);
    for (int i = 0; i < n; ++i) {
        if (factory_->childOfItem(i, parent) == item) return i;
    }
    return -1;
}

QModelIndex SourceListModel::index(int row, int column, const QModelIndex& parent) const {
    // The model has one column; every other column has no index.
    if (column != 0) return {};
    SourceListItem* child = factory_->childOfItem(row, itemAt(parent));
    // When the factory gives no child for that row, the index is invalid.
    return child ? createIndex(row, 0, child) : QModelIndex();
}

QModelIndex SourceListModel::parent(const QModelIndex& child) const {
    SourceListItem* item = itemAt(child);
    // Top-level items have no parent pointer, so their parent is the invalid root index.
    if (!item || !item->parent) return {};
    const int row = rowOf(item->parent);
    return row < 0 ? QModelIndex() : createIndex(row, 0, item->parent);
}

int SourceListModel::rowCount(const QModelIndex& parent) const {
    // Following Qt's convention, only column 0 has children.
    if (parent.column() > 0) return 0;
    return factory_->numberOfChildrenOfItem(itemAt(parent));
}

int SourceListModel::columnCount(const QModelIndex&) const { return 1; }

QVariant SourceListModel::data(const QModelIndex& index, int role) const {
    const SourceListItem* item = itemAt(index);
    if (!item) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            // Display and edit share the factory's text, so an editor opens with the current
            // title.
            return factory_->objectValueForItem(item);
        case Qt::DecorationRole:
            return factory_->itemHasIcon(item) ? QVariant(factory_->iconForItem(item)) : QVariant();
        case kBadgeRole:
            // When there is no badge, the variant is invalid; the delegate tests for exactly that
            // with isValid().
            return factory_->itemHasBadge(item) ? QVariant::fromValue<qlonglong>(factory_->badgeValueForItem(item))
                                                : QVariant();
        case kGroupRole:
            return factory_->isGroupItem(item);
        default:
            return {};
    }
}

bool SourceListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    SourceListItem* item = itemAt(index);
    // Only EditRole is accepted; the text goes to the factory, and then just this one index is
    // reported as changed.
    if (!item || role != Qt::EditRole) return false;
    factory_->setObjectValue(value.toString(), item);
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags SourceListModel::flags(const QModelIndex& index) const {
    const SourceListItem* item = itemAt(index);
    if (!item) return Qt::NoItemFlags;
    // Group rows are headings: shown, never selectable.
    if (factory_->isGroupItem(item)) return Qt::ItemIsEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Edit triggers are switched off in the view, so an editable entry is only edited when the
    // code starts it.
    if (factory_->shouldEditItem(item)) f |= Qt::ItemIsEditable;
    return f;
}

// Nothing happens between begin and end: the factory has already rebuilt its items. The reset
// makes views drop every index, together with the item pointers those indexes hold.
void SourceListModel::reload() {
    beginResetModel();
    endResetModel();
}

SourceListView::SourceListView(QWidget* parent) : QTreeView(parent) {
    setHeaderHidden(true);
    // There are no expand arrows and no user collapsing, because the reload handler expands every
    // group.
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIndentation(8);
    setIconSize(QSize(16, 16));
    setItemDelegate(new SourceListDelegate(this));
    // Context menus come from the factory through mousePressEvent, not from Qt's context-menu
    // event.
    setContextMenuPolicy(Qt::NoContextMenu);
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Base, QColor(0xe4, 0xe9, 0xef));
    setPalette(p);
}

void SourceListView::setFactory(KDSourceListDataFactory* factory) {
    factory_ = factory;
    // The model belongs to the view and reads everything from the factory it is given.
    model_ = new SourceListModel(factory, this);
    setModel(model_);
    connect(factory, &KDSourceListDataFactory::reloadRequested, this, [this] {
        model_->reload();
        // Every group is always expanded.
        expandAll();
    });
    // selectionModel() exists only once setModel has run, so this connection must follow it.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &SourceListView::selectionDidChange);
}

// Walks groups and their direct children in display order, counting both, as in the A/B example
// above; a row past the end gives an invalid index. Only two levels are counted.
QModelIndex SourceListView::indexAtRow(int row) const {
    int n = 0;
    for (int g = 0; g < model_->rowCount(); ++g) {
        const QModelIndex group = model_->index(g, 0);
        if (n++ == row) return group;
        for (int c = 0; c < model_->rowCount(group); ++c) {
            if (n++ == row) return model_->index(c, 0, group);
        }
    }
    return {};
}

int SourceListView::rowCountFlat() const {
    int n = 0;
    // Each group counts once, plus the number of its children: the A/B example gives (1+2)+(1+1) =
    // 5.
    for (int g = 0; g < model_->rowCount(); ++g) n += 1 + model_->rowCount(model_->index(g, 0));
    return n;
}

int SourceListView::rowOfIdentity(const SourceListItem::Identity& identity) const {
    const int n = rowCountFlat();
    // A full match on identifier and object address is tried only when the entry had an address.
    if (!identity.objectURI.empty()) {
        for (int row = 0; row < n; ++row) {
            // Every row below rowCountFlat() has an item, so the pointer is not null here.
            if (itemAtRow(row)->identity() == identity) return row;
        }
    }
    // The same module rebuilt into a new store file has a new address but the same entry.
    for (int row = 0; row < n; ++row) {
        if (itemAtRow(row)->identifier == identity.identifier) return row;
    }
    return -1;
}

SourceListItem* SourceListView::itemAtRow(int row) const { return SourceListModel::itemAt(indexAtRow(row)); }

int SourceListView::selectedRow() const {
    // With single selection there is at most one selected index.
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return -1;
    const QModelIndex target = selected.first();
    for (int row = 0, n = rowCountFlat(); row < n; ++row) {
        if (indexAtRow(row) == target) return row;
    }
    return -1;
}

bool SourceListView::selectRow(int row) {
    const QModelIndex index = indexAtRow(row);
    // Group rows and rows out of range clear the selection instead of selecting, and the call
    // returns false.
    if (!index.isValid() || !(model_->flags(index) & Qt::ItemIsSelectable)) {
        selectionModel()->clearSelection();
        return false;
    }
    // ClearAndSelect replaces the selection and moves the cursor to that index; the resulting
    // selectionChanged reaches selectionDidChange.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    return true;
}

QModelIndex SourceListView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
    // Arrow keys pass over group rows to the next entry in their direction.
    int step = 0;
    if (cursorAction == MoveUp || cursorAction == MovePrevious || cursorAction == MoveEnd) step = -1;
    if (cursorAction == MoveDown || cursorAction == MoveNext || cursorAction == MoveHome) step = 1;
    if (step == 0) return QTreeView::moveCursor(cursorAction, modifiers);
    const int n = rowCountFlat();
    // Home starts before the first row and searches down, and End starts after the last row and
    // searches up, so each lands on the first or last selectable entry. For other moves the start
    // is the current row, and it stays -1 when the cursor is on no row, so Down then finds the
    // first entry.
    int row = cursorAction == MoveHome ? -1 : cursorAction == MoveEnd ? n : -1;
    if (cursorAction != MoveHome && cursorAction != MoveEnd) {
        for (int r = 0; r < n; ++r) {
            if (indexAtRow(r) == currentIndex()) row = r;
        }
    }
    for (int r = row + step; r >= 0 && r < n; r += step) {
        const QModelIndex candidate = indexAtRow(r);
        if (model_->flags(candidate) & Qt::ItemIsSelectable) return candidate;
    }
    // When there is no selectable row in that direction, the cursor stays where it is.
    return currentIndex();
}

void SourceListView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (factory_) {
        // The factory sees every press, including presses on empty space, where the item is null.
        // Any menu it returns consumes the press, and an empty menu consumes it without being
        // shown.
        auto menu = factory_->menuForEvent(*event, SourceListModel::itemAt(index));
        if (menu) {
            if (!menu->isEmpty()) menu->exec(event->globalPosition().toPoint());
            return;
        }
    }
    // A click on a group row leaves the selection where it was.
    if (index.isValid() && !(model_->flags(index) & Qt::ItemIsSelectable)) return;
    QTreeView::mousePressEvent(event);
}

void SourceListView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        // Delete and Backspace are always consumed. The factory gets a single row, which is -1
        // when nothing is selected.
        if (factory_) factory_->deleteKeyPressedOnRows({selectedRow()});
        return;
    }
    QTreeView::keyPressEvent(event);
}
