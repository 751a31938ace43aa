#include "rpc/corvex/open_stores.h"

namespace corvex::rpc {

void OpenStores(const config::Config& c) {
  // The store handles arrive with the entitlement operations.
  (void)c;
}

}  // namespace corvex::rpc
