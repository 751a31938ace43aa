#!/usr/bin/env bash
# The fault suite's own stores, apart from the shared test stores, because its
# cases stop, hang and restart them: MariaDB, Redis, etcd and the
# MongoDB-compatible server on the "faults" ports of scripts/stores.sh.
#
#   tests/faults/fault_stores.sh up DIR     # fresh stores with the schema
#   tests/faults/fault_stores.sh down DIR   # stops them and removes DIR
#
# up also makes the database corvex_service_test with the schema, and an
# account of its own for the service under test (DIR/service.user and
# DIR/service.pass). The password is new on every run, so that the suite can
# look for it in the service's output, and holds quotes and URL separators, so
# that it works only when it travels as a value.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cmd="${1:?usage: fault_stores.sh up|down DIR}"
dir="${2:?store folder missing}"

case "$cmd" in
  up)
    bash "$root/scripts/stores.sh" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
    bash "$root/scripts/stores.sh" start "$dir" faults
    pass="s'v\"c@:/?;%-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
    sql_pass="${pass//\'/\'\'}"
    mariadb --no-defaults --socket="$dir/mysql/mysqld.sock" -u root <<SQL
CREATE DATABASE IF NOT EXISTS corvex_service_test CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'corvex_faults'@'127.0.0.1' IDENTIFIED BY '$sql_pass';
GRANT ALL ON corvex_service_test.* TO 'corvex_faults'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
    mariadb --no-defaults --socket="$dir/mysql/mysqld.sock" -u root corvex_service_test \
      <"$root/scripts/sql/schema.sql"
    printf '%s' corvex_faults >"$dir/service.user"
    printf '%s' "$pass" >"$dir/service.pass"
    ;;
  down)
    bash "$root/scripts/stores.sh" stop "$dir"
    rm -rf "$dir"
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
