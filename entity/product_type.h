// Product types: the text of a product_type column names what an enterprise
// bought. Only three values carry an entitlement; they are compared byte for
// byte (no trimming, no case folding), so "VIP订阅 " or "vip订阅" grant nothing.
#pragma once

#include <string_view>

namespace corvex::entity {

inline constexpr std::string_view kProductVip = "VIP订阅";
inline constexpr std::string_view kProductSuperVip = "超级订阅";
inline constexpr std::string_view kProductBigMember = "大会员";

// "VIP订阅" or "超级订阅": a personal subscription.
inline bool IsSubscriptionProduct(std::string_view product_type) {
  return product_type == kProductVip || product_type == kProductSuperVip;
}

// "大会员": a membership with its service allowances.
inline bool IsMembershipProduct(std::string_view product_type) {
  return product_type == kProductBigMember;
}

}  // namespace corvex::entity
