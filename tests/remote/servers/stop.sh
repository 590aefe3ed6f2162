#!/usr/bin/env bash
# Ends the servers that start.sh $1 started and removes their folders and the credentials file.
# Safe to run when nothing is running.
set -uo pipefail

state_dir=${1:?usage: stop.sh STATE_DIR}
pg_bin=${CVW_PG_BIN:-/usr/lib/postgresql/15/bin}

rm -f "$state_dir/servers.env" "$state_dir/servers.env.tmp"
[[ -f $state_dir/run_dir ]] || exit 0
run_dir=$(cat "$state_dir/run_dir")

# Only a folder that start.sh made is ever removed.
case $run_dir in
  /tmp/cvw-test-servers.*) ;;
  *) echo "stop.sh: unexpected folder '$run_dir'" >&2; exit 1 ;;
esac

if [[ -f $run_dir/pg/data/postmaster.pid ]]; then
  pg_run=()
  [[ $(id -u) -eq 0 ]] && pg_run=(runuser -u postgres --)
  "${pg_run[@]}" "$pg_bin/pg_ctl" -D "$run_dir/pg/data" -m immediate -w -t 20 stop >/dev/null 2>&1 ||
    kill -9 "$(head -n 1 "$run_dir/pg/data/postmaster.pid")" 2>/dev/null
fi

if [[ -f $state_dir/my_pid ]]; then
  pid=$(cat "$state_dir/my_pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null
  fi
fi

rm -rf "$run_dir"
rm -f "$state_dir/run_dir" "$state_dir/my_pid" "$state_dir/pg_port"
exit 0
