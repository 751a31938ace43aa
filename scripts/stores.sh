#!/usr/bin/env bash
# Starts and stops the local stores on loopback, each on a port of its own,
# with all data under one folder.
#
#   scripts/stores.sh start DIR PROFILE   # PROFILE: test, demo or bench
#   scripts/stores.sh stop DIR
#   scripts/stores.sh stop-one DIR NAME   # NAME: mysql, redis, etcd, mongo, postgres
#   scripts/stores.sh start-one DIR NAME
#   scripts/stores.sh status DIR          # exit 0 when every store of DIR runs
#
# The document store is mongod when one is on PATH, else FerretDB. FerretDB
# keeps its data in SQLite, which takes one writer at a time: right for tests,
# where a lock wait is no fault, wrong for the bench, whose write scenarios
# would measure that lock. The bench profile therefore puts FerretDB on a
# PostgreSQL cluster of its own (initdb into DIR/postgres, its own port);
# CORVEX_BENCH_DOCSTORE=sqlite|postgres chooses (postgres by default).
# DIR/docstore says which back end the running stores use.
#
# start writes DIR/env.sh, which exports the addresses and accounts:
#   CORVEX_TEST_MYSQL_ADDR CORVEX_TEST_MYSQL_USER CORVEX_TEST_MYSQL_PASS CORVEX_TEST_MYSQL_DB
#   CORVEX_TEST_MYSQL_SOCKET CORVEX_TEST_MONGO_ADDR CORVEX_TEST_REDIS_ADDR CORVEX_TEST_ETCD_ADDR
#   CORVEX_TEST_STORE_DIR
# Stopping ends exactly the processes that start began (by their PID files).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cmd="${1:?usage: stores.sh start|stop|stop-one|start-one DIR [PROFILE|NAME]}"
dir="${2:?store folder missing}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

# Every port lies below the kernel's ephemeral range (32768 on), where any
# outgoing connection may take a port while its store is down, between two
# runs or during a fault case that restarts it. The fault and bench stores,
# which come and go while tests run, also keep below 20000, where the tests
# pick free ports for their own servers.
# CORVEX_STORE_PORT_OFFSET moves every port, so that a second checkout can run
# its stores beside the first one's.
ports_of() {
  local ports
  case "$1" in
    test) ports="23306 26379 22379 22380 27117 25432" ;;
    demo) ports="13306 16379 12379 12380 17117 15432" ;;
    faults) ports="18306 18379 18479 18480 18017 18432" ;;
    bench) ports="19306 19379 19479 19480 19017 19432" ;;
    *) echo "unknown profile $1" >&2; exit 2 ;;
  esac
  local offset="${CORVEX_STORE_PORT_OFFSET:-0}" out=() p
  for p in $ports; do out+=($((p + offset))); done
  echo "${out[*]}"
}

mysql_user=corvex
mysql_pass="${CORVEX_STORE_MYSQL_PASS:-corvex-local}"
mysql_db=corvex
pg_user=corvex
pg_db=ferretdb

wait_for() {  # wait_for NAME LOG TRIES CMD...
  local name="$1" log="$2" tries="$3"; shift 3
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "$name did not come up; see $dir/$name. The end of $log:" >&2
  tail -n 20 "$log" 2>/dev/null | sed "s/^/  /" >&2
  return 1
}

pid_alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

ferretdb_bin() {
  local cache="${XDG_CACHE_HOME:-$HOME/.cache}/corvex/bin"
  if [ ! -x "$cache/ferretdb" ]; then
    local go_bin
    go_bin="$(command -v go || true)"
    [ -x /usr/local/go/bin/go ] && go_bin=/usr/local/go/bin/go
    [ -n "$go_bin" ] || { echo "go is needed to build FerretDB" >&2; exit 1; }
    mkdir -p "$cache"
    echo "building FerretDB 1.24.2 into $cache (once)" >&2
    # A plain `go install` leaves out the version file that FerretDB checks at
    # start, so build from a writable copy of the module with that file added.
    local src work
    src="$(cd /tmp && GOFLAGS=-mod=mod "$go_bin" mod download -json \
      github.com/FerretDB/FerretDB@v1.24.2 | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
    [ -n "$src" ] || { echo "could not download FerretDB 1.24.2" >&2; exit 1; }
    work="$(mktemp -d)"
    cp -r "$src/." "$work/"
    chmod -R u+w "$work"
    echo v1.24.2 >"$work/build/version/version.txt"
    (cd "$work" && "$go_bin" build -o "$cache/ferretdb" ./cmd/ferretdb) ||
      { echo "FerretDB did not build" >&2; rm -rf "$work"; exit 1; }
    rm -rf "$work"
  fi
  echo "$cache/ferretdb"
}

