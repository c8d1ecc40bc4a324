#!/usr/bin/env bash
# Builds the Debian package from a release build of the two executables,
# checks its contents and dependencies, installs it with dpkg, runs the
# installed programs, and removes the package again.
#
# Usage: tests/packaging/deb_test.sh SOURCE_DIR BUILD_DIR
# Exit status 77 (skipped) when not root or when an alert-monitor package is
# already installed, which this test must not replace or remove.
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$2
package=alert-monitor

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package with dpkg needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
  echo "SKIP: a $package package is installed already; leaving it alone"
  exit 77
fi

echo "== release build of alert-monitor and alert-feed in $build_dir"
# Without tests, benchmarks and fuzzers the default target is just the two
# programs, the libraries they link and the man page, which is all that
# cpack builds before it installs.
cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DALERT_MONITOR_SANITIZE= \
  -DALERT_MONITOR_BUILD_TESTS=OFF \
  -DALERT_MONITOR_BUILD_BENCH=OFF \
  -DALERT_MONITOR_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build_dir" -j2

echo "== cpack -G DEB"
rm -f "$build_dir"/${package}_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
debs=("$build_dir"/${package}_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, found: ${debs[*]}"; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

fail() { echo "FAIL: $*"; exit 1; }

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/alert-monitor ./usr/bin/alert-feed \
            ./usr/share/man/man1/alert-monitor.1.gz \
            ./usr/share/doc/alert-monitor/alert-monitor.toml.example; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done

# The dependencies come from dpkg-shlibdeps: the Debian packages of the
# shared libraries the programs link.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for library_package in libc6 libstdc++6 librabbitmq4 libssl3; do
  grep -q "\b$library_package\b" <<<"$depends" || fail "Depends lacks $library_package"
done

echo "== dpkg -i"
cleanup() { dpkg -r "$package" >/dev/null 2>&1 || true; }
trap cleanup EXIT
dpkg -i "$deb" >/dev/null

version=$(/usr/bin/alert-monitor --version)
echo "installed: $version"
grep -q "0\.[0-9]" <<<"$version" || fail "unexpected --version output: $version"
/usr/bin/alert-feed --version >/dev/null || fail "alert-feed --version failed"
[ -f /usr/share/man/man1/alert-monitor.1.gz ] || fail "man page not installed"
# The man page must at least be well-formed roff that man can render.
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l /usr/share/man/man1/alert-monitor.1.gz >/dev/null 2>&1 || fail "man cannot render the page"
fi

echo "== dpkg -r"
dpkg -r "$package" >/dev/null
trap - EXIT
[ ! -e /usr/bin/alert-monitor ] || fail "/usr/bin/alert-monitor left behind after dpkg -r"
echo "PASS"
