// Seat assignment and removal, the grant dispatch by product type and the
// revocation, against the real stores.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "entity/stores.h"
#include "service/seats.h"
#include "tests/support/service_fixture.h"

namespace corvex::service {
namespace {

using testing::LocalTimeText;
using testing::MakeProduct;
using testing::MongoAdmin;
using testing::NewEntId;
using testing::OrderSetup;
using testing::Product;
using testing::RedisMonitor;
using testing::SqlAdmin;

// Each test makes its own product, so seats, member document and service rows are found by that
// product's ids and tests do not see each other's data.
class SeatTest : public testing::ServiceStoreTest {};

// An ent_id of 0 stands for the product's own enterprise. The response comes back unchecked, so
// that each test judges error code and status itself.
AddUsePersonResp Assign(const Product& product, int64_t member, int64_t ent_id = 0) {
  AddUsePersonReq req;
  req.set_wait_empower_id(product.wait_empower_id);
  req.set_ent_user_id(member);
  req.set_entid(ent_id == 0 ? product.ent_id : ent_id);
  return AddUsePerson(req);
}

// Takes the id of the seat row, not the member's id; SeatId or PlaceSeat supplies it. Removal
// answers with the same response type as assignment, so both are read through data().status().
AddUsePersonResp Remove(int64_t seat) {
  DelUsePersonReq req;
  req.set_quorvane_power_id(seat);
  return DelUsePerson(req);
}

// Renders each row as "[id ent_id ent_user_id status]" in id order with nothing between rows, so
// one comparison catches an extra row, a lost row or a changed column. Seat 7 of enterprise 3 held
// by member 501 gives "[7 3 501 1]"; a product without seats gives "".
std::string SeatsOf(SqlAdmin& sql, const Product& product) {
  std::string text;
  for (const auto& row : sql.Query(
           "SELECT id, ent_id, ent_user_id, status FROM quorvane_power WHERE wait_empower_id = " +
           std::to_string(product.wait_empower_id) + " ORDER BY id")) {
    text += "[" + row[0].value_or("NULL") + " " + row[1].value_or("NULL") + " " +
            row[2].value_or("NULL") + " " + row[3].value_or("NULL") + "]";
  }
  return text;
}

// The member must already have a row for this product, since the result is dereferenced unchecked.
// Status is not part of the condition, so a removed seat is found as well.
int64_t SeatId(SqlAdmin& sql, const Product& product, int64_t member) {
  return std::stoll(*sql.Value("SELECT id FROM quorvane_power WHERE wait_empower_id = " +
                               std::to_string(product.wait_empower_id) +
                               " AND ent_user_id = " + std::to_string(member)));
}

// A seat row written straight into the table, so no grant runs.
int64_t PlaceSeat(SqlAdmin& sql, const Product& product, int64_t member) {
  // Callers use the result as the new row's id. Status 1 marks the seat as held.
  return sql.Exec(
      "INSERT INTO quorvane_power (wait_empower_id, ent_id, ent_user_id, status, create_time, "
      "update_time) VALUES (" +
      std::to_string(product.wait_empower_id) + ", " + std::to_string(product.ent_id) + ", " +
      std::to_string(member) + ", 1, NOW(), NOW())");
}

// Both statuses differ from the -2 that a revocation writes, and both start times are set, so a
// change to any of them is visible.
const char* const kEntitledMember =
    R"({"i_vip_status": 2, "i_member_status": 3, "l_vip_starttime": {"$numberLong": "1700000000"},
        "i_member_starttime": {"$numberLong": "1700000000"}, "s_nickname": "张伟"})";

