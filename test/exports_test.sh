#!/usr/bin/env bash
# Checks that the shared library exports only what the public headers
# declare: each of them marks its declarations for export, and every
# exported name of ours must be a name those headers use
# (the C++ standard library's template copies are its own business), and
# nothing from an anonymous namespace may be among them.
# Arguments: the shared library, then the public headers.
set -euo pipefail
lib=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Each public header that declares anything opens the exported region after
# its includes and closes it before its end.
for h in "$@"; do
  grep -v -E '^[[:space:]]*(#|//|$)' "$h" | grep -q . || continue
  if ! grep -q '^#pragma GCC visibility push(default)$' "$h" ||
     ! grep -q '^#pragma GCC visibility pop$' "$h"; then
    echo "$h: its declarations are not between #pragma GCC visibility push(default) and pop"
    exit 1
  fi
done

nm -D --defined-only -C "$lib" | cut -d' ' -f3- >"$tmp/exported"
[ -s "$tmp/exported" ] || { echo "no exported symbols in $lib"; exit 1; }
if grep -F '(anonymous namespace)' "$tmp/exported"; then
  echo "symbols of anonymous namespaces are exported"
  exit 1
fi
# Every identifier the headers contain, one a line.
cat "$@" | tr -c 'A-Za-z0-9_' '\n' | grep -v '^$' | sort -u >"$tmp/words"

# The unqualified name of each exported symbol of ours: without "vtable for"
# and the like, template arguments, parameters and return type.
awk '
  {
    s = $0
    sub(/^(vtable|typeinfo|typeinfo name|VTT|construction vtable|guard variable) for /, "", s)
    sub(/^(non-virtual |virtual )?thunk to /, "", s)
    if (s ~ /^decltype \(/) {  # a return type written as decltype (...)
      d = 0
      for (k = 10; k <= length(s); k++) {
        c = substr(s, k, 1)
        if (c == "(") d++
        else if (c == ")" && --d == 0) break
      }
      s = substr(s, k + 2)
    }
    while (gsub(/<[^<>]*>/, "", s)) {}
    p = index(s, "(")
    if (p) s = substr(s, 1, p - 1)
    n = split(s, w, " ")
    s = w[n]
    if (s ~ /^(std|__gnu_cxx|__cxxabiv1)::/ || s == "") next
    n = split(s, part, "::")
    name = part[n]
    sub(/^~/, "", name)
    if (name ~ /^operator/ && n > 1) name = part[n - 1]  # the class it belongs to
    if (name ~ /^[A-Za-z_][A-Za-z0-9_]*$/) print name "\t" $0
  }' "$tmp/exported" | sort >"$tmp/names"
[ -s "$tmp/names" ] || { echo "none of the exported symbols is ours"; exit 1; }

unknown=$(cut -f1 "$tmp/names" | sort -u | comm -23 - "$tmp/words")
if [ -n "$unknown" ]; then
  echo "exported but not in the public headers:"
  for name in $unknown; do grep "^$name	" "$tmp/names" | cut -f2; done
  exit 1
fi
echo "$(wc -l <"$tmp/names") exported symbols, all declared by the public headers"
