#!/usr/bin/env bash
# Schema listing speed: 1,000 tables x 10 columns on each test server, listed by the query that
# `sql_schema` runs and by the information-schema reference query it replaces. Both must give the
# same listing (same digest of its JSON); the script fails otherwise.
set -euo pipefail
build=${1:-build}
tool=$build/bench/remote_schema_tool
tables=${SCHEMA_BENCH_TABLES:-1000}
kinds=${SCHEMA_BENCH_KINDS:-postgres mysql}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/cvw-schema-bench.XXXXXX")
# shellcheck source-path=SCRIPTDIR source=remote_servers.sh
source "$here/remote_servers.sh"

# Every tenth table has a two-column key, every fifth none; a view per fifty tables.
ddl() {
  local i key
  for ((i = 1; i <= tables; i++)); do
    key=", PRIMARY KEY (c1)"
    ((i % 10 == 0)) && key=", PRIMARY KEY (c1, c2)"
    ((i % 5 == 0 && i % 10 != 0)) && key=""
    echo "CREATE TABLE bench_schema_$i (c1 INT NOT NULL, c2 INT NOT NULL, c3 VARCHAR(20) DEFAULT 'x', c4 TEXT," \
      "c5 INT, c6 NUMERIC(10,2), c7 DATE, c8 INT UNIQUE, c9 VARCHAR(5), c10 INT DEFAULT 0$key);"
    if ((i % 50 == 0)); then echo "CREATE VIEW bench_schema_v$i AS SELECT c1, c2 FROM bench_schema_$i;"; fi
  done
}
if [[ $kinds == *postgres* ]]; then ddl | PGPASSWORD=$CVW_PG_PASSWORD psql "$pg_conn" -X -q -v ON_ERROR_STOP=1 >/dev/null; fi
if [[ $kinds == *mysql* ]]; then ddl | MYSQL_PWD=$CVW_MY_PASSWORD mariadb "${my_args[@]}"; fi

measure() {  # kind reference|listing -> "seconds digest columns"
  local kind=$1 host port user db password out
  if [[ $kind == postgres ]]; then
    host=$CVW_PG_HOST port=$CVW_PG_PORT user=$CVW_PG_USER db=$CVW_PG_DATABASE password=$CVW_PG_PASSWORD
  else
    host=$CVW_MY_HOST port=$CVW_MY_PORT user=$CVW_MY_USER db=$CVW_MY_DATABASE password=$CVW_MY_PASSWORD
  fi
  out=$(CVW_BENCH_PASSWORD=$password "$tool" "$kind" "$host" "$port" "$user" "$db" "$CVW_TEST_CA" "$2")
  sed -n 's/.*columns=\([0-9]*\) digest=\([0-9a-f]*\) seconds=\([0-9.]*\).*/\3 \2 \1/p' <<<"$out"
}

echo "schema listing: $tables tables x 10 columns"
for kind in $kinds; do
  measure "$kind" listing >/dev/null  # warm the server's caches for both
  read -r new_s new_digest columns < <(measure "$kind" listing)
  read -r old_s old_digest _ < <(measure "$kind" reference)
  if [[ $new_digest != "$old_digest" ]]; then
    echo "schema listing ($kind): the listing differs from the reference query's" >&2
    exit 1
  fi
  printf "  %-10s %6d columns  listing query %7.3f s  information-schema reference %7.3f s  same listing\n" \
    "$kind" "$columns" "$new_s" "$old_s"
done
