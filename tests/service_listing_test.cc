// The product and seat listings against the real relational store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "entity/stores.h"
#include "service/listings.h"
#include "tests/support/service_fixture.h"

namespace corvex::service {
namespace {

using testing::NewEntId;
using testing::SqlAdmin;

class ListingTest : public testing::ServiceStoreTest {};

// The counts and end_time arguments go into the statement as raw SQL, so a caller can pass NULL or
// must quote a literal itself; type and created are quoted here. The counts text must hold three
// comma-separated values, in the order use_count, empower_count, province_count. The result serves
// as the new product's id.
int64_t AddProduct(SqlAdmin& sql, int64_t ent_id, const std::string& type,
                   const std::string& counts, const std::string& end_time,
                   const std::string& created) {
  return sql.Exec(
      "INSERT INTO quorvane_wait_empower (ent_id, product_type, use_count, empower_count, "
      "province_count, end_time, create_time) VALUES (" +
      std::to_string(ent_id) + ", '" + type + "', " + counts + ", " + end_time + ", '" + created +
      "')");
}

TEST_F(ListingTest, ProductsOfTheEnterpriseNewestFirstWithNullsAsZeroAndEmpty) {
  SqlAdmin sql;
  const int64_t ent_id = NewEntId();
  // The products are inserted oldest, newest, middle, so neither ascending nor descending ids give
  // the expected order; a listing sorted by id instead of create_time fails here.
  const int64_t oldest =
      AddProduct(sql, ent_id, "VIP订阅", "1, 5, 2", "'2026-12-31 23:59:59'", "2024-01-01 08:00:00");
  const int64_t newest =
      AddProduct(sql, ent_id, "大会员", "NULL, NULL, NULL", "NULL", "2025-03-01 09:30:00");
  const int64_t middle =
      AddProduct(sql, ent_id, "超级订阅", "0, 3, 34", "'2026-06-30'", "2024-06-15 16:20:00");
  // This product has the latest create_time but belongs to another enterprise. Without the filter
  // on ent_id it would come first and make four entries.
  AddProduct(sql, NewEntId(), "VIP订阅", "1, 1, 1", "NULL", "2025-05-01 00:00:00");

  BuyProductListReq req;
  req.set_entid(ent_id);
  const BuyProductListResp resp = BuyProductList(req);

  EXPECT_EQ(resp.error_code(), 0);
  EXPECT_EQ(resp.error_msg(), "");
  ASSERT_EQ(resp.data_size(), 3);
  EXPECT_EQ(resp.data(0).wait_empower_id(), newest);
  EXPECT_EQ(resp.data(0).product_type(), "大会员");
  // The newest product was stored with NULL in its three counts and its end time, so these lines
  // check the mapping to 0 and empty text.
  EXPECT_EQ(resp.data(0).use_count(), 0);
  EXPECT_EQ(resp.data(0).empower_count(), 0);
  EXPECT_EQ(resp.data(0).province_count(), 0);
  EXPECT_EQ(resp.data(0).end_time(), "");
  EXPECT_EQ(resp.data(1).wait_empower_id(), middle);
  // An end time stored as a bare date comes back as it was written, with no time of day added.
  EXPECT_EQ(resp.data(1).end_time(), "2026-06-30");
  EXPECT_EQ(resp.data(2).wait_empower_id(), oldest);
  EXPECT_EQ(resp.data(2).product_type(), "VIP订阅");
  EXPECT_EQ(resp.data(2).use_count(), 1);
  EXPECT_EQ(resp.data(2).empower_count(), 5);
  EXPECT_EQ(resp.data(2).province_count(), 2);
  EXPECT_EQ(resp.data(2).end_time(), "2026-12-31 23:59:59");
}

TEST_F(ListingTest, AnEnterpriseWithoutProductsGetsAnEmptyAnswer) {
  BuyProductListReq req;
  req.set_entid(NewEntId());
  const BuyProductListResp resp = BuyProductList(req);
  EXPECT_EQ(resp.data_size(), 0);
  // A size of zero bytes is stronger than an empty list: no field of the answer, error code and
  // message included, carries a value to serialize.
  EXPECT_EQ(resp.ByteSizeLong(), 0u);
}

// One answer row flattened into a comparable value. A seat can give several of these, one per
// combination of role and department.
struct Holder {
  int64_t seat;
  std::string name, email, phone, department, role;
  // The tuple holds references to the members, so it must not outlive the Holder it came from.
  auto Tie() const { return std::tie(seat, name, email, phone, department, role); }
  bool operator==(const Holder& other) const { return Tie() == other.Tie(); }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print readable rows when a
// comparison fails, so it has to stay in the namespace of Holder.
std::ostream& operator<<(std::ostream& out, const Holder& h) {
  return out << "{" << h.seat << " " << h.name << " " << h.email << " " << h.phone << " "
             << h.department << " " << h.role << "}";
}

// Sets up one enterprise with one product and adds members, roles, departments and seats to it. It
// keeps a reference to the SqlAdmin, which must therefore outlive it.
class SeatListing {
 public:
  explicit SeatListing(SqlAdmin& sql) : sql_(sql), ent_id_(NewEntId()) {
    product_ = AddProduct(sql, ent_id_, "VIP订阅", "0, 9, 1", "NULL", "2025-01-01 00:00:00");
  }
  int64_t product() const { return product_; }
  int64_t ent_id() const { return ent_id_; }

