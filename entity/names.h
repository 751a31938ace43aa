// Names that the service shares with the rest of the platform: tables and
// their columns, the member document's fields, the order filter's keys and the
// cache keys. Other services read and write the same records under the same
// names, so every one of them is spelled here once and used from here.
#pragma once

#include <string_view>

namespace corvex::entity {

namespace table {
inline constexpr std::string_view kWaitEmpower = "quorvane_wait_empower";
inline constexpr std::string_view kPower = "quorvane_power";
inline constexpr std::string_view kOrderLink = "quorvane_order";
inline constexpr std::string_view kOrder = "dataexport_order";
inline constexpr std::string_view kCombo = "bigmember_combo";
inline constexpr std::string_view kService = "bigmember_service";
inline constexpr std::string_view kServiceUser = "bigmember_service_user";
}  // namespace table

namespace column {
// Shared by several tables.
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kEntId = "ent_id";
inline constexpr std::string_view kWaitEmpowerId = "wait_empower_id";
inline constexpr std::string_view kProductType = "product_type";
inline constexpr std::string_view kCreateTime = "create_time";
// quorvane_wait_empower.
inline constexpr std::string_view kUseCount = "use_count";
inline constexpr std::string_view kEmpowerCount = "empower_count";
inline constexpr std::string_view kProvinceCount = "province_count";
inline constexpr std::string_view kEndTime = "end_time";
// quorvane_power.
inline constexpr std::string_view kEntUserId = "ent_user_id";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kUpdateTime = "update_time";
// quorvane_order.
inline constexpr std::string_view kOrderId = "order_id";
// dataexport_order.
inline constexpr std::string_view kUserId = "user_id";
inline constexpr std::string_view kFilter = "filter";
inline constexpr std::string_view kVipStartTime = "vip_starttime";
inline constexpr std::string_view kVipEndTime = "vip_endtime";
// bigmember_combo.
inline constexpr std::string_view kServers = "s_servers";
// bigmember_service.
inline constexpr std::string_view kParentId = "i_pid";
inline constexpr std::string_view kServiceStatus = "i_status";
inline constexpr std::string_view kCountMonth = "s_count_month";
inline constexpr std::string_view kCountYear = "s_count_year";
// bigmember_service_user.
inline constexpr std::string_view kMainServiceId = "s_smainid";
inline constexpr std::string_view kServiceUserId = "s_userid";
inline constexpr std::string_view kServiceId = "s_serviceid";
inline constexpr std::string_view kFrequency = "i_frequency";
inline constexpr std::string_view kStartTime = "l_starttime";
inline constexpr std::string_view kServiceEndTime = "l_endtime";
inline constexpr std::string_view kServiceCreateTime = "l_createtime";
inline constexpr std::string_view kServiceUpdateTime = "l_updatetime";
// Columns of the seat listing's result (aliases included).
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kPhone = "phone";
inline constexpr std::string_view kMail = "mail";
inline constexpr std::string_view kDepartment = "department";
inline constexpr std::string_view kRole = "role";
}  // namespace column

// Keys of a membership order's filter.
namespace filter {
inline constexpr std::string_view kLevel = "level";
inline constexpr std::string_view kComboId = "comboId";
inline constexpr std::string_view kPayCycle = "payCycle";
inline constexpr std::string_view kServersId = "serversId";
}  // namespace filter

// The member document collection and the fields the grants write.
namespace field {
inline constexpr std::string_view kUserCollection = "user";
// Subscription.
inline constexpr std::string_view kVipTrial = "o_vipzv.i_trial";
inline constexpr std::string_view kVipArea = "o_vipzv.o_area";
inline constexpr std::string_view kVipBuySet = "o_vipzv.o_buyset";
inline constexpr std::string_view kVipStartTime = "l_vip_starttime";
inline constexpr std::string_view kVipEndTime = "l_vip_endtime";
inline constexpr std::string_view kVipStatus = "i_vip_status";
inline constexpr std::string_view kVipExpireTip = "i_vip_expire_tip";
inline constexpr std::string_view kVipBuyerClass = "o_vipzv.a_buyerclass";
// Keyword settings, reset when the member has none.
inline constexpr std::string_view kVipObject = "o_vipzv";
inline constexpr std::string_view kVipItemsMember = "a_items";
inline constexpr std::string_view kKeywordProjection = "{\"o_zv\":1,\"o_vipzv\":1}";
inline constexpr std::string_view kVipMatchWay = "o_vipzv.i_matchway";
inline constexpr std::string_view kVipRateMode = "o_vipzv.i_ratemode";
inline constexpr std::string_view kVipWxPush = "o_vipzv.i_wxpush";
inline constexpr std::string_view kVipAppPush = "o_vipzv.i_apppush";
inline constexpr std::string_view kVipProjectMatch = "o_vipzv.i_projectmatch";
inline constexpr std::string_view kVipInfoType = "o_vipzv.a_infotype";
inline constexpr std::string_view kVipItems = "o_vipzv.a_items";
inline constexpr std::string_view kVipModifyDate = "o_vipzv.l_modifydate";
// Membership.
inline constexpr std::string_view kMemberStatus = "i_member_status";
inline constexpr std::string_view kMemberStartTime = "i_member_starttime";
inline constexpr std::string_view kMemberEndTime = "i_member_endtime";
inline constexpr std::string_view kMainAccount = "i_mainaccount";
inline constexpr std::string_view kMemberWxPush = "o_member_zv.i_wxpush";
// The update operator of every write.
inline constexpr std::string_view kSet = "$set";
}  // namespace field

// Cached entitlement data of a member, on one cache pool. The formats take the
// member's user id text (and the day of the month) as they are.
namespace cache {
inline constexpr std::string_view kPoolCode = "newother";
inline constexpr std::string_view kBigMemberPowerUserIdPrefix = "bigmember_power_3_userid";
inline constexpr std::string_view kIndexMessagePrefix = "pl_indexMessage_";
inline constexpr std::string_view kBigMemberPowerPrefix = "bigmember_power_3_";
inline constexpr std::string_view kBaseInfoPrefix = "baseinfo_";
inline constexpr std::string_view kMenuPcPrefix = "zv_workdesktopmenu_10000_PC_";
inline constexpr std::string_view kMenuWxPrefix = "zv_workdesktopmenu_10000_WX_";
inline constexpr std::string_view kMenuAppPrefix = "zv_workdesktopmenu_10000_APP_";
// Followed by the day of the month, "_" and the user id.
inline constexpr std::string_view kUserPowerPrefix = "zv_userpowerredis_10000_";
}  // namespace cache

}  // namespace corvex::entity
