#!/usr/bin/env bash
# Re-fetches the chart library the dashboard serves (uPlot's browser build and
# its stylesheet) with `npm pack`, checks the package archive against the
# integrity hash in package-lock.json, and copies the files the program embeds
# into this folder. With --check it writes nothing and fails when a file here
# differs from the fetched one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check=0
if [ "${1:-}" = "--check" ]; then check=1; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# package name -> "archive file in the package:file here"
declare -A files=(
  [uplot]="package/dist/uPlot.iife.min.js:uPlot.iife.min.js package/dist/uPlot.min.css:uPlot.min.css package/LICENSE:LICENSE.uplot"
)

status=0
for pkg in uplot; do
  read -r version integrity < <(node -e '
    const lock = require(process.argv[1]);
    const entry = lock.packages["node_modules/" + process.argv[2]];
    if (!entry || !entry.version || !entry.integrity) process.exit(1);
    console.log(entry.version, entry.integrity);
  ' "$here/package-lock.json" "$pkg")
  tgz="$(cd "$work" && npm pack --silent "$pkg@$version")"
  actual="sha512-$(openssl dgst -sha512 -binary "$work/$tgz" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "$pkg@$version: integrity mismatch: lock $integrity, fetched $actual" >&2
    exit 1
  fi
  mkdir -p "$work/$pkg"
  tar -xzf "$work/$tgz" -C "$work/$pkg"
  for pair in ${files[$pkg]}; do
    src="$work/$pkg/${pair%%:*}"
    dst="$here/${pair##*:}"
    if [ "$check" = 1 ]; then
      if ! cmp -s "$src" "$dst"; then
        echo "${pair##*:} differs from $pkg@$version" >&2
        status=1
      fi
    else
      cp "$src" "$dst"
    fi
  done
  echo "$pkg@$version: $integrity ok"
done
exit "$status"
