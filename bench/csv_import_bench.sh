#!/usr/bin/env bash
# CSV import speed: our import of 1,000,000 rows x 10 columns into a new table of a fresh
# database, beside the sqlite3 shell's own .import of the same file into a table of the same
# declared types, on the same machine in one run. Also the peak memory of ours, for two file
# sizes (it should not grow with the file).
set -euo pipefail
build=${1:-build}
tool=$build/bench/csv_import_tool
rows=${CSV_BENCH_ROWS:-1000000}
work=$(mktemp -d "${TMPDIR:-/tmp}/cvw-csv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$tool" generate "$work/big.csv" "$rows"
"$tool" generate "$work/small.csv" $((rows / 10))
bytes=$(stat -c %s "$work/big.csv")

peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
elapsed_s() {  # "Elapsed (wall clock) time (h:mm:ss or m:ss): 0:01.23"
  sed -n "s/.*Elapsed (wall clock) time.*m:ss): //p" "$1" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'
}

/usr/bin/time -v "$tool" import "$work/small.csv" "$work/ours-small" >/dev/null 2>"$work/small.time"
/usr/bin/time -v "$tool" import "$work/big.csv" "$work/ours-big" >"$work/ours.out" 2>"$work/big.time"
ours_s=$(sed -n 's/.*seconds=//p' "$work/ours.out")

sqlite3 "$work/shell.db" "CREATE TABLE t(id INTEGER, qty INTEGER, code INTEGER, price REAL, ratio REAL,
  temp REAL, name TEXT, city TEXT, note TEXT, comment TEXT)"
/usr/bin/time -v sqlite3 "$work/shell.db" ".import --csv --skip 1 '$work/big.csv' t" 2>"$work/shell.time"
shell_s=$(elapsed_s "$work/shell.time")

check=$(sqlite3 "$work/shell.db" "SELECT count(*) FROM t")
[[ $check == "$rows" ]] || { echo "shell imported $check rows, expected $rows" >&2; exit 1; }

awk -v rows="$rows" -v bytes="$bytes" -v ours="$ours_s" -v shell="$shell_s" \
    -v peak_big="$(peak_kib "$work/big.time")" -v peak_small="$(peak_kib "$work/small.time")" \
    -v peak_shell="$(peak_kib "$work/shell.time")" 'BEGIN {
  printf "csv import: %d rows x 10 columns, %.0f MB\n", rows, bytes / 1e6
  printf "  ours          %8.3f s  %10.0f rows/s  peak %6.1f MiB (%d rows: %.1f MiB)\n", ours, rows / ours, peak_big / 1024, rows / 10, peak_small / 1024
  printf "  sqlite3 shell %8.3f s  %10.0f rows/s  peak %6.1f MiB\n", shell, rows / shell, peak_shell / 1024
  printf "  ratio (ours / shell rows per second): %.2f\n", shell / ours
}'
