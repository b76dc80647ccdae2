/*
 * Keeps one DNS-SD announcement of the sharing service through an owned DNSSDPublisher. start()
 * swaps in a fresh publisher whose handlers call didPublish and didNotPublish, and stop() drops
 * it. Those two handlers keep published_ and publishedName_ in step with the publisher's reports
 * and pass each report on to the listener, if one is set. Every step is logged, and errors are
 * written as a braced domain, code and description.
 */
#include "net/dnssd/HVBonjourManager.h"

#include "core/HVLog.h"
#include "net/dnssd/DNSSDPublisher.h"

namespace hv {

namespace {
// Renders an error as {domain = ...; code = ...; description = "...";} for the log; the doubled
// braces in the format are literal braces.
std::string errorDictionary(const HVError& error) {
    return fmt::format("{{domain = {}; code = {}; description = \"{}\";}}", error.domain, error.code,
                       error.description);
}
}  // namespace

HVBonjourManager::HVBonjourManager(std::uint16_t port, std::string name) : port_(port), name_(std::move(name)) {}

HVBonjourManager::~HVBonjourManager() = default;

void HVBonjourManager::setListener(HVBonjourManagerListener* listener) { listener_ = listener; }

std::string HVBonjourManager::serviceDescription() const {
    return fmt::format("<service {}.{} port {}>", kBonjourServiceType, kBonjourDomain, port_);
}

void HVBonjourManager::start() {
    HVLog("HVBonjourManager: start:");
    // One announcement per start; a second start must not leave the first one out there.
    netService_.reset();
    published_ = false;
    publishedName_.clear();
    netService_ = std::make_unique<DNSSDPublisher>();
    netService_->setPublishedHandler([this](const std::string& name) { didPublish(name); });
    netService_->setFailedHandler([this](const HVError& error) { didNotPublish(error); });
    netService_->publish(name_, kBonjourServiceType, kBonjourDomain, port_);
    HVLog("HVBonjourManager: start: netService: {}, netService.name: {}", serviceDescription(), name_);
}

void HVBonjourManager::stop() {
    HVLog("HVBonjourManager: stop:");
    netService_.reset();
    published_ = false;
    publishedName_.clear();
}

// The name comes from the publisher and can differ from name_ after a rename; publishedName()
// reports this one.
void HVBonjourManager::didPublish(const std::string& name) {
    published_ = true;
    publishedName_ = name;
    HVLog("HVBonjourManager: netServiceDidPublish: Published NSNetService: {}", serviceDescription());
    HVLog("HVBonjourManager: start: netService: {}, netService.name: {}", serviceDescription(), name);
    if (listener_) listener_->bonjourManagerDidPublish(name);
}

void HVBonjourManager::didNotPublish(const HVError& error) {
    HVLog("HVBonjourManager: netServiceDidNotPublish: Error: {}", errorDictionary(error));
    published_ = false;
    publishedName_.clear();
    if (listener_) listener_->bonjourManagerDidNotPublish(error);
}

}  // namespace hv
