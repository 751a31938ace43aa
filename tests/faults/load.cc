/*
 * Builds one enterprise with two products in MySQL and MongoDB, loads the service with random
 * calls against it, and judges the recorded answers. LoadFixture::Make writes the rows and keeps
 * their ids; the driver's threads loop in Run, draw a call from those ids, send it through the
 * free CallOnce and append the Answer under mu_, which wakes WaitFor. Stop joins the threads and
 * returns the answers. Disallowed, ShowsStoreFailure and Summarize look at the answers themselves,
 * while LostWrites and PendingAssignments compare them with the seat rows read back from MySQL.
 */
#include "tests/faults/load.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "framework/observability/grpc_code_name.h"
#include "rpc/pb/corvex.pb.h"
#include "tests/support/service_fixture.h"

namespace corvex::faults {
namespace {

using testing::SqlAdmin;

// These strings form the last part of the gRPC path and also label the counts in Summarize, so
// they must match the service's method names letter for letter.
const char* NameOf(Method method) {
  switch (method) {
    case Method::kBuyProductList:
      return "buyProductList";
    case Method::kUsePersonList:
      return "usePersonList";
    case Method::kAddUsePerson:
      return "addUsePerson";
    case Method::kDelUsePerson:
      return "delUsePerson";
  }
  // Reached only for a value outside the enum. Without a default case, compilers can warn when a
  // new enumerator is not handled above.
  return "";
}

std::string PathOf(Method method) { return std::string("/Corvex/") + NameOf(method); }

std::string StatusName(grpc::StatusCode code) {
  return std::string(framework::observability::GrpcCodeName(code));
}

// The status of an assignment or removal answered OK; -1 when malformed.
int64_t SeatStatus(const Answer& answer) {
  // Removals are parsed with the assignment's response type too, which relies on both replies
  // having the same layout on the wire.
  AddUsePersonResp response;
  // The code is tested first, so the bytes of a failed call are not parsed. This -1 has nothing to
  // do with the -1 that LostWrites expects in the status column of a removed seat.
  if (answer.code != grpc::StatusCode::OK || !response.ParseFromString(answer.bytes) ||
      !response.has_data()) {
    return -1;
  }
  return response.data().status();
}

// Splices its arguments into the statement as they stand, so each entry of `values` must already
// be a parenthesised, quoted row. At least one entry is needed: with none the statement would end
// after VALUES, which MySQL rejects.
void InsertRows(SqlAdmin& sql, const std::string& table, const std::string& columns,
                const std::vector<std::string>& values) {
  std::string statement = "INSERT INTO " + table + " (" + columns + ") VALUES ";
  for (size_t i = 0; i < values.size(); ++i) statement += (i ? "," : "") + values[i];
  sql.Exec(statement);
}

}  // namespace

// The start value is computed once, on the first call, and the atomic increment gives concurrent
// load threads different ids without a lock.
int64_t NewMemberId() {
  static std::atomic<int64_t> next{5'000'000'000'000 + testing::NewEntId()};
  return next.fetch_add(1);
}

LoadFixture LoadFixture::Make(int seats) {
  SqlAdmin sql;
  testing::MongoAdmin mongo;
  testing::EnsureServiceCatalogue(sql);
  LoadFixture f;
  f.ent_id = testing::NewEntId();
  const std::string ent = std::to_string(f.ent_id);
  // The orders began a day ago and end in a year, so the present lies well inside their term for
  // the whole run.
  const std::string start = testing::LocalTimeText(-std::chrono::hours(24));
  const std::string end = testing::LocalTimeText(std::chrono::hours(24 * 365));

  // Writes three linked rows and returns the id of the first, the wait_empower_id that requests
  // carry. The quorvane_order row must come last because it joins the ids of the other two.
  auto product = [&](const std::string& type, const std::string& filter, const std::string& user) {
    const int64_t id = sql.Exec(
        "INSERT INTO quorvane_wait_empower (ent_id, product_type, use_count, empower_count, "
        "province_count, end_time, create_time) VALUES (" +
        ent + ", " + sql.Text(type) + ", 0, 100000, 1, '2030-12-31 23:59:59', NOW())");
    const int64_t order = sql.Exec(
        "INSERT INTO dataexport_order (product_type, user_id, filter, vip_starttime, vip_endtime) "
        "VALUES (" +
        sql.Text(type) + ", " + sql.Text(user) + ", " + sql.Text(filter) + ", " + sql.Text(start) +
        ", " + sql.Text(end) + ")");
    sql.Exec("INSERT INTO quorvane_order (wait_empower_id, order_id) VALUES (" +
             std::to_string(id) + ", " + std::to_string(order) + ")");
    return id;
  };
  const std::string subscriber = testing::NewUserId();
  f.membership_user = testing::NewUserId();
  mongo.PutMember(subscriber, R"({"o_vipzv": {"a_items": []}})");
  mongo.PutMember(f.membership_user, R"({"i_member_status": 0})");
  f.subscription_product = product(
      "VIP订阅",
      R"({"area": {"北京": []}, "newBuyset": {"upgrade": 1, "areacount": 1, "newcitys": [1], )"
      R"("buyerclasscount": 1}})",
      subscriber);
  f.membership_product =
      product("大会员", R"({"level": 2, "comboId": 0, "payCycle": 3, "serversId": "30"})",
              f.membership_user);

  std::vector<std::string> members;
  for (int i = 0; i < seats; ++i) {
    members.push_back("(" + ent + ", '成员" + std::to_string(i) + "', '1390000" +
                      std::to_string(1000 + i) + "', 'm" + std::to_string(i) + "@example.com')");
  }
  // InsertRows needs at least one row. A fixture without seats is still usable: the driver then
  // turns its removals into assignments.
  if (seats == 0) return f;
  InsertRows(sql, "quorvane_user", "ent_id, name, phone, mail", members);
  // The user ids are assigned by MySQL, so they are read back by enterprise before the seat rows
  // can refer to them.
  const auto member_ids =
      sql.Query("SELECT id FROM quorvane_user WHERE ent_id = " + ent + " ORDER BY id");
  std::vector<std::string> seat_rows;
  for (const auto& row : member_ids) {
    // All prepared seats belong to the subscription product, which is why LostWrites adds that
    // product to the ones it reads.
    seat_rows.push_back("(" + std::to_string(f.subscription_product) + ", " + ent + ", " +
                        row[0].value_or("0") + ", 1, NOW(), NOW())");
  }
  InsertRows(sql, "quorvane_power",
             "wait_empower_id, ent_id, ent_user_id, status, create_time, update_time", seat_rows);
  for (const auto& row :
       sql.Query("SELECT id FROM quorvane_power WHERE ent_id = " + ent + " ORDER BY id")) {
    f.seats.push_back(std::stoll(row[0].value_or("0")));
  }
  return f;
}

// Copies into the Answer just those ids that the method sends, so later checks can tell what a
// call was about; the other arguments are ignored. A removal, for example, uses `seat` alone, and
// its product and member stay 0.
Answer CallOnce(const testing::RawClient& client, Method method, int64_t product, int64_t member,
                int64_t seat, int64_t ent_id, std::chrono::milliseconds deadline) {
  Answer answer;
  answer.method = method;
  std::string request;
  switch (method) {
    case Method::kBuyProductList: {
      BuyProductListReq r;
      r.set_entid(ent_id);
      request = r.SerializeAsString();
      break;
    }
    case Method::kUsePersonList: {
      UsePersonListReq r;
      r.set_wait_empower_id(product);
      answer.product = product;
      request = r.SerializeAsString();
      break;
    }
    case Method::kAddUsePerson: {
      AddUsePersonReq r;
      r.set_wait_empower_id(product);
      r.set_ent_user_id(member);
      r.set_entid(ent_id);
      answer.product = product;
      answer.member = member;
      request = r.SerializeAsString();
      break;
    }
    case Method::kDelUsePerson: {
      DelUsePersonReq r;
      r.set_quorvane_power_id(seat);
      answer.seat = seat;
      request = r.SerializeAsString();
      break;
    }
  }
  // The empty third argument means that the load sends no credentials.
  testing::RawReply reply = client.Call(PathOf(method), request, {}, deadline);
  answer.code = reply.code;
  answer.message = std::move(reply.message);
  answer.bytes = std::move(reply.bytes);
  return answer;
}

// The fixture is kept by reference and must outlive the driver. The threads start in the body,
// after all members are initialised, because Run uses them at once.
LoadDriver::LoadDriver(const std::string& target, const LoadFixture& fixture, int threads,
                       std::chrono::milliseconds pause, std::chrono::milliseconds deadline)
    : fixture_(fixture), pause_(pause), deadline_(deadline), client_(target) {
  for (int i = 0; i < threads; ++i) {
    // The seed is drawn on the constructing thread and each caller gets its own generator, so
    // drawing random numbers needs no lock.
    threads_.emplace_back([this, seed = std::random_device{}()] { Run(seed); });
  }
}

// Destroying a thread that is still joinable would end the process. After an explicit Stop this
// second one finds no threads and does nothing but copy the answers.
LoadDriver::~LoadDriver() { Stop(); }

// Both targets count from the moment of the call: with 40 answers recorded, WaitFor(10, 2) waits
// for 50 answers and two more failures than before. The wait releases mu_, so the callers can go
// on recording.
bool LoadDriver::WaitFor(int answers, int failures) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t answers_wanted = answers_.size() + static_cast<size_t>(answers);
  const int failures_wanted = failures_ + failures;
  return grew_.wait_for(lock, std::chrono::seconds(60), [&] {
    return answers_.size() >= answers_wanted && failures_ >= failures_wanted;
  });
}

