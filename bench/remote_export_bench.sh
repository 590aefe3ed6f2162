#!/usr/bin/env bash
# Remote export speed: our CSV export of 1,000,000 rows x 10 columns from each test server (the
# road of `sql_export`: connect, then export_remote_query through the script runner), beside the
# clients' own output of the same query in the same run: psql's \copy (query) TO file CSV and
# the mariadb client's batch output. Both sides speak TLS to the same loopback servers.
set -euo pipefail
build=${1:-build}
tool=$build/bench/remote_export_tool
rows=${REMOTE_BENCH_ROWS:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/cvw-remote-bench.XXXXXX")
# shellcheck source-path=SCRIPTDIR source=remote_servers.sh
source "$here/remote_servers.sh"

psql_run -c "CREATE TABLE bench_export AS SELECT g AS id, g % 100000 AS qty,
  (g::bigint * 7919) % 2000000001 - 1000000000 AS code, round((g % 1000000) / 100.0, 2) AS price,
  g % 997 AS bucket, g % 1000 - 500 AS temp, 'name_' || (g % 1000) AS name,
  (ARRAY['alpha','beta','gamma','delta'])[g % 4 + 1] AS city, md5(g::text) AS note,
  'comment, with \"quotes\" ' || g AS comment FROM generate_series(1, $rows) AS g"
mariadb_run -e "CREATE TABLE bench_export AS SELECT seq AS id, seq % 100000 AS qty,
  CAST(seq * 7919 % 2000000001 AS SIGNED) - 1000000000 AS code, ROUND((seq % 1000000) / 100.0, 2) AS price,
  seq % 997 AS bucket, CAST(seq % 1000 AS SIGNED) - 500 AS temp, CONCAT('name_', seq % 1000) AS name,
  ELT(seq % 4 + 1, 'alpha', 'beta', 'gamma', 'delta') AS city, MD5(seq) AS note,
  CONCAT('comment, with \"quotes\" ', seq) AS comment FROM seq_1_to_$rows"

query="SELECT * FROM bench_export ORDER BY id"
now() { date +%s.%N; }

ours() {  # kind host port user database password -> seconds
  local out
  out=$(CVW_BENCH_PASSWORD=$6 "$tool" "$1" "$2" "$3" "$4" "$5" "$CVW_TEST_CA" "$query" "$work/ours-$1.csv" csv)
  [[ $out == "rows=$rows "* ]] || { echo "ours ($1): $out" >&2; exit 1; }
  sed -n 's/.*seconds=//p' <<<"$out"
}

pg_ours=$(ours postgres "$CVW_PG_HOST" "$CVW_PG_PORT" "$CVW_PG_USER" "$CVW_PG_DATABASE" "$CVW_PG_PASSWORD")
t0=$(now)
psql_run -c "\\copy ($query) TO '$work/psql.csv' CSV HEADER"
t1=$(now)
pg_client=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

my_ours=$(ours mysql "$CVW_MY_HOST" "$CVW_MY_PORT" "$CVW_MY_USER" "$CVW_MY_DATABASE" "$CVW_MY_PASSWORD")
t0=$(now)
mariadb_run --batch -e "$query" >"$work/mariadb.tsv"
t1=$(now)
my_client=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

for f in "$work/ours-postgres.csv" "$work/psql.csv" "$work/ours-mysql.csv" "$work/mariadb.tsv"; do
  lines=$(wc -l <"$f")
  [[ $lines == $((rows + 1)) ]] || { echo "$f has $lines lines, expected $((rows + 1))" >&2; exit 1; }
done
# The text and integer columns agree with psql's to the byte; numerics follow our decimal form
# (a zero price is 0, not 0.00), so the price column is left out of the comparison.
if ! cmp -s <(cut -d, -f1-3,5-9 "$work/ours-postgres.csv") <(cut -d, -f1-3,5-9 "$work/psql.csv"); then
  echo "remote export: our PostgreSQL export differs from psql's in its text or integer columns" >&2
  exit 1
fi

awk -v rows="$rows" -v pg_ours="$pg_ours" -v pg_client="$pg_client" -v my_ours="$my_ours" \
    -v my_client="$my_client" -v pg_bytes="$(stat -c %s "$work/ours-postgres.csv")" \
    -v my_bytes="$(stat -c %s "$work/ours-mysql.csv")" 'BEGIN {
  printf "remote export: %d rows x 10 columns as CSV\n", rows
  printf "  PostgreSQL  ours %7.3f s (%5.1f MB)  psql \\copy CSV %7.3f s  ratio (ours / psql rows per second): %.2f\n", pg_ours, pg_bytes / 1e6, pg_client, pg_client / pg_ours
  printf "  MariaDB     ours %7.3f s (%5.1f MB)  mariadb --batch %7.3f s  ratio (ours / client rows per second): %.2f\n", my_ours, my_bytes / 1e6, my_client, my_client / my_ours
}'
