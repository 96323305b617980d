# shellcheck shell=bash
# Shared by the end-to-end flows, the demo and the benchmark (sourced, not run): a work area with
# the plug-in folder, the software token's state and the folder of files that pages and the
# openssl steps hand each other; the page runner; a throwaway openssl certificate authority.
#
# The caller sets KL_BUILD to the build folder and calls flow_start first. ctest also gives
# KL_TIME_FACTOR, the build's factor for time limits (page deadlines here), and
# KL_FOREIGN_TOOL_ENVIRONMENT, what a program from outside the build that loads its token module
# runs with (foreign_tool).

FLOW_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FLOW_ROOT=$(cd "$FLOW_HERE/../.." && pwd)

# Makes the work area, removed when the shell exits: $FLOW_WORK/plugin (the plug-in's folder,
# where a PIN cache stays between pages), $FLOW_WORK/token (the token's state) and $FILES (the
# one folder the pages may read and write).
flow_start() {
  : "${KL_BUILD:?KL_BUILD must name the build folder}"
  KLBROWSER="$KL_BUILD/platform/browser/klbrowser"
  KL_BUNDLE="$KL_BUILD/KalvernPlugin.plugin"
  local needed
  for needed in "$KLBROWSER" "$KL_BUNDLE/Contents/MacOS/npTesmond"; do
    if [ ! -e "$needed" ]; then
      echo "missing $needed: build first" >&2
      return 1
    fi
  done
  FLOW_WORK=$(mktemp -d "${TMPDIR:-/tmp}/kl-flow.XXXXXX")
  trap 'rm -rf "$FLOW_WORK"' EXIT
  FILES="$FLOW_WORK/files"
  mkdir -p "$FILES"
  # The openssl steps' own messages, shown when a step fails.
  FLOW_LOG="$FLOW_WORK/openssl.log"
  : >"$FLOW_LOG"
  export KLSOFT_STATE="$FLOW_WORK/token"
}

# foreign_tool <program> <arguments...>: runs a program from outside the build that loads the
# build's token module (pkcs11-tool), with the environment the build asks for such a program.
foreign_tool() {
  # shellcheck disable=SC2086 # the settings are words of their own
  env ${KL_FOREIGN_TOOL_ENVIRONMENT:-} "$@"
}

# A step of the openssl side, printed as the pages print theirs; told_by <tool> <text> for
# another tool's.
say() {
  told_by openssl "$@"
}
told_by() {
  local tool=$1
  shift
  printf '  %-8s %s\n' "$tool:" "$*"
}