  // An ent_id of 0 means the listing's own enterprise; another value puts the member elsewhere. An
  // empty mail is stored as NULL, not as empty text. The phone counter is raised before use, so
  // the first member gets 1380000 followed by 1001, and members of one listing have different
  // numbers.
  int64_t Member(const std::string& name, const std::string& mail, int64_t ent_id = 0) {
    return sql_.Exec("INSERT INTO quorvane_user (ent_id, name, phone, mail) VALUES (" +
                     std::to_string(ent_id == 0 ? ent_id_ : ent_id) + ", " + sql_.Text(name) +
                     ", '1380000" + std::to_string(++phones_) + "', " +
                     (mail.empty() ? std::string("NULL") : sql_.Text(mail)) + ")");
  }
  // Inserts a new role row and then links it, as the link needs the new id. Calling it twice for
  // one member gives that member two roles, which doubles the rows of the seat.
  void Role(int64_t member, const std::string& role) {
    const int64_t id = sql_.Exec("INSERT INTO quorvane_role (ent_id, name) VALUES (" +
                                 std::to_string(ent_id_) + ", " + sql_.Text(role) + ")");
    sql_.Exec("INSERT INTO quorvane_user_role (user_id, role_id) VALUES (" +
              std::to_string(member) + ", " + std::to_string(id) + ")");
  }
  // Works like Role: the department row comes first and the link row uses its id. Several
  // departments multiply with the member's roles in the listing.
  void Department(int64_t member, const std::string& department) {
    const int64_t id = sql_.Exec("INSERT INTO quorvane_department (ent_id, name) VALUES (" +
                                 std::to_string(ent_id_) + ", " + sql_.Text(department) + ")");
    sql_.Exec("INSERT INTO quorvane_department_user (user_id, dept_id) VALUES (" +
              std::to_string(member) + ", " + std::to_string(id) + ")");
  }
  // The seat carries the listing's product and enterprise whatever member is given, so a test can
  // seat a member of another enterprise or one that does not exist. Status 1 is the listed state;
  // the returned id is what the answer reports as quorvane_power_id.
  int64_t Seat(int64_t member, int status = 1) {
    return sql_.Exec(
        "INSERT INTO quorvane_power (wait_empower_id, ent_id, ent_user_id, status, create_time, "
        "update_time) VALUES (" +
        std::to_string(product_) + ", " + std::to_string(ent_id_) + ", " + std::to_string(member) +
        ", " + std::to_string(status) + ", NOW(), NOW())");
  }
  // Reads the number that Member generated. The member must exist, because the value is
  // dereferenced directly.
  std::string Phone(int64_t member) {
    return *sql_.Value("SELECT phone FROM quorvane_user WHERE id = " + std::to_string(member));
  }

