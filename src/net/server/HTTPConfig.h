#pragma once
// What the server hands to each connection it creates.
#include "net/server/SerialQueue.h"

#include <string>

namespace hv {

struct HTTPConfig {
    /// The folder served, as it was when the connection was accepted.
    std::string documentRoot;
    /// The queue shared by all connections of the server.
    SerialQueue queue;
};

}  // namespace hv