# run_page <page.js> [<deadline in ms> [<script>...]]: runs the page in a browser process of its
# own over the work area, after the browser's page helpers, those of the flows and the scripts.
# The deadline is the plain build's: KL_TIME_FACTOR multiplies it.
run_page() {
  local page=$1 deadline=$((${2:-30000} * ${KL_TIME_FACTOR:-1}))
  shift $(($# < 2 ? $# : 2))
  case "$page" in
    /*) ;;
    *) page="$FLOW_HERE/pages/$page" ;;
  esac
  "$KLBROWSER" --plugin "$KL_BUNDLE" --plugin-folder "$FLOW_WORK/plugin" --token-state "$FLOW_WORK/token" \
    --work-folder "$FILES" --deadline-ms "$deadline" \
    "$FLOW_ROOT/platform/browser/page_lib.js" "$FLOW_HERE/pages/flow_lib.js" "$@" "$page" |
    sed '/^page passed$/d'
}

# ossl <command> <arguments...>: openssl with the gost engine; its messages go to the log and are
# shown when it fails. The output is the command's standard output.
ossl() {
  local command=$1
  shift
  if ! openssl "$command" -engine gost "$@" 2>"$FLOW_LOG.last"; then
    echo "openssl $command $* failed:" >&2
    cat "$FLOW_LOG.last" >&2
    return 1
  fi
  cat "$FLOW_LOG.last" >>"$FLOW_LOG"
}

# A file's bytes as colon hex ("0a:1b:..."), in one line.
colon_hex_of() {
  od -An -v -tx1 "$1" | tr -d ' \n' | sed 's/../&:/g; s/:$//'
}

# The bytes of hexadecimal text on standard input (colons and white space are skipped).
bytes_of_hex() {
  local hex escaped=""
  hex=$(tr -d ': \n')
  while [ -n "$hex" ]; do
    escaped+="\\x${hex:0:2}"
    hex=${hex:2}
  done
  printf '%b' "$escaped"
}

# A page's Base64 (lines of 64) as DER: base64_to_der <name.b64> <name.der>, names in $FILES.
base64_to_der() {
  base64 -d <"$FILES/$1" >"$FILES/$2"
}

# ca_create <folder> <common name> [<issuing CA's folder>]: a certificate authority with a GOST
# R 34.10-2012 key and an `openssl ca` database; a root when no issuer is named.
ca_create() {
  local dir=$1 name=$2 issuer=${3:-}
  mkdir -p "$dir/issued"
  : >"$dir/index.txt"
  echo 01 >"$dir/serial"
  echo 01 >"$dir/crlnumber"
  sed "s|@DIR@|$dir|" "$FLOW_HERE/ca.cnf" >"$dir/ca.cnf"
  ossl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$dir/ca.key"
  if [ -z "$issuer" ]; then
    ossl req -config "$dir/ca.cnf" -x509 -new -key "$dir/ca.key" -subj "/CN=$name" -days 3650 \
      -extensions authority_certificate -out "$dir/ca.pem"
  else
    ossl req -config "$dir/ca.cnf" -new -key "$dir/ca.key" -subj "/CN=$name" -out "$dir/ca.csr"
    ossl ca -config "$issuer/ca.cnf" -batch -notext -extensions authority_certificate -in "$dir/ca.csr" \
      -out "$dir/ca.pem"
  fi
}

# ca_issue <CA folder> <request.pem> <certificate.pem>: the CA signs the request as it stands.
ca_issue() {
  ossl ca -config "$1/ca.cnf" -batch -notext -extensions user_certificate -days 365 -in "$2" -out "$3"
}

# ca_revoke <CA folder> <certificate.pem>, then ca_crl <CA folder> <crl.pem>.
ca_revoke() {
  ossl ca -config "$1/ca.cnf" -revoke "$2"
}
ca_crl() {
  ossl ca -config "$1/ca.cnf" -gencrl -out "$2"
}

# request_verifies <request.pem>: openssl's verdict on the request's self-signature (its exit
# status alone does not tell a failed check).
request_verifies() {
  ossl req -verify -noout -in "$1" && grep -q "verify OK" "$FLOW_LOG.last"
}

# enroll <kind>...: the user's enrollment for each key kind (gost2001, gost2012_256, gost2012_512,
# rsa): key pairs and requests made by a page, each request checked by openssl req -verify and
# issued by the CA "E2E Issuing CA" under the root "E2E Root CA", then imported, listed, parsed and
# matched with its key by a page. Leaves, in $FILES, User-<kind>.pem and .keyid, root.pem,
# issuing.pem and chain.pem; the CAs in $FLOW_WORK/root and $FLOW_WORK/issuing.
enroll() {
  ca_create "$FLOW_WORK/root" "E2E Root CA"
  ca_create "$FLOW_WORK/issuing" "E2E Issuing CA" "$FLOW_WORK/root"
  cp "$FLOW_WORK/root/ca.pem" "$FILES/root.pem"
  cp "$FLOW_WORK/issuing/ca.pem" "$FILES/issuing.pem"
  cat "$FILES/root.pem" "$FILES/issuing.pem" >"$FILES/chain.pem"
  echo "$*" >"$FILES/kinds"
  run_page enroll_keys.js
  local kind name
  for kind in "$@"; do
    name="User-$kind"
    request_verifies "$FILES/$name.csr"
    ca_issue "$FLOW_WORK/issuing" "$FILES/$name.csr" "$FILES/$name.pem"
    openssl x509 -in "$FILES/$name.pem" -noout -serial | sed 's/^serial=//' >"$FILES/$name.serial"
    openssl x509 -in "$FILES/$name.pem" -outform DER | openssl sha1 -r | cut -d' ' -f1 >"$FILES/$name.sha1"
    say "$name: the request verifies (openssl req -verify), the CA issued serial $(cat "$FILES/$name.serial")"
  done
  run_page enroll_import.js
}