TEST_F(SeatTest, AssigningTwiceKeepsOneRowAndHoldsItAgain) {
  SqlAdmin sql;
  const Product product = MakeProduct(sql, {.product_type = "数据报告", .filter = "{}"});
  const AddUsePersonResp first = Assign(product, 501);
  EXPECT_EQ(first.data().status(), 1);
  const int64_t seat = SeatId(sql, product, 501);
  EXPECT_EQ(SeatsOf(sql, product),
            "[" + std::to_string(seat) + " " + std::to_string(product.ent_id) + " 501 1]");
  // Puts the row in a state the second assignment must change: status 1 can then only come from
  // that call, and the old update_time differs from the current clock even if the test runs within
  // one second.
  sql.Exec(
      "UPDATE quorvane_power SET status = -1, create_time = '2020-01-01 00:00:00', "
      "update_time = '2020-01-01 00:00:00' WHERE id = " +
      std::to_string(seat));

  // Passes a different enterprise on purpose; the row must still carry the product's own ent_id
  // afterwards.
  const AddUsePersonResp second = Assign(product, 501, NewEntId());

  EXPECT_EQ(second.error_code(), 0);
  EXPECT_EQ(second.error_msg(), "");
  EXPECT_EQ(second.data().status(), 1);
  // Same row, held again, its enterprise and creation time kept.
  EXPECT_EQ(SeatsOf(sql, product),
            "[" + std::to_string(seat) + " " + std::to_string(product.ent_id) + " 501 1]");
  EXPECT_EQ(sql.Value("SELECT create_time FROM quorvane_power WHERE id = " + std::to_string(seat)),
            "2020-01-01 00:00:00");
  EXPECT_NE(sql.Value("SELECT update_time FROM quorvane_power WHERE id = " + std::to_string(seat)),
            "2020-01-01 00:00:00");
}

// Goes through the real removal instead of an UPDATE. The unchanged row id in the last check
// proves that the row went from 1 to -1 and back, with no second row inserted.
TEST_F(SeatTest, ReassigningARemovedSeatReusesItsRow) {
  SqlAdmin sql;
  const Product product = MakeProduct(sql, {.product_type = "数据报告", .filter = "{}"});
  Assign(product, 77);
  const int64_t seat = SeatId(sql, product, 77);
  EXPECT_EQ(Remove(seat).data().status(), 1);
  EXPECT_EQ(sql.Value("SELECT status FROM quorvane_power WHERE id = " + std::to_string(seat)),
            "-1");
  EXPECT_EQ(Assign(product, 77).data().status(), 1);
  EXPECT_EQ(SeatsOf(sql, product),
            "[" + std::to_string(seat) + " " + std::to_string(product.ent_id) + " 77 1]");
}

// Each case breaks one condition of the grant: the link to an order, the order itself, or the
// product type. Type names must match exactly, as a trailing blank or another letter case already
// counts as a different product.
TEST_F(SeatTest, WithoutAnOrderOrWithAnotherProductTypeTheSeatIsWrittenAndNothingGranted) {
  struct Case {
    const char* name;
    OrderSetup setup;
  };
  const std::string start = LocalTimeText(-std::chrono::hours(1));
  const std::string end = LocalTimeText(std::chrono::hours(24 * 30));
  // Carries area and newBuyset, which the subscription grant reads, together with level and
  // serversId, so a missing grant cannot be put down to an empty filter.
  const std::string filter = R"({"area": {}, "newBuyset": {}, "level": 3, "serversId": "11"})";
  const Case cases[] = {
      {"no order link",
       {.product_type = "VIP订阅",
        .filter = filter,
        .start = start,
        .end = end,
        .link_order = false}},
      {"order missing",
       {.product_type = "VIP订阅",
        .filter = filter,
        .start = start,
        .end = end,
        .write_order = false}},
      {"other product", {.product_type = "数据报告", .filter = filter, .start = start, .end = end}},
      {"trailing blank",
       {.product_type = "VIP订阅 ", .filter = filter, .start = start, .end = end}},
      {"lower case", {.product_type = "vip订阅", .filter = filter, .start = start, .end = end}},
      {"membership with blank",
       {.product_type = "大会员 ", .filter = filter, .start = start, .end = end}},
  };
  SqlAdmin sql;
  MongoAdmin mongo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Started before the assignment and new for each case, so the commands it collects belong to
    // this case.
    RedisMonitor monitor;
    const Product product = MakeProduct(sql, c.setup);
    mongo.PutMember(product.user_id, kEntitledMember);
    const std::string before = mongo.Document(product.user_id);

    EXPECT_EQ(Assign(product, 9).data().status(), 1);
    // A grant goes on working after the call has returned. Without this wait the checks below
    // could pass before a stray write arrived.
    testing::WaitForFollowUps();

    EXPECT_NE(SeatsOf(sql, product), "");
    EXPECT_EQ(mongo.Document(product.user_id), before);
    EXPECT_TRUE(monitor.CollectMentioning(product.user_id).empty());
    EXPECT_EQ(sql.Value("SELECT COUNT(*) FROM bigmember_service_user WHERE s_userid = '" +
                        product.user_id + "'"),
              "0");
  }
}

