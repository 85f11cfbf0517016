#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet.
#   scripts/install-packages.sh PACKAGE...
# Another package manager may hold apt's locks for a while (unattended upgrades on a freshly
# booted machine): then it says so and waits, up to SCM_APT_LOCK_WAIT seconds (default 600),
# trying again every 5 seconds. apt-get's own DPkg::Lock::Timeout does not cover the package
# lists' lock that `apt-get update` takes, hence the loop here.
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
wait=${SCM_APT_LOCK_WAIT:-600}
deadline=$((SECONDS + wait))
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

apt_get() {
  local said=""
  while true; do
    if $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=0 "$@" 2>"$errors"; then
      [ -z "$said" ] || echo "The package manager's lock is free again."
      return 0
    fi
    if ! grep -q "Could not get lock" "$errors" || ((SECONDS >= deadline)); then
      cat "$errors" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "Waiting for another package manager to finish (up to ${wait} s):" \
        "$(grep -m1 "Could not get lock" "$errors" | sed 's/^E: //')"
      said=1
    fi
    sleep 5
  done
}

echo "Installing ${#missing[@]} missing packages: ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
