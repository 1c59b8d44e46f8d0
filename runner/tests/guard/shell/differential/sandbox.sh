#!/usr/bin/env bash
# Runs generated lines in real bash, one after another, inside the private mount, pid and
# network namespaces it is started in (by `unshare`). Every program name in the standard
# directories is a logging shim: plain programs log and succeed; wrappers and shells log and
# then run the real program, so what they run is logged too. Builtins are seen through xtrace;
# the shims are dash scripts, which leave no trace of their own.
#   sandbox.sh WORK FIRST LAST
# WORK holds lines/N (one line each) and shims (lines of "name kind"); the logs of line N go
# to WORK/out/N.log (programs run) and WORK/out/N.trace (xtrace).
set -u
work=$1 first=$2 last=$3
box=$work/box.$first
real=$box/real
mkdir -p "$real/usr" "$work/out" "$box/template/bin" "$box/shells"
mount --make-rprivate /
mount --rbind /usr "$real/usr"
B=$real/usr/bin
for d in /usr/bin /usr/sbin /usr/local/bin; do
  [ -d "$d" ] && "$B/mount" -t tmpfs tmpfs "$d"
done
log=$box/log

# A shim logs the name it was run by ($0 is the path the kernel used) and then does its kind.
shim() { # path kind name
  local target body
  case $2 in
    run)
      target=$B/$3
      [ -x "$target" ] || target=$real/usr/sbin/$3
      if [ -x "$target" ]; then body="exec $target \"\$@\""; else body='exit 0'; fi ;;
    shell)
      # A link named as the shell gives bash its name (`sh` runs it in POSIX mode).
      "$B/ln" -sf "$B/bash" "$box/shells/$3"
      body="exec $box/shells/$3 \"\$@\"" ;;
    emulate:*)
      # Not installed here: its options are dropped (those of the given letters with their
      # values) and the rest runs through env.
      body='while [ $# -gt 0 ]; do case $1 in -['"${2#emulate:}"']) shift 2 ;; --) shift; break ;; -*) shift ;; *) break ;; esac; done
[ $# -gt 0 ] || exit 0
exec '"$B"'/env "$@"' ;;
    *) body='exit 0' ;;
  esac
  printf '#!%s\nprintf "%%s\\n" "$0" >> %s\n%s\n' "$B/dash" "$log" "$body" > "$1"
}
while read -r name kind; do
  shim "/usr/bin/$name" "$kind" "$name"
done < "$work/shims"
for local in git gradlew ls; do
  shim "$box/template/$local" log "$local"
done
"$B/mv" "$box/template/ls" "$box/template/bin/ls"
"$B/chmod" 755 /usr/bin/* "$box/template/git" "$box/template/gradlew" "$box/template/bin/ls"
printf 'z\n' > "$box/template/f.txt"
# Startup files that run programs: a login or interactive shell runs them before its code.
printf 'rm z\n' > "$box/template/.bashrc"
printf 'mkdir -p d\n' > "$box/template/.bash_profile"
printf 'mkdir -p d\n' > "$box/template/.profile"
printf 'rm z\n' > "$box/template/s.sh"
: > "$box/template/z"
: > "$box/template/t"

export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
for ((i = first; i <= last; i++)); do
  "$B/rm" -rf "$box/run"
  "$B/cp" -a "$box/template" "$box/run"
  : > "$log"
  line=$(< "$work/lines/$i")
  (cd "$box/run" && "$B/env" HOME="$box/run" SHELLOPTS=xtrace BASH_XTRACEFD=7 PS4='+ ' \
    "$B/timeout" -s KILL 5 "$B/bash" -c "$line" 7> "$work/out/$i.trace" < /dev/null > /dev/null 2>&1)
  # A program left in the background, or in a process substitution, logs a moment later.
  if [[ $line =~ (^|[^&>|])\&([^&>]|$) || $line == *coproc* || $line == *[\<\>]\(* ]]; then
    "$B/sleep" 0.2
  fi
  "$B/mv" "$log" "$work/out/$i.log"
done
