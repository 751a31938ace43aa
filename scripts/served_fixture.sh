# Sourced by the tests that serve the built or installed service
# (package_test.sh, container_test.sh, tests/interop/run.sh): the small fixture
# they serve, a free port, and the answers they must give. The caller defines
# fail and expect_call (TARGET METHOD REQUEST EXPECTED-JSON).

# The test stores' addresses and accounts: the CORVEX_TEST_* variables when
# set, else those of the stores under .stores/test; and mysql_cli, an array of
# the mysql client and its account.
use_test_stores() {
  if [ -z "${CORVEX_TEST_MYSQL_ADDR:-}" ]; then
    if [ ! -f .stores/test/env.sh ]; then
      echo "no test stores: run bash scripts/stores.sh start .stores/test test" >&2
      exit 1
    fi
    # shellcheck disable=SC1091
    source .stores/test/env.sh
  fi
  export MYSQL_PWD="$CORVEX_TEST_MYSQL_PASS" # kept off the command line, where ps shows it
  mysql_cli=(mariadb --no-defaults -h "${CORVEX_TEST_MYSQL_ADDR%:*}"
    -P "${CORVEX_TEST_MYSQL_ADDR##*:}" -u "$CORVEX_TEST_MYSQL_USER" --default-character-set=utf8mb4)
}

# Creates the database $1 with the schema and the fixture's rows.
load_served_fixture() {
  local scratch_db="$1"
  "${mysql_cli[@]}" -e "CREATE DATABASE $scratch_db CHARACTER SET utf8mb4"
  "${mysql_cli[@]}" "$scratch_db" <scripts/sql/schema.sql
  # Enterprise 9001 bought a report (901, one seat held by 张伟) and a
  # subscription (902, newer); 903 belongs to another enterprise. The report's
  # order is of a type that grants nothing, so the seat calls touch MySQL only.
  "${mysql_cli[@]}" "$scratch_db" <<'SQL'
INSERT INTO quorvane_wait_empower
    (id, ent_id, product_type, use_count, empower_count, province_count, end_time, create_time) VALUES
    (901, 9001, '数据报告', 1, 3, NULL, '2026-12-31 23:59:59', '2025-01-01 08:00:00'),
    (902, 9001, 'VIP订阅', 0, 2, 1, NULL, '2025-02-01 08:00:00'),
    (903, 9002, '数据报告', 0, 1, NULL, NULL, '2025-03-01 08:00:00');
INSERT INTO quorvane_user (id, ent_id, name, phone, mail) VALUES
    (90001, 9001, '张伟', '13800009001', 'zhangwei@example.com'),
    (90002, 9001, '李娜', '13800009002', NULL);
INSERT INTO quorvane_power
    (id, wait_empower_id, ent_id, ent_user_id, status, create_time, update_time) VALUES
    (95001, 901, 9001, 90001, 1, '2025-01-02 10:00:00', '2025-01-02 10:00:00');
INSERT INTO dataexport_order (id, order_code, product_type, user_id, filter, order_status)
    VALUES (39001, 'ZV2025010100001', '数据报告', '64a1f2c3d4e5f60718293aff', '{}', 1);
INSERT INTO quorvane_order (wait_empower_id, order_id) VALUES (901, 39001);
SQL
}

# A free port on loopback, other than $1 when given: above the kernel's range
# of ephemeral ports, which a client's own connections take without
# listening (so a port that takes no connection may still be bound).
free_port() {
  local port low
  low=$(($(awk '{print $2}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 60999) + 1))
  [ "$low" -le 64000 ] || low=40000
  for _ in $(seq 100); do
    port=$((low + RANDOM % (65000 - low)))
    if ! (: <>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && [ "$port" != "${1:-}" ]; then
      echo "$port"
      return 0
    fi
  done
  fail "no free port found"
}

# The answers of the four methods on the fixture at TARGET.
check_served_fixture() {
  local target="$1"
  # Newest first, only enterprise 9001's; a missing count reads 0, a missing end time "".
  expect_call "$target" buyProductList '{"entId": 9001}' '
    {"errorCode": "0", "errorMsg": "", "data": [
      {"waitEmpowerId": "902", "productType": "VIP订阅", "useCount": "0", "empowerCount": "2",
       "provinceCount": "1", "endTime": ""},
      {"waitEmpowerId": "901", "productType": "数据报告", "useCount": "1", "empowerCount": "3",
       "provinceCount": "0", "endTime": "2026-12-31 23:59:59"}]}'
  expect_call "$target" usePersonList '{"waitEmpowerId": 901}' '
    {"errorCode": "0", "errorMsg": "", "data": [
      {"quorvanePowerId": "95001", "name": "张伟", "email": "zhangwei@example.com",
       "phone": "13800009001", "department": "", "role": ""}]}'
  expect_call "$target" addUsePerson '{"waitEmpowerId": 901, "entUserId": 90002, "entId": 9001}' \
    '{"errorCode": "0", "errorMsg": "", "data": {"status": "1"}}'
  expect_call "$target" delUsePerson '{"quorvanePowerId": 95001}' \
    '{"errorCode": "0", "errorMsg": "", "data": {"status": "1"}}'
  # The seat given is listed and the one taken is not.
  expect_call "$target" usePersonList '{"waitEmpowerId": 901}' '
    {"errorCode": "0", "errorMsg": "", "data": [
      {"quorvanePowerId": "95002", "name": "李娜", "email": "", "phone": "13800009002",
       "department": "", "role": ""}]}'
}