start_mysql() {
  local port="$1" d="$dir/mysql"
  pid_alive "$d/mysqld.pid" && return 0
  mkdir -p "$d/tmp"
  if [ ! -d "$d/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$d/data" --user=root --skip-test-db \
      --auth-root-authentication-method=socket >"$d/install.log" 2>&1
  fi
  mariadbd --no-defaults --datadir="$d/data" --user=root --bind-address=127.0.0.1 --port="$port" \
    --skip-name-resolve --socket="$d/mysqld.sock" --pid-file="$d/mysqld.pid" --tmpdir="$d/tmp" \
    --log-error="$d/err.log" --skip-log-bin --innodb-buffer-pool-size=64M \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --max-connections=500 >/dev/null 2>&1 &
  wait_for mysql "$d/err.log" 150 mariadb-admin --no-defaults --socket="$d/mysqld.sock" ping
  mariadb --no-defaults --socket="$d/mysqld.sock" -u root <<SQL
CREATE DATABASE IF NOT EXISTS $mysql_db CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$mysql_user'@'127.0.0.1' IDENTIFIED BY '$mysql_pass';
GRANT ALL ON *.* TO '$mysql_user'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
  if [ -f "$here/sql/schema.sql" ]; then
    mariadb --no-defaults --socket="$d/mysqld.sock" -u root "$mysql_db" <"$here/sql/schema.sql"
  fi
}

start_redis() {
  local port="$1" d="$dir/redis"
  pid_alive "$d/redis.pid" && return 0
  mkdir -p "$d"
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --dir "$d" \
    --daemonize no --logfile "$d/redis.log" --pidfile "$d/redis.pid" >/dev/null 2>&1 &
  echo $! >"$d/redis.pid"
  wait_for redis "$d/redis.log" 100 redis-cli -h 127.0.0.1 -p "$port" ping
}

start_etcd() {
  local client="$1" peer="$2" d="$dir/etcd"
  pid_alive "$d/etcd.pid" && return 0
  mkdir -p "$d"
  etcd --name s1 --data-dir "$d/data" --listen-client-urls "http://127.0.0.1:$client" \
    --advertise-client-urls "http://127.0.0.1:$client" --listen-peer-urls "http://127.0.0.1:$peer" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --initial-cluster "s1=http://127.0.0.1:$peer" --initial-cluster-state new \
    --logger zap --log-outputs stderr >"$d/etcd.log" 2>&1 &
  echo $! >"$d/etcd.pid"
  wait_for etcd "$d/etcd.log" 100 env ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:$client" endpoint health
}

# initdb and postgres refuse to run as root: as root, run them as the account
# Debian's package creates.
as_postgres() {
  if [ "$(id -u)" = 0 ]; then
    (cd / && setpriv --reuid=postgres --regid=postgres --init-groups -- "$@")
  else
    "$@"
  fi
}

pg_bin() {
  local bin="${CORVEX_PG_BIN:-}"
  [ -n "$bin" ] || bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  [ -x "$bin/postgres" ] || { echo "PostgreSQL is not installed (scripts/install-deps.sh)" >&2; exit 1; }
  echo "$bin"
}

start_postgres() {
  local port="$1" d="$dir/postgres" bin
  pid_alive "$d/postgres.pid" && return 0
  bin="$(pg_bin)"
  mkdir -p "$d"
  [ "$(id -u)" = 0 ] && chown postgres: "$d"
  if [ ! -f "$d/data/PG_VERSION" ]; then
    as_postgres "$bin/initdb" -D "$d/data" -U "$pg_user" --auth=trust -E UTF8 --no-locale \
      >"$d/initdb.log" 2>&1
  fi
  # Loopback only and trust: nothing but this machine's own callers reach it.
  as_postgres "$bin/postgres" -D "$d/data" -h 127.0.0.1 -p "$port" -k "$d" \
    -c max_connections=200 -c shared_buffers=64MB >"$d/postgres.log" 2>&1 &
  wait_for postgres "$d/postgres.log" 150 "$bin/pg_isready" -q -h 127.0.0.1 -p "$port"
  # The postmaster's own PID, not that of the shell that started it.
  head -n 1 "$d/data/postmaster.pid" >"$d/postgres.pid"
  local psql=("$bin/psql" -X -q -h 127.0.0.1 -p "$port" -U "$pg_user" -d postgres -tA)
  if [ -z "$("${psql[@]}" -c "SELECT 1 FROM pg_database WHERE datname = '$pg_db'")" ]; then
    "${psql[@]}" -c "CREATE DATABASE $pg_db ENCODING 'UTF8'"
  fi
}

start_mongo() {
  local port="$1" pg_port="$2" d="$dir/mongo"
  pid_alive "$d/mongo.pid" && return 0
  mkdir -p "$d/data"
  # Built (once, in the foreground) before the store starts in the
  # background: a first build takes longer than the store is given to come up.
  local docstore ferretdb=""
  docstore="$(docstore_in_dir)"
  [ "$docstore" = mongod ] || ferretdb="$(ferretdb_bin)"
  case "$docstore" in
    mongod)
      mongod --bind_ip 127.0.0.1 --port "$port" --dbpath "$d/data" >"$d/mongo.log" 2>&1 &
      ;;
    postgres)
      start_postgres "$pg_port"
      "$ferretdb" --handler=postgresql \
        --postgresql-url="postgres://$pg_user@127.0.0.1:$pg_port/$pg_db" \
        --listen-addr="127.0.0.1:$port" --state-dir="$d" --telemetry=disable --debug-addr=- \
        --log-level=error >"$d/mongo.log" 2>&1 &
      ;;
    *)
      "$ferretdb" --handler=sqlite --sqlite-url="file:$d/data/" \
        --listen-addr="127.0.0.1:$port" --state-dir="$d" --telemetry=disable --debug-addr=- \
        --log-level=error >"$d/mongo.log" 2>&1 &
      ;;
  esac
  echo $! >"$d/mongo.pid"
  wait_for mongo "$d/mongo.log" 150 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
}

