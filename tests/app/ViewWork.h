#pragma once
// What an item view does for its model's changes, counted, so that a test can tell
// work per change from work per row: cells measured for their size (the view's
// delegate is replaced by this one), cells told they changed, cells inserted.
#include <QAbstractItemView>
#include <QStyledItemDelegate>

namespace hvtest {

class ViewWork : public QStyledItemDelegate {
public:
    explicit ViewWork(QAbstractItemView* view) : QStyledItemDelegate(view) {
        view->setItemDelegate(this);
        QAbstractItemModel* model = view->model();
        connect(model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
            changed += (to.row() - from.row() + 1) * (to.column() - from.column() + 1);
        });
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this, model](const QModelIndex& parent, int first, int last) {
                    inserted += (last - first + 1) * model->columnCount(parent);
                });
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        ++measured;
        return QStyledItemDelegate::sizeHint(option, index);
    }

    mutable long measured = 0;
    long changed = 0;
    long inserted = 0;
};

}  // namespace hvtest
