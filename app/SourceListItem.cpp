/*
 * Makes navigation items and gives each one an identity that can be matched again after the list
 * is rebuilt; children keep a raw back-pointer to the item that set them.
 */
#include "SourceListItem.h"

#include "store/HVMediaModule.h"

std::shared_ptr<SourceListItem> SourceListItem::itemWithTitle(const QString& title, const QString& identifier) {
    auto item = std::make_shared<SourceListItem>();
    item->title = title;
    item->identifier = identifier;
    return item;
}

std::shared_ptr<SourceListItem> SourceListItem::itemWithTitle(const QString& title, const QString& identifier,
                                                              const QIcon& icon) {
    auto item = itemWithTitle(title, identifier);
    item->icon = icon;
    return item;
}

void SourceListItem::setChildren(std::vector<std::shared_ptr<SourceListItem>> items) {
    children = std::move(items);
    // Only children given through here get their parent pointer; items pushed onto children
    // directly keep whatever parent they had.
    for (auto& child : children) child->parent = this;
}

SourceListItem::Identity SourceListItem::identity() const {
    Identity identity{identifier, {}};
    // The pointer form of any_cast yields null when rootObject is empty or holds another type; an
    // empty or false module also leaves objectURI empty.
    if (const auto* module = std::any_cast<hv::HVMediaModule>(&rootObject); module && *module) {
        identity.objectURI = module->objectID().URIRepresentation();
    }
    return identity;
}
