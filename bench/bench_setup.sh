# Sourced by the bench scripts: the broker's side of a bench run, in the folder $work with the
# build in $bin. Makes a CA and a server certificate for 127.0.0.1 (made now, never kept), and
# an accounts file with the operator "benchop" and a customers' password; the secrets live in
# files of $work only, never on a command line.
make_bench_broker_files() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$work/san.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
  cat "$work/server.pem" "$work/server.key" > "$work/server-with-key.pem"

  openssl rand -hex 16 > "$work/operator.pw"
  openssl rand -hex 16 > "$work/broker.pw"
  "$bin/broker/qxbroker" add-operator --accounts "$work/accounts" --user benchop < "$work/operator.pw"
  "$bin/broker/qxbroker" set-customer-password --accounts "$work/accounts" < "$work/broker.pw"
}
