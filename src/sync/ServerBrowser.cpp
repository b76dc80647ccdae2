/*
 * Starts a DNS-SD search and keeps servers_ in step with it: the first handler adds each found
 * service once, the second drops lost ones, and the third sorts the list and tells the delegate.
 * start() always begins from stop(), so each search starts with an empty list.
 */
#include "sync/ServerBrowser.h"

#include "net/dnssd/DNSSDConstants.h"

#include <algorithm>
#include <locale>

namespace hv {

namespace {
// Case-blind, locale-aware order of two service names.
bool localizedCaseInsensitiveCompareByName(const DNSSDService& a, const DNSSDService& b) {
    // Built once for the process; if the environment names a locale the library cannot make, the
    // classic locale is used instead.
    static const std::locale locale = [] {
        try {
            return std::locale("");
        } catch (const std::exception&) {
            return std::locale::classic();
        }
    }();
    const auto& collate = std::use_facet<std::collate<char>>(locale);
    std::string left = a.name, right = b.name;
    for (auto* s : {&left, &right}) {
        for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return collate.compare(left.data(), left.data() + left.size(), right.data(), right.data() + right.size()) < 0;
}
}  // namespace

bool ServerBrowser::start() {
    // The old browser's handlers capture this, so it is stopped before the list is rebuilt.
    stop();
    netServiceBrowser_ = std::make_unique<DNSSDBrowser>();
    netServiceBrowser_->setHandlers({
        [this](const DNSSDService& service) {
            // A service reported twice, by DNSSDService equality, is listed once.
            if (std::find(servers_.begin(), servers_.end(), service) == servers_.end()) servers_.push_back(service);
        },
        [this](const DNSSDService& service) {
            servers_.erase(std::remove(servers_.begin(), servers_.end(), service), servers_.end());
        },
        [this] {
            sortServers();
            if (delegate_) delegate_->updateServerList();
        },
    });
    netServiceBrowser_->browse(kBonjourServiceType, kBonjourDomain);
    return true;
}

void ServerBrowser::stop() {
    if (netServiceBrowser_) netServiceBrowser_->stop();
    netServiceBrowser_.reset();
    servers_.clear();
}

void ServerBrowser::sortServers() {
    // A stable sort keeps names that compare equal in arrival order.
    std::stable_sort(servers_.begin(), servers_.end(), localizedCaseInsensitiveCompareByName);
}

}  // namespace hv