 private:
  SqlAdmin& sql_;
  int64_t ent_id_;
  int64_t product_ = 0;
  int phones_ = 1000;
};

std::vector<Holder> Listed(int64_t product) {
  UsePersonListReq req;
  req.set_wait_empower_id(product);
  const UsePersonListResp resp = UsePersonList(req);
  // These are EXPECT and not ASSERT checks because a fatal assertion can't be used in a function
  // that returns a value. They also run for the failing query below, which must answer with code 0
  // and no message.
  EXPECT_EQ(resp.error_code(), 0);
  EXPECT_EQ(resp.error_msg(), "");
  std::vector<Holder> holders;
  for (const auto& entry : resp.data()) {
    holders.push_back({entry.quorvane_power_id(), entry.name(), entry.email(), entry.phone(),
                       entry.department(), entry.role()});
  }
  return holders;
}

TEST_F(ListingTest, SeatHoldersInPinyinOrderOncePerRoleAndDepartment) {
  SqlAdmin sql;
  SeatListing listing(sql);
  // Roles times departments gives the row count: 张三 has 2 x 1 and 王五 has 1 x 2, so two rows each.
  // The three members with neither still give one row each with empty texts, seven rows in total.
  const int64_t zhang = listing.Member("张三", "zhang@example.com");
  listing.Role(zhang, "管理员");
  listing.Role(zhang, "销售");
  listing.Department(zhang, "市场部");
  const int64_t li = listing.Member("李四", "");
  const int64_t wang = listing.Member("王五", "wang@example.com");
  listing.Role(wang, "投标专员");
  listing.Department(wang, "投标部");
  listing.Department(wang, "工程部");
  const int64_t ming = listing.Member("阿明", "ming@example.com");
  const int64_t bob = listing.Member("Bob", "bob@example.com");
  // Seat ids rise in the order zhang, li, wang, ming, bob, while the expected order is Bob, 阿明
  // (a), 李四 (li), 王五 (wang), 张三 (zhang). Sorting by id in either direction would not match.
  const int64_t seat_zhang = listing.Seat(zhang);
  const int64_t seat_li = listing.Seat(li);
  const int64_t seat_wang = listing.Seat(wang);
  const int64_t seat_ming = listing.Seat(ming);
  const int64_t seat_bob = listing.Seat(bob);
  // Not listed: a removed seat, another status, a member of another
  // enterprise and a seat whose member does not exist.
  listing.Seat(listing.Member("赵六", "zhao@example.com"), -1);
  listing.Seat(listing.Member("钱七", "qian@example.com"), 2);
  listing.Seat(listing.Member("孙八", "sun@example.com", NewEntId()));
  // Adding the product id to the large base gives different products different absent member ids.
  listing.Seat(9'000'000'000'000 + listing.product());

  std::vector<Holder> holders = Listed(listing.product());
  // Rows of one seat come in the database's order; compare them sorted.
  for (auto group = holders.begin(); group != holders.end();) {
    // The search starts at the group's own first row, which has the same seat, so group_end lies
    // beyond group and the loop moves on.
    auto group_end =
        std::find_if(group, holders.end(), [&](const Holder& h) { return h.seat != group->seat; });
    // Sorting stays within one seat, so the order of the seats themselves is still checked as the
    // listing returned it. The texts compare by bytes, which puts 工程部 before 投标部 and 管理员 before
    // 销售, as in the expected rows.
    std::sort(group, group_end, [](const Holder& a, const Holder& b) {
      return std::tie(a.department, a.role) < std::tie(b.department, b.role);
    });
    group = group_end;
  }
  const std::vector<Holder> expected = {
      {seat_bob, "Bob", "bob@example.com", listing.Phone(bob), "", ""},
      {seat_ming, "阿明", "ming@example.com", listing.Phone(ming), "", ""},
      {seat_li, "李四", "", listing.Phone(li), "", ""},
      {seat_wang, "王五", "wang@example.com", listing.Phone(wang), "工程部", "投标专员"},
      {seat_wang, "王五", "wang@example.com", listing.Phone(wang), "投标部", "投标专员"},
      {seat_zhang, "张三", "zhang@example.com", listing.Phone(zhang), "市场部", "管理员"},
      {seat_zhang, "张三", "zhang@example.com", listing.Phone(zhang), "市场部", "销售"},
  };
  EXPECT_EQ(holders, expected);
}

TEST_F(ListingTest, AProductWithoutSeatHoldersGetsAnEmptyAnswer) {
  SqlAdmin sql;
  SeatListing listing(sql);
  EXPECT_TRUE(Listed(listing.product()).empty());
}

TEST_F(ListingTest, AFailingQueryAnswersLikeAnEmptyResult) {
  SqlAdmin sql;
  SeatListing listing(sql);
  listing.Seat(listing.Member("张三", "zhang@example.com"));
  // Proves that the seat is listed while the store works, so the empty answer further down can
  // only come from the failure.
  ASSERT_EQ(Listed(listing.product()).size(), 1u);

  // A handle on a database that does not exist: every statement fails.
  testing::LogCapture log;
  // The store handle is a global, so the real one is kept here to be put back after the two calls.
  const auto real = entity::ZvMysql;
  auto broken = std::make_shared<mysql::Mysql>(*real);
  // The copy starts with the real handle's DB pointer. It is cleared and the name changed before
  // Init, so that the copy does not go on using the working connection.
  broken->DB = nullptr;
  broken->DBName = "corvex_service_no_such_database";
  broken->Init();
  entity::ZvMysql = broken;
  BuyProductListReq products;
  products.set_entid(listing.ent_id());
  const BuyProductListResp product_resp = BuyProductList(products);
  const std::vector<Holder> holders = Listed(listing.product());
  // Restored before the checks, so the code that runs after this point uses the real store again.
  entity::ZvMysql = real;

  EXPECT_EQ(product_resp.ByteSizeLong(), 0u);
  EXPECT_TRUE(holders.empty());
  // The answers look like empty results, so the log is where the failure shows.
  EXPECT_FALSE(log.Lines().empty());
}

}  // namespace
}  // namespace corvex::service