// Status 1 says that the statement ran, not that a row changed: an id that matches nothing still
// answers 1, while a failing statement answers 0.
TEST_F(SeatTest, RemovingAnUnknownSeatAnswersOneAndRevokesNothing) {
  SqlAdmin sql;
  MongoAdmin mongo;
  // An entitled member of a membership product with a held seat: everything
  // a revocation would touch, so that a stray one shows.
  const Product product = MakeProduct(sql, {.product_type = "大会员", .filter = "{}"});
  mongo.PutMember(product.user_id, kEntitledMember);
  sql.Exec(
      "INSERT INTO bigmember_service_user (s_smainid, s_userid, s_serviceid, i_frequency, "
      "i_status) VALUES (11, '" +
      product.user_id + "', 11, 30, 0)");
  PlaceSeat(sql, product, 12);
  // Inserted and then deleted to get an id that did belong to this product, the case where a
  // revocation by mistake would be most likely to find its member.
  const int64_t gone = PlaceSeat(sql, product, 13);
  sql.Exec("DELETE FROM quorvane_power WHERE id = " + std::to_string(gone));
  // Taken after the delete, so it holds just the seat of member 12.
  const std::string seats = SeatsOf(sql, product);
  const std::string document = mongo.Document(product.user_id);

  const struct {
    const char* name;
    int64_t seat;
  } cases[] = {
      {"never written", 9'100'000'000'000 + NewEntId()},
      {"deleted seat of this product", gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisMonitor monitor;
    const AddUsePersonResp resp = Remove(c.seat);
    EXPECT_EQ(resp.error_code(), 0);
    EXPECT_EQ(resp.data().status(), 1);

    EXPECT_EQ(SeatsOf(sql, product), seats) << "the held seat stays held";
    EXPECT_EQ(mongo.Document(product.user_id), document);
    EXPECT_EQ(sql.Value("SELECT CONCAT(i_frequency, ' ', i_status) FROM bigmember_service_user "
                        "WHERE s_userid = '" +
                        product.user_id + "'"),
              "30 0");
    EXPECT_TRUE(monitor.CollectMentioning(product.user_id).empty());
  }
}

TEST_F(SeatTest, RevocationSetsTheOrderMembersStatusAndClearsTheCaches) {
  // The field is the status that the product type revokes, and deletes is the number of DEL
  // commands that name the member: 6 for either subscription type, 13 for the membership.
  struct Case {
    const char* product_type;
    const char* field;
    size_t deletes;
  };
  const Case cases[] = {
      {"VIP订阅", "i_vip_status", 6},
      {"超级订阅", "i_vip_status", 6},
      {"大会员", "i_member_status", 13},
  };
  SqlAdmin sql;
  MongoAdmin mongo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product_type);
    const Product product = MakeProduct(sql, {.product_type = c.product_type, .filter = "{}"});
    mongo.PutMember(product.user_id, kEntitledMember);
    sql.Exec(
        "INSERT INTO bigmember_service_user (s_smainid, s_userid, s_serviceid, i_frequency, "
        "i_status) VALUES (11, '" +
        product.user_id + "', 11, 30, 0)");
    // Placed by SQL because an assignment would run the grant, which changes the document and adds
    // its own DEL commands to the count.
    const int64_t seat = PlaceSeat(sql, product, 12);
    // A second seat of the same product shows that removal goes by seat id and not by product.
    const int64_t other_seat = PlaceSeat(sql, product, 13);  // stays held
    RedisMonitor monitor;

    EXPECT_EQ(Remove(seat).data().status(), 1);

    // The seat row gets -1 but the member's status gets -2. The "$numberInt" in the text also pins
    // the stored kind, as a 64-bit or double -2 would print differently.
    EXPECT_EQ(mongo.Field(product.user_id, c.field).json, R"({ "v" : { "$numberInt" : "-2" } })");
    // Times and the other status stay; service rows are not touched.
    EXPECT_EQ(mongo.Field(product.user_id, "l_vip_starttime").json,
              R"({ "v" : { "$numberLong" : "1700000000" } })");
    EXPECT_EQ(mongo.Field(product.user_id, "i_member_starttime").json,
              R"({ "v" : { "$numberLong" : "1700000000" } })");
    // For the subscription types this is i_member_status, which started at 3; for the membership
    // it is i_vip_status, which started at 2.
    const std::string untouched =
        std::string(c.field) == "i_vip_status" ? "i_member_status" : "i_vip_status";
    EXPECT_NE(mongo.Field(product.user_id, untouched).json, R"({ "v" : { "$numberInt" : "-2" } })");
    EXPECT_EQ(sql.Value("SELECT CONCAT(i_frequency, ' ', i_status) FROM bigmember_service_user "
                        "WHERE s_userid = '" +
                        product.user_id + "'"),
              "30 0");
    EXPECT_EQ(SeatsOf(sql, product),
              "[" + std::to_string(seat) + " " + std::to_string(product.ent_id) + " 12 -1][" +
                  std::to_string(other_seat) + " " + std::to_string(product.ent_id) + " 13 1]");
    const auto deletes = monitor.CollectMentioning(product.user_id);
    EXPECT_EQ(deletes.size(), c.deletes);
    // Two elements mean the command name and one key, so the caches are cleared one DEL per key.
    for (const auto& command : deletes) {
      EXPECT_EQ(command.size(), 2u);
      EXPECT_EQ(command[0], "DEL");
    }
  }
}

