#!/bin/bash
# Runs a real systemd user manager for uid 1000 in a private mount namespace (started by the test
# with `unshare -m`) and puts `corvane service` through it. Prints one "step: result" line per
# step for the test to compare.
set -u
bin=$1 root=$2
mount -t tmpfs tmpfs /run/systemd && mkdir -p /run/systemd/system || exit 90
for c in systemd unified; do
  mkdir -p "/sys/fs/cgroup/$c/corvane-test-$$" && chown -R 1000:1000 "/sys/fs/cgroup/$c/corvane-test-$$" &&
    echo $$ > "/sys/fs/cgroup/$c/corvane-test-$$/cgroup.procs" || exit 91
done
rt=$root/run user=$root/user home="$root/h %\$\"\\ ·"
mkdir -p "$rt" "$user" "$home" && chmod 700 "$rt" "$home"
printf '{"machineId":"mch_0123456789abcdefghjkmnpqrs","credential":"c","cloud":"http://127.0.0.1:9"}' > "$home/credential.json"
printf 'file\n' > "$home/credential-store"
chmod 600 "$home"/credential*
chown -R 1000:1000 "$root"
as() {
  setpriv --reuid 1000 --regid 1000 --clear-groups env -i HOME="$user" XDG_RUNTIME_DIR="$rt" \
    PATH=/usr/bin:/bin CORVANE_CA_BUNDLE="/etc/ssl/a %\$\"\\ ·.pem" "$@"
}
as /lib/systemd/systemd --user > "$root/manager.log" 2>&1 &
manager=$!
for _ in $(seq 50); do as systemctl --user is-system-running > /dev/null 2>&1 && break; sleep 0.1; done
cleanup() { kill $manager 2> /dev/null; wait $manager 2> /dev/null
  for c in systemd unified; do rmdir "/sys/fs/cgroup/$c/corvane-test-$$" 2> /dev/null; done; }
trap cleanup EXIT

echo "install: $(as "$bin" --home "$home" service install 2>&1)"
echo "active: $(as systemctl --user is-active corvane.service)"
echo "enabled: $(as systemctl --user is-enabled corvane.service)"
echo "status: $(as "$bin" --home "$home" status --json | tr -d ' \n' | grep -o '"service":{[^}]*}')"
main=$(as systemctl --user show -p MainPID --value corvane.service)
tr '\0' '\n' < "/proc/$main/cmdline" | sed -n 3p | sed 's/^/home word: /'
tr '\0' '\n' < "/proc/$main/environ" | grep '^CORVANE_CA_BUNDLE=' | sed 's/^/carried: /'

# Killed, it comes back within ten seconds.
kill -KILL "$main"
again=
for _ in $(seq 100); do
  again=$(as systemctl --user show -p MainPID --value corvane.service)
  [ -n "$again" ] && [ "$again" != 0 ] && [ "$again" != "$main" ] && break
  sleep 0.1
done
[ -n "$again" ] && [ "$again" != 0 ] && [ "$again" != "$main" ] && echo "restarted: yes" || echo "restarted: no"

# A two-second watchdog holds: the daemon pings it.
dropin="$user/.config/systemd/user/corvane.service.d"
printf '[Service]\nWatchdogSec=2s\n' > "$dropin/watchdog.conf" && chown 1000:1000 "$dropin/watchdog.conf"
as systemctl --user daemon-reload && as systemctl --user restart corvane.service
held=$(as systemctl --user show -p MainPID --value corvane.service)
sleep 5
[ "$(as systemctl --user show -p MainPID --value corvane.service)" = "$held" ] &&
  echo "watchdog: held" || echo "watchdog: restarted"
rm -f "$dropin/watchdog.conf"

echo "remove: $(as "$bin" --home "$home" service remove 2>&1)"
echo "result: $(as systemctl --user show -p Result --value corvane.service)"
echo "again: $(as "$bin" --home "$home" service remove 2>&1)"
echo "left: $(ls -A "$user/.config/systemd/user" 2>&1 | tr '\n' ' ')"