// Each caller finishes the call it is in and records the answer before it sees the flag, so this
// can take as long as the deadline plus a pause.
std::vector<Answer> LoadDriver::Stop() {
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
  // Emptying the list lets Stop run again, as the destructor does, without joining a thread twice.
  threads_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  return answers_;
}

void LoadDriver::Run(unsigned seed) {
  std::mt19937_64 random(seed);
  while (!stop_) {
    // The call is made without mu_, so a slow answer does not hold up the other callers.
    Answer answer = CallOnce(random);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The answer must be examined before it is moved from. Counting and appending under one lock
      // keeps failures_ in step with answers_ for WaitFor.
      if (ShowsStoreFailure(answer)) ++failures_;
      answers_.push_back(std::move(answer));
    }
    grew_.notify_all();
    std::this_thread::sleep_for(pause_);
  }
}

Answer LoadDriver::CallOnce(std::mt19937_64& random) {
  // 40% assignments (half of them of each product), 20% removals, 40% listings.
  const int roll = static_cast<int>(random() % 10);
  const int64_t product =
      random() % 2 ? fixture_.subscription_product : fixture_.membership_product;
  if (roll < 2) {
    // The shared counter hands each seat to one caller. Once it has passed the last seat, rolls 0
    // and 1 fall through to the assignment below, so assignments rise from 40% to 60% of the
    // calls.
    const size_t seat = next_seat_.fetch_add(1);
    if (seat < fixture_.seats.size()) {
      // The qualifier is needed because the plain name would find the member function.
      return faults::CallOnce(client_, Method::kDelUsePerson, 0, 0, fixture_.seats[seat],
                              fixture_.ent_id, deadline_);
    }
  }
  if (roll < 6) {
    return faults::CallOnce(client_, Method::kAddUsePerson, product, NewMemberId(), 0,
                            fixture_.ent_id, deadline_);
  }
  const Method listing = roll < 8 ? Method::kBuyProductList : Method::kUsePersonList;
  return faults::CallOnce(client_, listing, product, 0, 0, fixture_.ent_id, deadline_);
}

