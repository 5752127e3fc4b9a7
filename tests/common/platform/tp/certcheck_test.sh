#!/bin/sh
# certcheck over chains that python3-cryptography makes: a good chain is trusted, a wrong
# host names its error and ends the information text with it, and bad arguments say how.
set -u
certcheck=$1
py=$2
here=$(dirname "$0")
. "$here/../../../support/setup_skip.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$py" "$here/make_chains.py" "$dir" 2>/dev/null || not_installed "$py with python3-cryptography"
fail() { echo "FAIL: $*"; exit 1; }

out=$("$certcheck" --ca-file "$dir/root.pem" a.b.c "$dir/good.pem") || fail "good chain: $out"
[ "$out" = "trusted OK" ] || fail "good chain printed: $out"

out=$("$certcheck" --ca-file "$dir/root.pem" wrong.b.c "$dir/good.pem"); rc=$?
[ $rc -eq 1 ] || fail "wrong host exit $rc"
echo "$out" | head -1 | grep -qx "rejected ERR_CERT_COMMON_NAME_INVALID" || fail "wrong host printed: $out"
echo "$out" | tail -1 | grep -q "^SN:.*;Request Host:wrong.b.c;DNS Names:a.b.c,www.a.b.c;Error:-200$" ||
    fail "wrong host text: $out"

out=$("$certcheck" --ca-file "$dir/root.pem" --crl "$dir/crl.pem" a.b.c "$dir/revoked.pem"); rc=$?
[ $rc -eq 1 ] && echo "$out" | head -1 | grep -qx "rejected ERR_CERT_REVOKED" || fail "revoked: $out"

"$certcheck" a.b.c >/dev/null 2>&1; [ $? -eq 2 ] || fail "missing chain accepted"
"$certcheck" --help | grep -q "^usage: certcheck" || fail "no usage"
echo ok
