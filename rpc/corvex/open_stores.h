// Opens the process-wide store handles from the configuration: the relational
// store, then the document store and the cache pools. A store that cannot be
// opened is logged and left unusable; it never stops the start-up.
#pragma once

#include "rpc/internal/config/config.h"

namespace corvex::rpc {

void OpenStores(const config::Config& c);

}  // namespace corvex::rpc