// Judges the status code first, and the body only for OK. The code and message open each
// complaint, so a failed expectation can be read without the Answer.
std::string Disallowed(const Answer& answer, const LoadFixture& fixture, AnswerRules rules) {
  const std::string what = std::string(NameOf(answer.method)) + " answered " +
                           StatusName(answer.code) + " \"" + answer.message + "\"";
  switch (answer.code) {
    case grpc::StatusCode::OK:
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      // The lower-case text is the service's own time-out; "Deadline Exceeded" is what the gRPC
      // client reports when its longer deadline runs out, acceptable only while the service stops.
      return answer.message == "context deadline exceeded" ||
                     (rules.stopping && answer.message == "Deadline Exceeded")
                 ? ""
                 : what;
    case grpc::StatusCode::UNKNOWN:
      return answer.message == "service overloaded" ? "" : what;
    case grpc::StatusCode::UNAVAILABLE:
      return answer.message == "circuit breaker is open" || rules.stopping ? "" : what;
    case grpc::StatusCode::CANCELLED:
      return rules.stopping ? "" : what;
    default:
      return what;
  }
  switch (answer.method) {
    case Method::kBuyProductList: {
      BuyProductListResp response;
      if (!response.ParseFromString(answer.bytes)) return what + " with undecodable bytes";
      if (response.error_code() != 0 || !response.error_msg().empty())
        return what + " with error fields";
      // An empty list is permitted here and counted by ShowsStoreFailure instead.
      if (response.data_size() == 0) return "";
      std::set<std::pair<int64_t, std::string>> listed;
      for (const auto& item : response.data())
        listed.emplace(item.wait_empower_id(), item.product_type());
      const std::set<std::pair<int64_t, std::string>> expected = {
          {fixture.subscription_product, "VIP订阅"}, {fixture.membership_product, "大会员"}};
      // The set ignores order but also hides repeats: three items with one product listed twice
      // would equal `expected`, and the size check rejects them.
      return listed == expected && response.data_size() == 2 ? "" : what + " with foreign products";
    }
    case Method::kUsePersonList: {
      UsePersonListResp response;
      if (!response.ParseFromString(answer.bytes)) return what + " with undecodable bytes";
      if (response.error_code() != 0 || !response.error_msg().empty())
        return what + " with error fields";
      for (const auto& seat : response.data()) {
        if (seat.quorvane_power_id() <= 0 || seat.name().empty()) return what + " with a bad seat";
      }
      return "";
    }
    case Method::kAddUsePerson:
    case Method::kDelUsePerson: {
      AddUsePersonResp response;
      if (!response.ParseFromString(answer.bytes)) return what + " with undecodable bytes";
      if (response.error_code() != 0 || !response.error_msg().empty())
        return what + " with error fields";
      if (!response.has_data()) return what + " without data";
      const int64_t status = response.data().status();
      return status == 0 || status == 1 ? "" : what + " with status " + std::to_string(status);
    }
  }
  return what;
}

