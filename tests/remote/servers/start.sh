#!/usr/bin/env bash
# Starts a PostgreSQL 15 and a MariaDB server of our own for the remote tests: temporary folders,
# free loopback ports, a test CA with a server certificate for 127.0.0.1/localhost, and password
# logins with passwords made here. Writes what the tests need to $1/servers.env (mode 0600).
# stop.sh $1 ends both servers and removes everything again.
set -euo pipefail

state_dir=${1:?usage: start.sh STATE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
pg_bin=${CVW_PG_BIN:-/usr/lib/postgresql/15/bin}

# Leftovers of an interrupted run go first, so a stale server never answers for us.
bash "$here/stop.sh" "$state_dir" >/dev/null 2>&1 || true

mkdir -p "$state_dir"
chmod 700 "$state_dir"
run_dir=$(mktemp -d /tmp/cvw-test-servers.XXXXXX)
chmod 755 "$run_dir"
echo "$run_dir" >"$state_dir/run_dir"

cleanup_on_failure() {
  local rc=$?
  if ((rc != 0)); then
    echo "start.sh: failed; server logs follow" >&2
    for log in "$run_dir"/pg/postgres.log "$run_dir"/my/error.log "$run_dir"/my/install.log; do
      [[ -f $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
    done
    bash "$here/stop.sh" "$state_dir" >/dev/null 2>&1 || true
  fi
}
trap cleanup_on_failure EXIT

as_root=0
[[ $(id -u) -eq 0 ]] && as_root=1

# A port nobody listens on right now; the servers still may lose a race, so starts are retried.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# --- certificates -----------------------------------------------------------------------------
tls=$run_dir/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=Corvelle test CA" -keyout "$tls/ca.key" -out "$tls/ca.crt" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "extendedKeyUsage=serverAuth" \
  "basicConstraints=CA:FALSE" >"$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/server.ext" -out "$tls/server.crt" 2>/dev/null
chmod 644 "$tls/ca.crt" "$tls/server.crt"
chmod 600 "$tls/server.key" "$tls/ca.key"

pg_password=$(openssl rand -hex 16)
my_password=$(openssl rand -hex 16)
pg_admin_password=$(openssl rand -hex 16)
my_admin_password=$(openssl rand -hex 16)

# --- PostgreSQL -------------------------------------------------------------------------------
pg=$run_dir/pg
mkdir -p "$pg/sock"
cp "$tls/server.crt" "$tls/server.key" "$pg/"
pg_run=()
if ((as_root)); then
  # PostgreSQL refuses to run as root.
  chown -R postgres:postgres "$pg"
  pg_run=(runuser -u postgres --)
fi
"${pg_run[@]}" "$pg_bin/initdb" -D "$pg/data" -U postgres -E UTF8 --locale=C --no-sync \
  --auth-local=peer --auth-host=scram-sha-256 >"$pg/initdb.log" 2>&1
cat >>"$pg/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$pg/sock'
ssl = on
ssl_cert_file = '$pg/server.crt'
ssl_key_file = '$pg/server.key'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 60
shared_buffers = 16MB
EOF

pg_port=
for _ in 1 2 3 4 5; do
  port=$(free_port)
  if "${pg_run[@]}" "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/postgres.log" -o "-p $port" -w -t 30 \
    start >/dev/null 2>&1; then
    pg_port=$port
    break
  fi
done
[[ -n $pg_port ]] || { echo "start.sh: PostgreSQL did not start" >&2; exit 1; }
echo "$pg_port" >"$state_dir/pg_port"

# The password travels on standard input, never on a command line.
"${pg_run[@]}" "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg/sock" -p "$pg_port" -U postgres \
  -d postgres >/dev/null <<EOF
CREATE ROLE cvw_test LOGIN PASSWORD '$pg_password';
CREATE ROLE cvw_admin SUPERUSER LOGIN PASSWORD '$pg_admin_password';
CREATE DATABASE cvw_test OWNER cvw_test;
EOF

# --- MariaDB ----------------------------------------------------------------------------------
my=$run_dir/my
# Its own folder for temporary tables: a clean-up of the shared /tmp must not pull them away.
mkdir -p "$my/tmp"
my_user=()
((as_root)) && my_user=(--user=root)
mariadb-install-db --no-defaults "${my_user[@]}" --datadir="$my/data" --skip-test-db \
  --skip-name-resolve --auth-root-authentication-method=socket >"$my/install.log" 2>&1

my_port=
for _ in 1 2 3 4 5; do
  port=$(free_port)
  setsid mariadbd --no-defaults "${my_user[@]}" --datadir="$my/data" --port="$port" \
    --bind-address=127.0.0.1 --socket="$my/sock" --pid-file="$my/mariadbd.pid" \
    --log-error="$my/error.log" --tmpdir="$my/tmp" --skip-name-resolve --skip-log-bin \
    --innodb-buffer-pool-size=32M --innodb-flush-log-at-trx-commit=0 \
    --ssl-ca="$tls/ca.crt" --ssl-cert="$tls/server.crt" --ssl-key="$tls/server.key" \
    </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$state_dir/my_pid"
  up=0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    if mariadb-admin --no-defaults -S "$my/sock" -u root ping >/dev/null 2>&1; then
      up=1
      break
    fi
    sleep 0.1
  done
  if ((up)); then
    my_port=$port
    break
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
[[ -n $my_port ]] || { echo "start.sh: MariaDB did not start" >&2; exit 1; }

mariadb --no-defaults -S "$my/sock" -u root <<EOF
CREATE DATABASE cvw_test;
CREATE USER 'cvw_test'@'%' IDENTIFIED BY '$my_password';
GRANT ALL ON cvw_test.* TO 'cvw_test'@'%';
CREATE USER 'cvw_admin'@'%' IDENTIFIED BY '$my_admin_password';
GRANT ALL ON *.* TO 'cvw_admin'@'%' WITH GRANT OPTION;
EOF

# --- what the tests read ----------------------------------------------------------------------
umask 077
cat >"$state_dir/servers.env.tmp" <<EOF
CVW_TEST_CA=$tls/ca.crt
CVW_PG_HOST=127.0.0.1
CVW_PG_PORT=$pg_port
CVW_PG_USER=cvw_test
CVW_PG_PASSWORD=$pg_password
CVW_PG_DATABASE=cvw_test
CVW_MY_HOST=127.0.0.1
CVW_MY_PORT=$my_port
CVW_MY_USER=cvw_test
CVW_MY_PASSWORD=$my_password
CVW_MY_DATABASE=cvw_test
CVW_PG_ADMIN_USER=cvw_admin
CVW_PG_ADMIN_PASSWORD=$pg_admin_password
CVW_MY_ADMIN_USER=cvw_admin
CVW_MY_ADMIN_PASSWORD=$my_admin_password
EOF
mv "$state_dir/servers.env.tmp" "$state_dir/servers.env"
echo "start.sh: PostgreSQL on 127.0.0.1:$pg_port, MariaDB on 127.0.0.1:$my_port"
