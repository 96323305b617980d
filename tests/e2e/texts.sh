#!/usr/bin/env bash
# Texts beyond ASCII (Cyrillic, CJK, emoji) as a page writes them: the plug-in hashes the UTF-8
# bytes that openssl hashes, the token stores a key's marker and label in UTF-8 and gives them
# back, and a request's subject reads back the same through openssl and the issued certificate.
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
flow_start

# The page's texts, in UTF-8 (pages/texts.js writes them in its source).
declare -A texts=([cyrillic]="Подпись документа №42" [cjk]="签名文件 認証" [emoji]="Ключ 🔑 签名 😀 ok")
marker="Маркер 😀"
label="Метка 签名 🔑"
subject="Пользователь 签名 😀"

run_page texts.js

checked=0
while read -r name hash where digest; do
  printf '%s' "${texts[$name]}" >"$FLOW_WORK/text"
  ossl dgst "-md_$hash" -binary -out "$FLOW_WORK/digest" "$FLOW_WORK/text"
  if [ "$(colon_hex_of "$FLOW_WORK/digest")" != "$digest" ]; then
    echo "the $where $hash digest of the $name text is not openssl's" >&2
    exit 1
  fi
  checked=$((checked + 1))
done <"$FILES/digests.list"
[ "$checked" -eq 18 ]
say "the 18 digests equal openssl dgst's over the UTF-8 bytes of the texts"

# The token keeps the marker (CKA_SUBJECT) and the label as UTF-8.
objects=$("$KL_BUILD/platform/softtoken/klsoftctl" objects 0)
for text in "$marker" "$label"; do
  hex=$(printf '%s' "$text" | od -An -v -tx1 | tr -d ' \n')
  grep -qi "$hex" <<<"$objects"
done
told_by klsoftctl "the token holds the key's marker and label in UTF-8"

request_verifies "$FILES/texts.csr"
request_subject=$(ossl req -in "$FILES/texts.csr" -noout -subject -nameopt utf8,sep_comma_plus)
[ "$request_subject" = "subject=CN=$subject" ]
request_structure=$(openssl asn1parse -in "$FILES/texts.csr")
grep -q "UTF8STRING *:${subject}\$" <<<"$request_structure"
say "the request's subject is the UTF8String \"$subject\" (openssl req, asn1parse)"

ca_create "$FLOW_WORK/root" "E2E Root CA"
ca_issue "$FLOW_WORK/root" "$FILES/texts.csr" "$FILES/texts.pem"
say "the CA issued the certificate"
run_page texts.js
