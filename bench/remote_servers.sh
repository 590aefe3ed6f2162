# shellcheck shell=bash disable=SC2154
# Sourced by the remote benchmarks once $here and $work are set: starts the test servers in $work,
# stops them and removes $work at exit, and sets each client's connection to them.
state=$work/servers
cleanup() {
  bash "$here/../tests/remote/servers/stop.sh" "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$here/../tests/remote/servers/start.sh" "$state" >/dev/null
# shellcheck disable=SC1091
source "$state/servers.env"

pg_conn="host=$CVW_PG_HOST port=$CVW_PG_PORT user=$CVW_PG_USER dbname=$CVW_PG_DATABASE sslmode=verify-full sslrootcert=$CVW_TEST_CA"
my_args=(--no-defaults -h "$CVW_MY_HOST" -P "$CVW_MY_PORT" -u "$CVW_MY_USER" --ssl-ca="$CVW_TEST_CA"
  --ssl-verify-server-cert "$CVW_MY_DATABASE")
psql_run() { PGPASSWORD=$CVW_PG_PASSWORD psql "$pg_conn" -X -q -v ON_ERROR_STOP=1 "$@"; }
mariadb_run() { MYSQL_PWD=$CVW_MY_PASSWORD mariadb "${my_args[@]}" "$@"; }
