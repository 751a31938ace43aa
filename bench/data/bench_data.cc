// corvex_bench_data: writes the benchmark's data set and its request mixes.
//
//   corvex_bench_data OUT_DIR [--seed N]
//
// Writes, all from one seeded generator (the same seed gives the same files):
//   OUT_DIR/data.sql       rows of every table the service reads or writes;
//                          it empties those tables first, so load it only into
//                          a database of its own (corvex_bench)
//   OUT_DIR/members.json   the member documents the orders name (corvex_seed)
//   OUT_DIR/mix/NAME.mix   one request mix per scenario (corvex_load format)
//   OUT_DIR/scenarios.tsv  NAME <tab> ROWS <tab> DESCRIPTION, in report order
//
// The data set: enterprises with 10, 1,000 and 10,000 purchased products; a
// product with 1,000 seat holders (members with Chinese names, roles and
// departments, plus removed seats that must not be listed); and, for the
// write scenarios, 64 products of each kind (subscription "VIP订阅" and
// "超级订阅", membership "大会员" in list and bundle form, and a product
// type that carries no entitlement), each with its order, its order's member
// document and one seat, so that concurrent calls spread over many rows.
// Sizes are fixed: the generator is bounded by construction.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Each group of scenarios has an enterprise of its own, so the write scenarios cannot change the
// row counts that the listing scenarios state.
constexpr int64_t kEntSmall = 910001;   // 10 products
constexpr int64_t kEntMedium = 910002;  // 1,000 products
constexpr int64_t kEntLarge = 910003;   // 10,000 products
constexpr int64_t kEntHolders = 910004;
constexpr int64_t kEntWriters = 910005;
constexpr int kHolders = 1000;
// These seats come after the kHolders held ones and carry status -1, which the holder listing
// filters out.
constexpr int kRemovedSeats = 100;
constexpr int kWritersPerKind = 64;
// Four of the five kinds enter the mixed scenario, each with 8 products and one add and one delete
// line per product: 4 * 8 * 2 = 64 write lines.
constexpr int kMixedPerKind = 8;

// The name does more than label a scenario: Writers() compares it to choose the order filter, so a
// renamed or added kind needs a matching branch there.
struct WriteKind {
  const char* name;          // scenario suffix
  const char* product_type;  // compared byte for byte by the service
  const char* description;
};

// The two membership rows share one product type. Only the name, and through it the filter of the
// order, tells list form from bundle form.
constexpr WriteKind kWriteKinds[] = {
    {"vip", "VIP订阅", "subscription VIP订阅"},
    {"svip", "超级订阅", "subscription 超级订阅"},
    {"member_list", "大会员", "membership 大会员, list form (3 services)"},
    {"member_bundle", "大会员", "membership 大会员, bundle form (4 services)"},
    {"other", "数据报告", "product type without entitlement"},
};

const char* const kSurnames[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周",
                                 "徐", "孙", "马", "朱", "胡", "郭", "何", "高", "林", "罗",
                                 "郑", "梁", "谢", "宋", "唐", "许", "韩", "冯", "邓", "曹"};
const char* const kGiven[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋",
                              "勇", "艳", "杰", "娟", "涛", "明", "超", "秀", "霞", "平",
                              "刚", "桂", "英", "华", "建", "文", "辉", "玲", "鹏", "飞",
                              "宇", "婷", "浩", "晨", "欣", "博", "雪", "琳", "凯", "悦"};
const char* const kProductTypes[] = {"VIP订阅", "超级订阅", "大会员", "数据报告", "标讯推送"};
const char* const kRoles[] = {"管理员", "销售经理", "投标专员", "普通成员", "财务"};
const char* const kDepartments[] = {"市场部", "技术部", "投标部", "工程部",
                                    "财务部", "采购部", "法务部", "总经办"};

// Builds a SQL string literal, with a backslash before each quote and backslash: a'b becomes
// 'a\'b'. Going byte by byte is fine for the Chinese text, because in UTF-8 the bytes of a
// multibyte character are all above the ASCII range.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// "be" + 22 hex digits: ids of bench members, never those of other data.
std::string UserId(int64_t n) {
  // Two letters and 22 zero-padded digits give 24 characters, the length of an ObjectId in hex. A
  // 64-bit number needs at most 16 hex digits, so the length never varies and the buffer has room
  // to spare.
  char buf[32];
  std::snprintf(buf, sizeof buf, "be%022llx", static_cast<unsigned long long>(n));
  return buf;
}