# The back end start chose; folders started before it was recorded are on the
# one every profile had then.
docstore_in_dir() { cat "$dir/docstore" 2>/dev/null || docstore_of test; }

docstore_of() {  # docstore_of PROFILE: mongod, sqlite or postgres
  if command -v mongod >/dev/null 2>&1; then
    echo mongod
  elif [ "$1" != bench ]; then
    echo sqlite
  else
    case "${CORVEX_BENCH_DOCSTORE:-postgres}" in
      sqlite) echo sqlite ;;
      pg | postgres) echo postgres ;;
      *) echo "CORVEX_BENCH_DOCSTORE: sqlite or postgres, not $CORVEX_BENCH_DOCSTORE" >&2; exit 2 ;;
    esac
  fi
}

stop_pidfile() {  # stop_pidfile FILE [SIGNAL]
  local f="$1" signal="${2:-TERM}"
  if pid_alive "$f"; then
    local pid
    pid="$(cat "$f")"
    kill "-$signal" "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

pidfile_of() {
  case "$1" in
    mysql) echo "$dir/mysql/mysqld.pid" ;;
    redis) echo "$dir/redis/redis.pid" ;;
    etcd) echo "$dir/etcd/etcd.pid" ;;
    mongo) echo "$dir/mongo/mongo.pid" ;;
    postgres) echo "$dir/postgres/postgres.pid" ;;
    *) echo "unknown store $1" >&2; exit 2 ;;
  esac
}

# PostgreSQL's TERM waits for its clients to leave; INT is its fast shutdown.
stop_store() { stop_pidfile "$(pidfile_of "$1")" "$([ "$1" = postgres ] && echo INT || echo TERM)"; }

stores_of_dir() {  # the stores DIR runs
  echo mysql redis etcd mongo
  if [ "$(docstore_in_dir)" = postgres ]; then echo postgres; fi
}

start_by_name() {
  read -r my rd ec ep mg pg <"$dir/ports"
  case "$1" in
    mysql) start_mysql "$my" ;;
    redis) start_redis "$rd" ;;
    etcd) start_etcd "$ec" "$ep" ;;
    mongo) start_mongo "$mg" "$pg" ;;
    postgres) start_postgres "$pg" ;;
    *) echo "unknown store $1" >&2; exit 2 ;;
  esac
}

case "$cmd" in
  start)
    ports_of "${3:-test}" >"$dir/ports"
    docstore="$(docstore_of "${3:-test}")"
    if pid_alive "$dir/mongo/mongo.pid" && [ "$(docstore_in_dir)" != "$docstore" ]; then
      echo "the document store of $dir runs on $(docstore_in_dir)," \
        "not $docstore: stop the stores first" >&2
      exit 1
    fi
    echo "$docstore" >"$dir/docstore"
    read -r my rd ec ep mg pg <"$dir/ports"
    start_mysql "$my"
    start_redis "$rd"
    start_etcd "$ec" "$ep"
    start_mongo "$mg" "$pg"
    cat >"$dir/env.sh" <<EOF
export CORVEX_TEST_STORE_DIR='$dir'
export CORVEX_TEST_MYSQL_ADDR='127.0.0.1:$my'
export CORVEX_TEST_MYSQL_USER='$mysql_user'
export CORVEX_TEST_MYSQL_PASS='$mysql_pass'
export CORVEX_TEST_MYSQL_DB='$mysql_db'
export CORVEX_TEST_MYSQL_SOCKET='$dir/mysql/mysqld.sock'
export CORVEX_TEST_REDIS_ADDR='127.0.0.1:$rd'
export CORVEX_TEST_ETCD_ADDR='127.0.0.1:$ec'
export CORVEX_TEST_MONGO_ADDR='127.0.0.1:$mg'
export CORVEX_TEST_DOCSTORE='$docstore'
EOF
    echo "stores up under $dir (document store: $docstore)"
    ;;
  stop)
    # A PostgreSQL this folder started stops too, whatever the docstore file says now.
    for s in mongo postgres etcd redis mysql; do stop_store "$s"; done
    ;;
  stop-one) stop_store "${3:?store name}" ;;
  start-one) start_by_name "${3:?store name}" ;;
  status)
    for s in $(stores_of_dir); do pid_alive "$(pidfile_of "$s")" || exit 1; done
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
