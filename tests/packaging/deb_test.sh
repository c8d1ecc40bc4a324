#!/usr/bin/env bash
# Builds the Debian package with scripts/package, checks its contents,
# dependencies, hardening and stripping, runs lintian on it, installs it with
# dpkg, runs the installed programs, and removes the package again.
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

fail() { echo "FAIL: $*"; exit 1; }
milliseconds() { echo $(($(date +%s%N) / 1000000)); }
took() { echo "$1 took $(($(milliseconds) - $2)) ms"; }

echo "== scripts/package $build_dir"
start=$(milliseconds)
deb=$("$source_dir/scripts/package" "$build_dir" | tail -n 1)
took "building the package" "$start"
echo "built $(basename "$deb")"

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/alert-monitor ./usr/lib/alert-monitor/alert-feed \
            ./usr/share/man/man1/alert-monitor.1.gz ./usr/share/man/man1/alert-feed.1.gz \
            ./usr/share/doc/alert-monitor/copyright ./usr/share/doc/alert-monitor/changelog.gz \
            ./usr/share/doc/alert-monitor/examples/alert-monitor.toml.example \
            ./usr/share/bash-completion/completions/alert-monitor \
            ./usr/share/bash-completion/completions/alert-feed; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
! grep -q " ./usr/bin/alert-feed\$" <<<"$contents" || fail "alert-feed is in /usr/bin"

# The dependencies come from dpkg-shlibdeps: the Debian packages of the
# shared libraries the programs link.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for library_package in libc6 libstdc++6 librabbitmq4 libssl3; do
  grep -q "\b$library_package\b" <<<"$depends" || fail "Depends lacks $library_package"
done
maintainer=$(dpkg-deb --field "$deb" Maintainer)
! grep -qi "@localhost" <<<"$maintainer" || fail "Maintainer is $maintainer"

echo "== lintian --pedantic"
start=$(milliseconds)
# Every tag of every level fails the test; a tag the package keeps on purpose
# is overridden in packaging/lintian-overrides with its reason.
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" ||
  fail "lintian found problems (above)"
took "lintian" "$start"

echo "== dpkg -i"
start=$(milliseconds)
cleanup() { dpkg -r "$package" >/dev/null 2>&1 || true; }
trap cleanup EXIT
dpkg -i "$deb" >/dev/null

version=$(/usr/bin/alert-monitor --version)
echo "installed: $version"
grep -q "0\.[0-9]" <<<"$version" || fail "unexpected --version output: $version"
/usr/lib/alert-monitor/alert-feed --version >/dev/null || fail "alert-feed --version failed"

# Hardening as the binaries show it: full RELRO (relro and bind-now), PIE,
# the stack protector and fortified functions; no symbol table.
for program in /usr/bin/alert-monitor /usr/lib/alert-monitor/alert-feed; do
  headers=$(readelf -W --program-headers --dynamic "$program")
  grep -q GNU_RELRO <<<"$headers" || fail "$program: no RELRO"
  grep -Eq "FLAGS.*BIND_NOW|FLAGS_1.*NOW" <<<"$headers" || fail "$program: no bind-now"
  readelf -h "$program" | grep -q "DYN (Position-Independent Executable" ||
    readelf -h "$program" | grep -q "Type:.*DYN" || fail "$program: not PIE"
  symbols=$(readelf -W --dyn-syms "$program")
  grep -q "__stack_chk_fail" <<<"$symbols" || fail "$program: no stack protector"
  grep -q "__[a-z]*_chk@" <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
    fail "$program: no fortified functions"
  ! readelf -W --section-headers "$program" | grep -Eq " \.(symtab|comment) " ||
    fail "$program: not stripped"
done

# The man pages render without a warning of man or groff.
for page in alert-monitor alert-feed; do
  warnings=$(MANWIDTH=80 man --warnings=w -l "/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
done

# The completions load in bash and complete both programs' options.
completion_of() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
           "$(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/")"; echo "${COMPREPLY[*]}"' \
    _ "/usr/share/bash-completion/completions/$1" "$@"
}
grep -qw -- "--websocket-url" <<<"$(completion_of alert-monitor --w)" ||
  fail "alert-monitor completion"
[ "$(completion_of alert-monitor --tier "")" = "A B C" ] || fail "alert-monitor --tier completion"
grep -qw -- "--news-every" <<<"$(completion_of alert-feed serve --n)" || fail "alert-feed completion"

# The configuration is found in /etc/alert-monitor/ from any directory (not
# tried when that folder exists: it is the machine's own configuration).
if [ ! -e /etc/alert-monitor ]; then
  cleanup() {
    rm -rf /etc/alert-monitor
    dpkg -r "$package" >/dev/null 2>&1 || true
  }
  mkdir /etc/alert-monitor
  printf '[agent]\n[display]\n[rabbitmq]\nurl = "amqp://u:p@127.0.0.1:1/"\n' \
    >/etc/alert-monitor/alert-monitor.toml
  report=$(cd / && env -u ZORVANE_CONFIG XDG_CONFIG_HOME=/nonexistent \
    /usr/bin/alert-monitor </dev/null 2>&1 || true)
  rm -rf /etc/alert-monitor
  grep -q "^Config: /etc/alert-monitor/alert-monitor.toml$" <<<"$report" ||
    fail "the configuration in /etc/alert-monitor was not used: $report"
fi

dpkg -r "$package" >/dev/null
trap - EXIT
took "installing, checking and removing the package" "$start"
[ ! -e /usr/bin/alert-monitor ] || fail "/usr/bin/alert-monitor left behind after dpkg -r"
echo "PASS"
