#!/usr/bin/env bash
# Encryption both ways with openssl (cms -encrypt to the token's certificates, cms -decrypt of
# what the page encrypted), authentication checked by openssl cms -verify, raw signatures checked
# by openssl pkeyutl -verify and derivation compared with openssl pkeyutl -derive.
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
flow_start
enroll gost2012_256 gost2012_512 rsa

text="Encrypted and signed between the Kalvern plug-in and openssl"
printf '%s' "$text" >"$FILES/text.txt"
ossl dgst -sha256 -binary -out "$FLOW_WORK/text.sha256" "$FILES/text.txt"
colon_hex_of "$FLOW_WORK/text.sha256" >"$FILES/text.sha256"

# openssl's recipients and peers: software keys with self-signed certificates.
declare -A algorithm=([gost2012_256]="gost2012_256 -pkeyopt paramset:A"
  [gost2012_512]="gost2012_512 -pkeyopt paramset:A" [rsa]="RSA -pkeyopt rsa_keygen_bits:2048")
for kind in gost2012_256 gost2012_512 rsa; do
  # shellcheck disable=SC2086 # the algorithm and its options are separate words
  ossl genpkey -algorithm ${algorithm[$kind]} -out "$FLOW_WORK/peer-$kind.key"
  ossl req -x509 -new -key "$FLOW_WORK/peer-$kind.key" -subj "/CN=Peer $kind" -days 30 \
    -out "$FILES/peer-$kind.pem"
  ossl pkey -in "$FLOW_WORK/peer-$kind.key" -pubout -outform DER -out "$FLOW_WORK/peer-$kind.pub"
done
# The raw public value of a GOST key is the last bytes of its public key's DER.
tail -c 64 "$FLOW_WORK/peer-gost2012_256.pub" >"$FLOW_WORK/value"
colon_hex_of "$FLOW_WORK/value" >"$FILES/peer-gost2012_256.value"
tail -c 128 "$FLOW_WORK/peer-gost2012_512.pub" >"$FLOW_WORK/value"
colon_hex_of "$FLOW_WORK/value" >"$FILES/peer-gost2012_512.value"

for message in gost2012_256:gost89 gost2012_512:gost89 rsa:aes256 rsa:des3; do
  kind=${message%%:*}
  cipher=${message#*:}
  ossl cms -encrypt -binary -outform DER -in "$FILES/text.txt" "-$cipher" -out "$FLOW_WORK/message.der" \
    "$FILES/User-$kind.pem"
  base64 -w 64 "$FLOW_WORK/message.der" >"$FILES/from-openssl-$kind-$cipher.b64"
done
say "Encrypted the text to the token's certificates (openssl cms -encrypt)"

run_page token_crypto.js

for message in gost:gost2012_256 rsa-3des:rsa rsa-aes128:rsa rsa-aes256:rsa; do
  name=to-openssl-${message%%:*}
  peer=${message#*:}
  base64_to_der "$name.b64" "$name.der"
  ossl cms -decrypt -binary -inform DER -in "$FILES/$name.der" -recip "$FILES/peer-$peer.pem" \
    -inkey "$FLOW_WORK/peer-$peer.key" -out "$FLOW_WORK/decrypted"
  cmp "$FLOW_WORK/decrypted" "$FILES/text.txt"
  say "$name: openssl cms -decrypt gives the text back"
done

base64_to_der challenge.b64 challenge.der
ossl cms -verify -binary -inform DER -in "$FILES/challenge.der" -CAfile "$FILES/chain.pem" \
  -out "$FLOW_WORK/challenge"
grep -q "Verification successful" "$FLOW_LOG.last"
grep -Eqx 'server-challenge-42[0-9a-f]{2}(:[0-9a-f]{2}){31}' "$FLOW_WORK/challenge"
say "The challenge's answer verifies (openssl cms -verify): the salt and 32 random bytes"

for kind in gost2012_256 gost2012_512 rsa; do
  digest=()
  if [ "$kind" = rsa ]; then
    digest=(-pkeyopt digest:sha256)
  fi
  bytes_of_hex <"$FILES/raw-$kind.hash" >"$FLOW_WORK/hash"
  bytes_of_hex <"$FILES/raw-$kind.sig" >"$FLOW_WORK/signature"
  ossl x509 -in "$FILES/User-$kind.pem" -noout -pubkey >"$FLOW_WORK/public.pem"
  verdict=$(ossl pkeyutl -verify -pubin -inkey "$FLOW_WORK/public.pem" -in "$FLOW_WORK/hash" \
    -sigfile "$FLOW_WORK/signature" "${digest[@]}")
  [ "$verdict" = "Signature Verified Successfully" ]
  say "raw signature of the $kind key: openssl pkeyutl -verify accepts it"
done

for kind in gost2012_256 gost2012_512; do
  ossl x509 -in "$FILES/User-$kind.pem" -noout -pubkey >"$FLOW_WORK/public.pem"
  ossl pkeyutl -derive -inkey "$FLOW_WORK/peer-$kind.key" -peerkey "$FLOW_WORK/public.pem" \
    -pkeyopt ukmhex:0102030405060708 -out "$FLOW_WORK/derived"
  [ "$(colon_hex_of "$FLOW_WORK/derived")" = "$(tr -d '\n' <"$FILES/derived-$kind.hex")" ]
  say "derivation with the $kind key equals openssl pkeyutl -derive on the peer's side"
done