// Refusals such as an open circuit breaker do not count, nor does a malformed seat answer, whose
// SeatStatus is -1; Disallowed reports that one.
bool ShowsStoreFailure(const Answer& answer) {
  if (answer.code == grpc::StatusCode::DEADLINE_EXCEEDED) return true;
  if (answer.code != grpc::StatusCode::OK) return false;
  switch (answer.method) {
    case Method::kAddUsePerson:
    case Method::kDelUsePerson:
      return SeatStatus(answer) == 0;
    case Method::kBuyProductList:
      // A response with no field set serialises to zero bytes, so an empty product list shows
      // without parsing.
      return answer.bytes.empty();
    case Method::kUsePersonList:
      // An empty seat list proves nothing, since the membership product starts without seats.
      return false;
  }
  return false;
}

// The nested maps sort methods and outcomes by name, so equal counts give equal text. A malformed
// seat answer shows up as "OK/-1".
std::string Summarize(const std::vector<Answer>& answers) {
  std::map<std::string, std::map<std::string, int>> counts;
  for (const Answer& answer : answers) {
    std::string outcome = StatusName(answer.code);
    if (answer.code != grpc::StatusCode::OK) outcome += " \"" + answer.message + "\"";
    if (answer.code == grpc::StatusCode::OK &&
        (answer.method == Method::kAddUsePerson || answer.method == Method::kDelUsePerson)) {
      outcome += "/" + std::to_string(SeatStatus(answer));
    } else if (answer.code == grpc::StatusCode::OK && answer.method == Method::kBuyProductList) {
      outcome += answer.bytes.empty() ? "/empty" : "/listed";
    }
    ++counts[NameOf(answer.method)][outcome];
  }
  std::ostringstream text;
  for (const auto& [method, outcomes] : counts) {
    text << method << ":";
    for (const auto& [outcome, count] : outcomes) text << " " << outcome << " " << count;
    text << "; ";
  }
  return text.str();
}

