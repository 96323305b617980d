#!/usr/bin/env bash
# Signing and verification: messages signed on the token (attached, detached, co-signed) checked
# by openssl cms -verify, and messages openssl signed verified by the page with a CA chain and a
# revocation list that revokes one signer.
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
flow_start
enroll gost2012_256 rsa

run_page sign_messages.js
while read -r name form signers; do
  base64_to_der "$name.b64" "$name.der"
  content=()
  if [ "$form" = detached ]; then
    content=(-content "$FILES/text.txt")
  fi
  ossl cms -verify -binary -inform DER -in "$FILES/$name.der" "${content[@]}" -CAfile "$FILES/chain.pem" \
    -signer "$FILES/$name.signers" -out "$FILES/$name.out"
  grep -q "Verification successful" "$FLOW_LOG.last"
  cmp "$FILES/$name.out" "$FILES/text.txt"
  [ "$(grep -c 'BEGIN CERTIFICATE' "$FILES/$name.signers")" -eq "$signers" ]
  say "$name: openssl cms -verify checks $signers signature(s) over the text"
done <"$FILES/signed.list"

# Two signers under the issuing CA, one of them revoked.
for signer in good revoked; do
  ossl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$FLOW_WORK/$signer.key"
  ossl req -new -key "$FLOW_WORK/$signer.key" -subj "/CN=Signer $signer" -out "$FLOW_WORK/$signer.csr"
  ca_issue "$FLOW_WORK/issuing" "$FLOW_WORK/$signer.csr" "$FLOW_WORK/$signer.pem"
  ossl cms -sign -binary -nodetach -outform DER -in "$FILES/text.txt" -signer "$FLOW_WORK/$signer.pem" \
    -inkey "$FLOW_WORK/$signer.key" -certfile "$FILES/issuing.pem" -out "$FLOW_WORK/$signer.der"
  base64 -w 64 "$FLOW_WORK/$signer.der" >"$FILES/$signer.b64"
done
ossl cms -sign -binary -outform DER -in "$FILES/text.txt" -signer "$FLOW_WORK/good.pem" \
  -inkey "$FLOW_WORK/good.key" -certfile "$FILES/issuing.pem" -out "$FLOW_WORK/good-detached.der"
base64 -w 64 "$FLOW_WORK/good-detached.der" >"$FILES/good-detached.b64"
ca_revoke "$FLOW_WORK/issuing" "$FLOW_WORK/revoked.pem"
ca_crl "$FLOW_WORK/issuing" "$FILES/issuing.crl"
ca_crl "$FLOW_WORK/root" "$FILES/root.crl"
say "Signed the text as two signers under the issuing CA (openssl cms -sign), revoked one (openssl ca -gencrl)"
run_page verify_messages.js
