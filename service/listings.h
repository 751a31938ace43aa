// The two read-only listings: the products an enterprise bought
// (buyProductList) and the members holding a seat of one purchased product
// (usePersonList).
//
// Each takes its request and returns a new response; a failed query answers
// like one that found nothing (an empty list). NULL or unexpected column
// values become 0 or empty text; no row is dropped for that. Requires the
// process-wide relational handle (entity/stores.h); safe from any thread.
// Both suspend the calling task while the relational store answers.
#pragma once

#include "rpc/pb/corvex.pb.h"

namespace corvex::service {

// The enterprise's purchased products, newest first.
BuyProductListResp BuyProductList(const BuyProductListReq& req);

// The product's held seats (status 1) whose member belongs to the seat's
// enterprise, once per role and department combination, by member name in
// pinyin (GBK) order.
UsePersonListResp UsePersonList(const UsePersonListReq& req);

}  // namespace corvex::service
