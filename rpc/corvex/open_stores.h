// Opens the process-wide store handles from the configuration: the relational
// store, then the document store and the cache pools. A store that cannot be
// opened is logged and left unusable; it never stops the start-up.
// Suspends the calling task while the relational store is connected and
// pinged (entity/stores.h); the other stores connect on first use.
#pragma once

#include "rpc/internal/config/config.h"

namespace corvex::rpc {

void OpenStores(const config::Config& c);

}  // namespace corvex::rpc