// Day 400 with 86399 seconds gives 2024-03-09 23:59:59: 400 / 336 adds one year, 400 / 28 = 14
// leads to month 3, and 400 % 28 = 8 leads to day 9. Days stop at 28, so every month accepts them.
// The offset must not be negative, or the month or day would fall below 1.
std::string DateTime(int64_t day_offset, int64_t seconds) {
  // Days after 2023-01-01; good enough for create times (every month 28 days).
  const int64_t year = 2023 + day_offset / 336;
  const int64_t month = 1 + (day_offset / 28) % 12;
  const int64_t day = 1 + day_offset % 28;
  char buf[96];  // room for any int64 fields, which the compiler cannot rule out
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(seconds / 3600 % 24),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

// Multi-row INSERTs of at most 500 rows each.
class Inserter {
 public:
  // Keeps a reference to the stream, which must therefore outlive the Inserter. Several Inserters
  // may share one stream, because each flush writes a complete statement and rows of different
  // tables never mix.
  Inserter(std::ofstream& out, std::string head) : out_(out), head_(std::move(head)) {}
  // Writes the last, partly filled batch. Rows still held reach the stream only when the Inserter
  // goes out of scope.
  ~Inserter() { Flush(); }
  void Row(const std::string& values) {
    rows_.push_back(values);
    if (rows_.size() == 500) Flush();
  }

 private:
  void Flush() {
    // When the row count is a multiple of 500, the destructor finds nothing left. Without this
    // test it would write a head with no rows, which is not valid SQL.
    if (rows_.empty()) return;
    out_ << head_ << " VALUES\n";
    for (size_t i = 0; i < rows_.size(); ++i) {
      out_ << "  (" << rows_[i] << (i + 1 < rows_.size() ? "),\n" : ");\n");
    }
    rows_.clear();
  }
  std::ofstream& out_;
  std::string head_;
  std::vector<std::string> rows_;
};

// Holds the one random engine and the output streams that all sections share. Each draw moves the
// engine on, so adding, removing or reordering draws changes the random values of everything
// generated afterwards, even for the same seed. The streams must be open and mix_dir must exist
// before a section runs.
struct Generator {
  std::mt19937_64 rng;
  std::ofstream sql, members;
  bool first_member = true;
  std::vector<std::string> scenario_lines;
  std::filesystem::path mix_dir;

  // Both ends are included, which is why callers that index a table pass its size minus one.
  int64_t Uniform(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  }
  std::string ChineseName() {
    std::string name = kSurnames[Uniform(0, std::size(kSurnames) - 1)];
    name += kGiven[Uniform(0, std::size(kGiven) - 1)];
    // Two names in three get a second given-name character. Names may repeat, so nothing may use
    // them as a key.
    if (Uniform(0, 2) != 0) name += kGiven[Uniform(0, std::size(kGiven) - 1)];
    return name;
  }
  // One value in null_one_in becomes NULL on average, so that listings also meet empty columns; 1
  // would make every value NULL.
  std::string NullOr(int64_t value, int null_one_in) {
    return Uniform(1, null_one_in) == 1 ? "NULL" : std::to_string(value);
  }

  // The id and the nickname go into the JSON as they are, without escaping. They must hold no
  // quote or backslash, which is true of what UserId() and ChineseName() build.
  void Member(const std::string& user_id, const std::string& nickname, bool with_keywords) {
    // The first document opens the array and each later one begins with the comma that ends its
    // predecessor. main() writes the closing bracket.
    members << (first_member ? "[\n" : ",\n");
    first_member = false;
    members << "  {\"_id\": {\"$oid\": \"" << user_id << "\"}, \"s_nickname\": \"" << nickname
            << "\", \"s_phone\": \"138" << Uniform(10000000, 99999999)
            << "\", \"i_appid\": 2, \"l_registedate\": {\"$numberLong\": \"1704153600\"}, "
               "\"i_vip_status\": 0, \"i_member_status\": 0";
    // An a_items array under o_vipzv is what the follow-up of a subscription grant looks for in
    // bench/floor/store_calls.cc. Members with it skip the write of default settings, members
    // without it take that write, so both paths get exercised.
    if (with_keywords) {
      members
          << ", \"o_vipzv\": {\"i_matchway\": 2, \"a_infotype\": [\"招标公告\"], "
             "\"a_items\": [{\"s_item\": \"智慧城市\", \"a_key\": [{\"key\": [\"智慧城市\"]}]}]}";
    }
    members << "}";
  }

  // The order of the calls becomes the order of scenarios.tsv. The row count is the size of the
  // expected listing; write scenarios and the mix pass 0.
  void Scenario(const std::string& name, int64_t rows, const std::string& description,
                const std::vector<std::string>& mix_lines) {
    std::ofstream mix(mix_dir / (name + ".mix"));
    for (const std::string& line : mix_lines) mix << line << "\n";
    scenario_lines.push_back(name + "\t" + std::to_string(rows) + "\t" + description);
  }

  void Truncate() {
    // Tells the server that the Chinese literals that follow are UTF-8, whatever character set the
    // loading client starts with.
    sql << "SET NAMES utf8mb4;\n";
    // Row ids are fixed, so loading the file a second time would collide with the rows of the
    // first load if these tables were not emptied.
    for (const char* table :
         {"quorvane_wait_empower", "quorvane_power", "quorvane_order", "dataexport_order",
          "bigmember_combo", "bigmember_service", "bigmember_service_user", "quorvane_user",
          "quorvane_role", "quorvane_user_role", "quorvane_department",
          "quorvane_department_user"}) {
      sql << "TRUNCATE TABLE " << table << ";\n";
    }
  }

  // The ids matter to the membership grant, which has its own count rules for 11, 15, 17 and 18.
  // Services 101 and 102 have 11 as parent, so a grant of either is booked on 11. A parent of NULL
  // or 0 both lead to no parent there. The one bundle lists four services.
  void Catalogue() {
    sql << "INSERT INTO bigmember_service (id, s_name, i_pid, i_status, s_count_month, "
           "s_count_year) VALUES\n"
           "  (11, '数据导出', NULL, 0, '5', '60'), (15, '标讯查看', 0, 0, '2', '10'),\n"
           "  (17, '附件下载', NULL, 0, '30', '360'), (18, '企业画像', NULL, 0, '20', '240'),\n"
           "  (20, '专属客服', NULL, 0, '1', '1'), (101, '导出-招标公告', 11, 0, '3', '36'),\n"
           "  (102, '导出-中标公告', 11, 0, '4', '48');\n"
           "INSERT INTO bigmember_combo (id, s_name, s_servers, i_status) VALUES\n"
           "  (1, '标准套餐', '11,15,17,18', 0);\n";
  }

  // Products of the three listing enterprises; ids 1,000,000 up.
  void Listings() {
    // In all 11,010 rows: 22 full batches go out during the loop and the destructor writes the
    // last 10.
    Inserter products(sql,
                      "INSERT INTO quorvane_wait_empower (id, ent_id, product_type, use_count, "
                      "empower_count, province_count, end_time, create_time)");
    // Incremented before use, so the ids run from 1,000,001 to 1,011,010 across the three
    // enterprises.
    int64_t id = 1000000;
    for (const auto& [ent, count] :
         {std::pair{kEntSmall, 10}, std::pair{kEntMedium, 1000}, std::pair{kEntLarge, 10000}}) {
      for (int i = 0; i < count; ++i) {
        // One product in ten has no end. The others end between 2024-03-09 (offset 400) and
        // 2027-06-17 (offset 1500), always at the last second of the day.
        const std::string end_time =
            Uniform(1, 10) == 1 ? "NULL" : Quote(DateTime(Uniform(400, 1500), 86399));
        products.Row(std::to_string(++id) + "," + std::to_string(ent) + "," +
                     Quote(kProductTypes[Uniform(0, std::size(kProductTypes) - 1)]) + "," +
                     NullOr(Uniform(0, 20), 8) + "," + NullOr(Uniform(1, 50), 8) + "," +
                     NullOr(Uniform(1, 34), 4) + "," + end_time + "," +
                     Quote(DateTime(Uniform(0, 900), Uniform(0, 86399))));
      }
    }
    for (const auto& [ent, count] :
         {std::pair{kEntSmall, 10}, std::pair{kEntMedium, 1000}, std::pair{kEntLarge, 10000}}) {
      // A mix line is a weight, an operation and its JSON arguments. With a single line the weight
      // has no influence.
      Scenario("buyProductList_" + std::to_string(count), count,
               "buyProductList, enterprise with " + std::to_string(count) + " products",
               {"1 buyProductList {\"entId\": " + std::to_string(ent) + "}"});
    }
  }

  // One product with kHolders seat holders; members 2,000,001 up.
  static constexpr int64_t kHolderProduct = 1900001;
  // The tables are tied together by id arithmetic rather than lookups: user 2000001 + i holds seat
  // 3000001 + i, roles start at 3001 and departments at 4001. Changing a base means changing every
  // row that points to it.
  void Holders() {
    sql << "INSERT INTO quorvane_wait_empower (id, ent_id, product_type, use_count, "
           "empower_count, province_count, end_time, create_time) VALUES ("
        << kHolderProduct << "," << kEntHolders
        << ",'VIP订阅',1000,1200,34,'2027-12-31 23:59:59','2025-01-01 08:00:00');\n";
    for (int r = 0; r < static_cast<int>(std::size(kRoles)); ++r) {
      sql << "INSERT INTO quorvane_role (id, ent_id, name) VALUES (" << 3001 + r << ","
          << kEntHolders << "," << Quote(kRoles[r]) << ");\n";
    }
    for (int d = 0; d < static_cast<int>(std::size(kDepartments)); ++d) {
      sql << "INSERT INTO quorvane_department (id, ent_id, name) VALUES (" << 4001 + d << ","
          << kEntHolders << "," << Quote(kDepartments[d]) << ");\n";
    }
    Inserter users(sql, "INSERT INTO quorvane_user (id, ent_id, name, phone, mail, create_time)");
    Inserter roles(sql, "INSERT INTO quorvane_user_role (user_id, role_id)");
    Inserter departments(sql, "INSERT INTO quorvane_department_user (user_id, dept_id)");
    Inserter seats(sql,
                   "INSERT INTO quorvane_power (id, wait_empower_id, ent_id, ent_user_id, status, "
                   "create_time, update_time)");
    // Counts the rows the listing returns, not the members. The role tables are joined with LEFT
    // JOIN, so a holder with two roles appears twice and one with none still appears once: 900 +
    // 50 * 2 + 50 = 1,050 rows for 1,000 holders.
    int64_t rows = 0;
    for (int i = 0; i < kHolders + kRemovedSeats; ++i) {
      const int64_t user = 2000001 + i;
      const std::string mail =
          Uniform(1, 5) == 1 ? "NULL" : Quote("u" + std::to_string(user) + "@bench.example");
      users.Row(std::to_string(user) + "," + std::to_string(kEntHolders) + "," +
                Quote(ChineseName()) + "," +
                Quote("139" + std::to_string(Uniform(10000000, 99999999))) + "," + mail + "," +
                Quote(DateTime(Uniform(0, 700), Uniform(0, 86399))));
      // One role in most cases, two for every tenth member, none for every twentieth.
      int role_count = i % 20 == 19 ? 0 : (i % 10 == 9 ? 2 : 1);
      for (int r = 0; r < role_count; ++r) {
        // Members with two roles have i % 10 == 9, so they get role 3005 and, wrapping round,
        // 3001: two different roles, never the same pair twice.
        roles.Row(std::to_string(user) + "," + std::to_string(3001 + (i + r) % std::size(kRoles)));
      }
      departments.Row(std::to_string(user) + "," +
                      std::to_string(4001 + Uniform(0, std::size(kDepartments) - 1)));
      // Removed members still get a user, a role and a department like the others, so the seat
      // status alone keeps them out of the listing.
      const bool held = i < kHolders;
      if (held) rows += std::max(1, role_count);
      const std::string time = Quote(DateTime(Uniform(700, 800), Uniform(0, 86399)));
      seats.Row(std::to_string(3000001 + i) + "," + std::to_string(kHolderProduct) + "," +
                std::to_string(kEntHolders) + "," + std::to_string(user) + "," +
                (held ? "1" : "-1") + "," + time + "," + time);
    }
    Scenario("usePersonList_1000", rows, "usePersonList, product with 1,000 seat holders",
             {"1 usePersonList {\"wait_empower_id\": " + std::to_string(kHolderProduct) + "}"});
  }

  // The three ids of one write target share the same offset, so every target has its own product,
  // member and seat, and no two targets meet on a row.
  struct Writer {
    int64_t product, member, seat;
  };

  // kWritersPerKind products of each write kind, products 1,950,001 up,
  // members 2,500,001 up, orders 5,000,001 up, seats 4,000,001 up.
  void Writers() {
    Inserter products(sql,
                      "INSERT INTO quorvane_wait_empower (id, ent_id, product_type, use_count, "
                      "empower_count, province_count, end_time, create_time)");
    Inserter orders(sql,
                    "INSERT INTO dataexport_order (id, order_code, product_type, user_id, "
                    "user_nickname, filter, order_money, order_status, vip_starttime, "
                    "vip_endtime, create_time)");
    Inserter links(sql, "INSERT INTO quorvane_order (wait_empower_id, order_id)");
    Inserter users(sql, "INSERT INTO quorvane_user (id, ent_id, name, phone, mail, create_time)");
    Inserter seats(sql,
                   "INSERT INTO quorvane_power (id, wait_empower_id, ent_id, ent_user_id, status, "
                   "create_time, update_time)");
    std::vector<std::string> mixed;
    // Runs on across the kinds while i starts again for each, so ids stay unique: 5 * 64 = 320
    // targets, products 1950001 to 1950320.
    int64_t n = 0;
    for (const WriteKind& kind : kWriteKinds) {
      std::vector<std::string> add, del;
      for (int i = 0; i < kWritersPerKind; ++i, ++n) {
        const Writer w{1950001 + n, 2500001 + n, 4000001 + n};
        const std::string user_id = UserId(w.member);
        const std::string name = ChineseName();
        const std::string kind_name = kind.name;
        // The kind without entitlement keeps this empty object, which still parses as JSON.
        std::string filter = "{}";
        if (kind_name == "vip" || kind_name == "svip") {
          filter =
              "{\"area\":{\"浙江\":[\"杭州市\",\"宁波市\"],\"上海\":[]},\"industry\":[\"建筑工程\"]"
              ","
              "\"newBuyset\":{\"upgrade\":1,\"areacount\":2,\"newcitys\":[330100,330200],"
              "\"buyerclasscount\":3},\"ordertype\":1,\"remark\":\"年度订阅\"}";
        } else if (kind_name == "member_list") {
          // A comboId of 0 selects the list form, where the services come from serversId. Service
          // 101 has parent 11, which is in the list too, so one order books twice on the same
          // service.
          filter = "{\"level\":3,\"comboId\":0,\"payCycle\":12,\"serversId\":\"11,15,101\"}";
        } else if (kind_name == "member_bundle") {
          // Names the bundle that Catalogue() writes. There is no serversId, because the services
          // then come from the bundle's own row.
          filter = "{\"level\":5,\"comboId\":1,\"payCycle\":12}";
        }
        products.Row(std::to_string(w.product) + "," + std::to_string(kEntWriters) + "," +
                     Quote(kind.product_type) + ",1,5,2,'2027-12-31 23:59:59'," +
                     Quote(DateTime(i, 3600)));
        // The order points to its member by the 24-digit document id, while the user and seat rows
        // use the numeric member id. Both come from w.member and must stay in step.
        orders.Row(std::to_string(5000001 + n) + "," + Quote("ZVB" + std::to_string(5000001 + n)) +
                   "," + Quote(kind.product_type) + "," + Quote(user_id) + "," + Quote(name) + "," +
                   Quote(filter) + ",599900,1,'2025-01-01 00:00:00','2027-12-31 23:59:59'," +
                   Quote(DateTime(i, 3000)));
        // Exactly one link per product: the grant goes on only when its lookup of the link yields
        // a single row.
        links.Row(std::to_string(w.product) + "," + std::to_string(5000001 + n));
        users.Row(std::to_string(w.member) + "," + std::to_string(kEntWriters) + "," + Quote(name) +
                  ",'13700000000',NULL,'2024-06-01 09:00:00'");
        // The seat is held from the start, so addUsePerson for this pair finds the row and updates
        // it instead of inserting a second one.
        seats.Row(std::to_string(w.seat) + "," + std::to_string(w.product) + "," +
                  std::to_string(kEntWriters) + "," + std::to_string(w.member) +
                  ",1,'2025-01-02 10:00:00','2025-01-02 10:00:00'");
        // Half of the subscription members already have keyword settings.
        Member(user_id, name, i % 2 == 0);
        const std::string add_line =
            "1 addUsePerson {\"wait_empower_id\": " + std::to_string(w.product) +
            ", \"ent_user_id\": " + std::to_string(w.member) +
            ", \"entId\": " + std::to_string(kEntWriters) + "}";
        // The delete names the seat row, whereas the add names product and member. Both lines act
        // on the same seat.
        const std::string del_line =
            "1 delUsePerson {\"quorvane_power_id\": " + std::to_string(w.seat) + "}";
        add.push_back(add_line);
        del.push_back(del_line);
        // Taking the first products of each kind keeps the kinds at equal shares of the mix.
        if (kind_name != "other" && i < kMixedPerKind) {
          mixed.push_back(add_line);
          mixed.push_back(del_line);
        }
      }
      Scenario(std::string("addUsePerson_") + kind.name, 0,
               std::string("addUsePerson, ") + kind.description, add);
      Scenario(std::string("delUsePerson_") + kind.name, 0,
               std::string("delUsePerson, ") + kind.description, del);
    }
    // 70% listings, 30% writes: the 64 write lines weigh 30 in all, the
    // listings 70 in proportion 40 : 15 : 15.
    const int64_t writes = static_cast<int64_t>(mixed.size());
    std::vector<std::string> lines;
    // Multiplying before dividing keeps the precision. With 64 write lines the weights are 40 * 64
    // / 30 = 85 and twice 15 * 64 / 30 = 32, so listings weigh 149 of 213, close to 70%.
    lines.push_back(std::to_string(40 * writes / 30) +
                    " buyProductList {\"entId\": " + std::to_string(kEntSmall) + "}");
    lines.push_back(std::to_string(15 * writes / 30) +
                    " buyProductList {\"entId\": " + std::to_string(kEntMedium) + "}");
    lines.push_back(std::to_string(15 * writes / 30) +
                    " usePersonList {\"wait_empower_id\": " + std::to_string(kHolderProduct) + "}");
    lines.insert(lines.end(), mixed.begin(), mixed.end());
    Scenario("mixed", 0,
             "70% listings (10 and 1,000 products, 1,000 holders), 30% add/del of every "
             "entitlement kind",
             lines);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvex_bench_data OUT_DIR [--seed N]\n");
    return 2;
  }
  uint64_t seed = 20250101;
  // Options are read in pairs of name and value. A last argument without a partner is not looked
  // at, so the default seed then stays.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const std::filesystem::path out = argv[1];
  Generator g;
  g.rng.seed(seed);
  g.mix_dir = out / "mix";
  // Opening a file does not create directories, so this comes first. It creates OUT_DIR too, as
  // the parent of mix.
  std::filesystem::create_directories(g.mix_dir);
  g.sql.open(out / "data.sql");
  g.members.open(out / "members.json");
  if (!g.sql || !g.members) {
    std::fprintf(stderr, "cannot write into %s\n", out.c_str());
    return 1;
  }
  // Truncate() has to lead, or loading the file would delete rows inserted above it. The order of
  // the other sections fixes which random values each one draws.
  g.Truncate();
  g.Catalogue();
  g.Listings();
  g.Holders();
  g.Writers();
  // Closes the member array, so it must follow Writers(), the section that adds the members.
  g.members << "\n]\n";
  std::ofstream scenarios(out / "scenarios.tsv");
  for (const std::string& line : g.scenario_lines) scenarios << line << "\n";
  // Closing writes out what is still buffered and marks the stream as failed if that does not
  // succeed, so a full disk shows in the test below.
  g.sql.close();
  g.members.close();
  scenarios.close();
  if (!g.sql || !g.members || !scenarios) {
    std::fprintf(stderr, "writing into %s failed\n", out.c_str());
    return 1;
  }
  return 0;
}
