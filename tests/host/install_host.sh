#!/bin/bash
# Installs the pinned host program once into CACHE_DIR and prints the path of its runnable
# `claude` (a symlink named "claude", so the running host's process name is "claude").
#
# Usage: install_host.sh CACHE_DIR
# Exit 0 with the path on stdout; exit 1 with one line on stderr saying what is missing.
set -euo pipefail

VERSION=2.1.347
PACKAGE=@anthropic-ai/claude-code

die() { echo "install_host: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: install_host.sh CACHE_DIR"
command -v node >/dev/null || die "node is not installed (the host's install step needs it)"
command -v npm >/dev/null || die "npm is not installed (needed to fetch $PACKAGE@$VERSION)"

mkdir -p "$1"
cache=$(cd "$1" && pwd)
prefix="$cache/claude-code-$VERSION"
claude="$prefix/node_modules/.bin/claude"

# The package's bin is a shell placeholder until its install step puts the native program there.
installed() {
  local pkg="$1/node_modules/$PACKAGE"
  [ -L "$1/node_modules/.bin/claude" ] || return 1
  local magic
  magic=$(head -c 4 "$pkg/bin/claude.exe" 2>/dev/null | od -An -c | tr -d ' ')
  [ "$magic" = '177ELF' ] || return 1
  grep -q "\"version\": \"$VERSION\"" "$pkg/package.json" 2>/dev/null
}

if installed "$prefix"; then
  echo "$claude"
  exit 0
fi

# One installer at a time; the others find the finished install after the lock.
exec 9>"$cache/.install.lock"
flock -w 600 9 || die "timed out waiting for another install into $cache"
if installed "$prefix"; then
  echo "$claude"
  exit 0
fi

stage="$prefix.stage.$$"
rm -rf "$stage"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"
echo '{"name":"host-cache","private":true}' >"$stage/package.json"
if ! timeout 600 npm install --prefix "$stage" --no-audit --no-fund --no-save --loglevel=error \
    "$PACKAGE@$VERSION" >"$stage.log" 2>&1; then
  tail -n 20 "$stage.log" >&2
  rm -f "$stage.log"
  die "npm install $PACKAGE@$VERSION failed"
fi
rm -f "$stage.log"
if ! installed "$stage"; then
  # npm skipped the package's install step (ignore-scripts, or npm 12 and later).
  timeout 300 node "$stage/node_modules/$PACKAGE/install.cjs" >&2 ||
    die "the host's install.cjs failed"
fi
installed "$stage" || die "no native host program for this platform in $PACKAGE@$VERSION"
rm -rf "$prefix"
mv "$stage" "$prefix"
trap - EXIT
echo "$claude"
