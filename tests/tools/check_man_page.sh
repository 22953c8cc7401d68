#!/bin/sh
# SPDX-License-Identifier: MIT
# check_man_page.sh PAGE TOOL: renders the manual page PAGE with warnings
# enabled, fails on any warning, and checks that every option TOOL --help
# lists, long and short, is described in it.
set -eu
page=$1
tool=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if command -v groff >/dev/null 2>&1; then
  # -ww: all warnings; -z: no output, only the diagnostics.
  groff -man -Tutf8 -ww -z "$page" 2>"$out/warnings"
  if [ -s "$out/warnings" ]; then
    echo "groff warns about $page:" >&2
    cat "$out/warnings" >&2
    exit 1
  fi
fi
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l "$page" 2>"$out/man-errors" >"$out/page.txt"
elif command -v groff >/dev/null 2>&1; then
  groff -man -Tascii -P-cbou "$page" >"$out/page.txt"
else
  echo "neither man nor groff is installed" >&2
  exit 1
fi
if [ -s "$out/man-errors" ] 2>/dev/null; then
  cat "$out/man-errors" >&2
  exit 1
fi
grep -q '^NAME' "$out/page.txt" || { echo "no NAME section in the rendered page" >&2; exit 1; }

missing=0
for option in $("$tool" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  if ! grep -q -- "$option" "$out/page.txt"; then
    echo "the manual page does not describe $option" >&2
    missing=1
  fi
done
# Short options, listed as "  -x, --name": the page must name each with its
# long form.
for pair in $("$tool" --help | sed -n 's/^ *\(-[a-z0-9]\), \(--[a-z][a-z-]*\).*/\1,\2/p'); do
  if ! grep -qF -- "${pair%%,*}, ${pair#*,}" "$out/page.txt"; then
    echo "the manual page does not describe ${pair%%,*} as ${pair#*,}" >&2
    missing=1
  fi
done
exit "$missing"