namespace {

// A pair maps to a list of statuses, not to one, so that a seat written twice stays visible to
// LostWrites.
struct SeatRows {
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> by_pair;  // statuses
  std::map<int64_t, int64_t> by_id;                                     // status
};

// The seat rows of the given purchased products.
SeatRows ReadSeats(const std::set<int64_t>& products) {
  SeatRows rows;
  // MySQL does not accept an empty IN list.
  if (products.empty()) return rows;
  std::string in;
  for (const int64_t product : products) in += (in.empty() ? "" : ",") + std::to_string(product);
  SqlAdmin sql;
  for (const auto& row : sql.Query("SELECT id, wait_empower_id, ent_user_id, status FROM "
                                   "quorvane_power WHERE wait_empower_id IN (" +
                                   in + ")")) {
    const int64_t id = std::stoll(row[0].value_or("0"));
    const int64_t status = std::stoll(row[3].value_or("0"));
    rows.by_pair[{std::stoll(row[1].value_or("0")), std::stoll(row[2].value_or("0"))}].push_back(
        status);
    rows.by_id[id] = status;
  }
  return rows;
}

std::set<int64_t> AssignedProducts(const std::vector<Answer>& answers) {
  std::set<int64_t> products;
  for (const Answer& answer : answers) {
    // Other methods either write no seat or, like removals, leave the product at 0.
    if (answer.method == Method::kAddUsePerson) products.insert(answer.product);
  }
  return products;
}

}  // namespace

// Judges by a single reading of the rows, taken after the answers were collected; answers without
// status 1 promise nothing and are skipped.
std::vector<std::string> LostWrites(const std::vector<Answer>& answers,
                                    const LoadFixture& fixture) {
  std::set<int64_t> products = AssignedProducts(answers);
  products.insert(fixture.subscription_product);  // the seats that the load removes
  const SeatRows rows = ReadSeats(products);
  std::vector<std::string> lost;
  for (const Answer& answer : answers) {
    if (SeatStatus(answer) != 1) continue;
    if (answer.method == Method::kAddUsePerson) {
      const auto it = rows.by_pair.find({answer.product, answer.member});
      // Exactly one row with status 1 is required: {}, {-1} and {1, 1} all count as lost. This
      // holds because NewMemberId never repeats a member and the load removes none of the seats it
      // assigned.
      if (it == rows.by_pair.end() || it->second != std::vector<int64_t>{1}) {
        lost.push_back("assignment of member " + std::to_string(answer.member) + " to product " +
                       std::to_string(answer.product));
      }
    } else if (answer.method == Method::kDelUsePerson) {
      const auto it = rows.by_id.find(answer.seat);
      // A removal marks the row with -1 and leaves it in place, so a missing row is reported as
      // well.
      if (it == rows.by_id.end() || it->second != -1) {
        lost.push_back("removal of seat " + std::to_string(answer.seat));
      }
    }
  }
  return lost;
}

// Returns member ids. A timed-out assignment may still be written later, so a repeated call can
// return fewer; a row of whatever status counts as written.
std::vector<int64_t> PendingAssignments(const std::vector<Answer>& answers) {
  const SeatRows rows = ReadSeats(AssignedProducts(answers));
  std::vector<int64_t> pending;
  for (const Answer& answer : answers) {
    if (answer.method != Method::kAddUsePerson ||
        answer.code != grpc::StatusCode::DEADLINE_EXCEEDED) {
      continue;
    }
    if (!rows.by_pair.contains({answer.product, answer.member})) pending.push_back(answer.member);
  }
  return pending;
}

}  // namespace corvex::faults
