// The SQL texts of the entitlement operations. Other services of the platform
// run the same statements against the same tables, so the texts (line breaks,
// tabs and doubled blanks included) stay exactly as they are. Values always
// travel as bound parameters.
#pragma once

#include <string_view>

namespace corvex::service {

// The seat holders of one purchased product (bound: wait_empower_id), one row
// per role and department combination, by member name in pinyin order.
inline constexpr std::string_view kUsePersonListStatement =
    "select a.id,c.name,c.phone,c.mail,g.name as department,e.name as role from quorvane_power a "
    "\n\t\tINNER JOIN quorvane_user c on (a.ent_user_id=c.id and a.ent_id = c.ent_id) "
    "\n\t\tLEFT JOIN quorvane_user_role d on (c.id=d.user_id) "
    "\n\t\tLEFT JOIN quorvane_role e on (d.role_id=e.id) "
    "\n\t\tLEFT JOIN quorvane_department_user f on (a.ent_user_id=f.user_id) "
    "\n\t\tLEFT JOIN quorvane_department g on (g.id=f.dept_id) "
    "\n\t\twhere a.wait_empower_id = ? and a.status = 1"
    "\n\t\torder by convert(c.name using gbk) COLLATE gbk_chinese_ci asc";

// Purchased products of an enterprise, newest first.
inline constexpr std::string_view kBuyProductListOrder = "create_time desc";

// Services in use and their parents.
inline constexpr std::string_view kServiceParentFields = "id,i_pid";

// A member's live row of one effective service (bound: service id, user id).
inline constexpr std::string_view kServiceUserLookupStatement =
    "select * from bigmember_service_user where s_serviceid = ? and s_userid = ? and  i_status "
    "!= -1";

// Extends every row of a member and effective service (bound: count, update
// time, start, end, status, service id, user id).
inline constexpr std::string_view kServiceUserAddStatement =
    "update bigmember_service_user set i_frequency = i_frequency + ?,l_updatetime = ?,l_starttime "
    "= ?,l_endtime = ?,i_status = ? where s_serviceid = ? and s_userid = ?";

// The same, with the count put in place of the stored one.
inline constexpr std::string_view kServiceUserPutInPlaceStatement =
    "update bigmember_service_user set i_frequency = ?,l_updatetime = ?,l_starttime = ?,l_endtime "
    "= ?,i_status = ? where s_serviceid = ? and s_userid = ?";

}  // namespace corvex::service
