#!/usr/bin/env bash
# Loads the demo data set into the stores started by scripts/stores.sh:
# the tables of scripts/sql/demo.sql into MySQL (schema first) and the member
# documents of scripts/sql/demo_users.json into the collection "user" of the
# database "lumo". Loading again restores the demo's first state.
#
#   scripts/demo-data.sh STORE_DIR
#
# The seeding tool comes from the build folder: $CORVEX_BUILD, else build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
stores="${1:?usage: demo-data.sh STORE_DIR}"
# shellcheck disable=SC1091
source "$stores/env.sh"

build="${CORVEX_BUILD:-$here/../build}"
seed="$build/tools/seed/corvex_seed"
if [ ! -x "$seed" ]; then
  echo "corvex_seed not found at $seed; build it first (ninja -C $build corvex_seed)" >&2
  exit 1
fi

host="${CORVEX_TEST_MYSQL_ADDR%:*}"
port="${CORVEX_TEST_MYSQL_ADDR##*:}"
# The password travels in the environment, not on the command line where ps shows it.
export MYSQL_PWD="$CORVEX_TEST_MYSQL_PASS"
mysql_cli=(mariadb --no-defaults -h "$host" -P "$port" -u "$CORVEX_TEST_MYSQL_USER"
  --default-character-set=utf8mb4 "$CORVEX_TEST_MYSQL_DB")
"${mysql_cli[@]}" <"$here/sql/schema.sql"
"${mysql_cli[@]}" <"$here/sql/demo.sql"
echo "demo tables loaded into $CORVEX_TEST_MYSQL_DB"

"$seed" "$CORVEX_TEST_MONGO_ADDR" lumo user "$here/sql/demo_users.json"
