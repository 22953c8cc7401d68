#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-abi.sh LIBRARY SYMBOLS VERSION
#
# Compares the dynamic symbols that LIBRARY defines with SYMBOLS, the Debian
# symbols file that lists the ABI of this major version: one line per symbol,
# C++ names demangled with the (c++) tag, each with the version that brought
# it in. Fails when the library lacks a listed symbol (removed, or changed in
# its signature or version node) and when it defines one the list lacks; for
# those it prints the lines to add, with VERSION as their version, so that a
# new symbol enters the ABI only by a deliberate change of the list.
set -euo pipefail
if [[ $# -ne 3 ]]; then
  echo "usage: check-abi.sh LIBRARY SYMBOLS VERSION" >&2
  exit 2
fi
lib=$1 list=$2 version=$3

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
read -r listed_soname _ < <(head -n 1 "$list")
if [[ "$listed_soname" != "$soname" ]]; then
  echo "$list describes $listed_soname, but $lib has the SONAME ${soname:-<none>}" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every defined dynamic symbol as a symbols-file key: NAME@VERSION, and
# (c++)"DEMANGLED@VERSION" for a C++ name. The symbol of a version node
# itself is NODE@NODE; an unversioned one would be NAME@Base.
readelf --dyn-syms --wide "$lib" |
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $8 != "" {
    if (sub(/@@?/, "@", $8) == 0) $8 = $8 "@" ($7 == "ABS" ? $8 : "Base")
    print $8
  }' >"$work/raw"
cut -d@ -f1 "$work/raw" | c++filt >"$work/demangled"
paste -d'\t' "$work/raw" "$work/demangled" |
  awk -F'\t' '{
    at = index($1, "@"); name = substr($1, 1, at - 1); node = substr($1, at)
    if (name ~ /^_Z/) print "(c++)\"" $2 node "\""; else print $1
  }' | LC_ALL=C sort -u >"$work/exported"

# The keys of the list: its symbol lines without the version that ends each.
{ grep '^ ' "$list" || true; } | sed -E 's/^ +//; s/ +[^ ]+$//' | LC_ALL=C sort -u >"$work/listed"

status=0
missing=$(LC_ALL=C comm -23 "$work/listed" "$work/exported")
added=$(LC_ALL=C comm -13 "$work/listed" "$work/exported")
if [[ -n "$missing" ]]; then
  echo "$lib no longer exports these symbols of $list (removed, or changed in signature or version):" >&2
  while IFS= read -r key; do printf '  %s\n' "$key"; done <<<"$missing" >&2
  status=1
fi
if [[ -n "$added" ]]; then
  echo "$lib exports symbols that $list does not list; if they are meant to be part of the ABI, add these lines:" >&2
  while IFS= read -r key; do printf ' %s %s\n' "$key" "$version"; done <<<"$added" >&2
  status=1
fi
if [[ $status == 0 ]]; then
  echo "$(wc -l <"$work/exported") exported symbols of $soname, as $list lists them"
fi
exit "$status"