// The second removal finds the row at -1 already and still revokes, so the earlier status is not a
// condition. One monitor spans both calls: 6 deletes each, 12 together.
TEST_F(SeatTest, RemovingTheSameSeatTwiceRevokesTwice) {
  SqlAdmin sql;
  MongoAdmin mongo;
  const Product product = MakeProduct(sql, {.product_type = "VIP订阅", .filter = "{}"});
  mongo.PutMember(product.user_id, kEntitledMember);
  const int64_t seat = PlaceSeat(sql, product, 5);
  RedisMonitor monitor;
  EXPECT_EQ(Remove(seat).data().status(), 1);
  EXPECT_EQ(Remove(seat).data().status(), 1);
  EXPECT_EQ(monitor.CollectMentioning(product.user_id).size(), 12u);
  EXPECT_EQ(mongo.Field(product.user_id, "i_vip_status").json,
            R"({ "v" : { "$numberInt" : "-2" } })");
}

TEST_F(SeatTest, WithTheDocumentStoreDownRemovalStillWritesTheSeatAndClearsTheCaches) {
  SqlAdmin sql;
  const Product product = MakeProduct(sql, {.product_type = "大会员", .filter = "{}"});
  const int64_t seat = PlaceSeat(sql, product, 5);
  RedisMonitor monitor;
  testing::LogCapture log;
  // The handle is shared by the whole process, so it is saved here and put back right after the
  // call; later tests need the real store.
  const auto real = entity::Mgo;
  entity::InitMongo(",", "lumo", 2);  // no client can be made from this address list
  const AddUsePersonResp resp = Remove(seat);
  entity::Mgo = real;

  EXPECT_EQ(resp.data().status(), 1);
  EXPECT_EQ(sql.Value("SELECT status FROM quorvane_power WHERE id = " + std::to_string(seat)),
            "-1");
  // The same 13 deletes as with the store up: a failed document update does not stop the cache
  // clearing.
  EXPECT_EQ(monitor.CollectMentioning(product.user_id).size(), 13u);
  EXPECT_GE(log.CountStartingWith("mgo init error:"), 1);
}

TEST_F(SeatTest, AFailedSeatStatementAnswersZeroWithTheResultPresent) {
  SqlAdmin sql;
  const Product product = MakeProduct(sql, {.product_type = "数据报告", .filter = "{}"});
  testing::LogCapture log;
  const auto real = entity::ZvMysql;
  // Works on a copy so that the real handle stays as it was. Only the database name differs, which
  // makes the statements fail while address and login remain the configured ones.
  auto broken = std::make_shared<mysql::Mysql>(*real);
  broken->DB = nullptr;
  broken->DBName = "corvex_service_no_such_database";
  broken->Init();
  entity::ZvMysql = broken;
  const AddUsePersonResp assigned = Assign(product, 5);
  // Any id will do, since the statement fails whatever row it names.
  const AddUsePersonResp removed = Remove(1);
  entity::ZvMysql = real;

  for (const AddUsePersonResp* resp : {&assigned, &removed}) {
    EXPECT_EQ(resp->error_code(), 0);
    EXPECT_TRUE(resp->has_data());
    EXPECT_EQ(resp->data().status(), 0);
    // The byte 0x1a is 26, that is field 3 with wire type 2 (3 * 8 + 2), and 0x00 is its length:
    // the result is present but empty, because a status of 0 is not written. The length 2 is
    // passed explicitly, as the string would otherwise end at the zero byte.
    EXPECT_EQ(resp->SerializeAsString(), std::string("\x1a\x00", 2));
  }
  // The failed assignment left no row behind.
  EXPECT_EQ(SeatsOf(sql, product), "");
}

}  // namespace
}  // namespace corvex::service
