#!/usr/bin/env bash
# The demo flow: a fresh software token goes through what a user of the plug-in does, from the
# token's information to a certificate issued by a throwaway openssl CA, a signature checked by
# openssl, encryption and a hash on the token. Needs KL_BUILD (the build folder); exits 0 only
# when every step succeeded.
set -Eeuo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"

flow_start
trap 'echo "Demo failed: the step above did not succeed." >&2' ERR
echo "Kalvern plug-in demo, against a fresh software token"
run_page demo_enroll.js

request_verifies "$FILES/demo.csr"
say "The request's signature verifies (openssl req -verify)"
ca_create "$FLOW_WORK/ca" "Demo CA"
say "Made a throwaway certificate authority, CN=Demo CA"
ca_issue "$FLOW_WORK/ca" "$FILES/demo.csr" "$FILES/demo.pem"
say "The CA issued the certificate (openssl ca): $(openssl x509 -in "$FILES/demo.pem" -noout -serial -subject \
  -nameopt RFC2253 | paste -sd' ')"

cp "$FLOW_WORK/ca/ca.pem" "$FILES/demo-ca.pem"
run_page demo_sign.js

base64_to_der demo.p7s.b64 demo.p7s
ossl cms -verify -binary -inform DER -in "$FILES/demo.p7s" -CAfile "$FLOW_WORK/ca/ca.pem" -out "$FILES/demo.signed"
grep -q "Verification successful" "$FLOW_LOG.last"
cmp -s "$FILES/demo.signed" "$FILES/demo.txt"
say "openssl cms -verify: verification successful, the signed content is the text"

run_page demo_encrypt.js

expected=$(ossl dgst -md_gost12_256 -r "$FILES/demo.txt" | cut -d' ' -f1)
[ "$(tr -d ':' <"$FILES/demo.hash")" = "$expected" ]
say "openssl dgst -md_gost12_256 gives the same hash"
echo "Demo finished: every step succeeded."
