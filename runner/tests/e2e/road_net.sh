#!/bin/sh
# Lays out a small network for a test already inside network and mount namespaces of its own
# (`unshare -nm`, as root), then runs the rest of its words in it:
#   - loopback up;
#   - a peer network namespace, held by a sleeping process, joined to this one by a veth pair:
#     this side 198.51.100.1, the peer 198.51.100.7;
#   - /etc/hosts bound over by a copy keeping its localhost lines and naming the peer
#     api.anthropic.com and api.openai.com.
# The command finds the peer's namespace in ROAD_PEER_NET (a /proc path nsenter --net takes).
# Usage: road_net.sh SCRATCH COMMAND... (SCRATCH: an existing folder for the hosts copy)
set -eu
scratch=$1
shift

ip link set lo up
unshare -n sleep 3600 &
holder=$!
trap 'kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true' EXIT
own=$(readlink /proc/$$/ns/net)
tries=0
while [ "$(readlink /proc/$holder/ns/net 2>/dev/null)" = "$own" ] ||
  [ -z "$(readlink /proc/$holder/ns/net 2>/dev/null)" ]; do
  tries=$((tries + 1))
  [ $tries -lt 200 ] || {
    echo "road_net: the peer namespace did not appear" >&2
    exit 1
  }
  sleep 0.01
done
peer=/proc/$holder/ns/net

ip link add road0 type veth peer name road1 netns "$holder"
ip addr add 198.51.100.1/24 dev road0
ip link set road0 up
nsenter --net="$peer" sh -c 'ip link set lo up && ip addr add 198.51.100.7/24 dev road1 &&
  ip link set road1 up'

grep -E '(^|[[:space:]])(localhost|ip6-localhost|ip6-loopback)([[:space:]]|$)' /etc/hosts \
  > "$scratch/hosts" || true
echo "198.51.100.7 api.anthropic.com api.openai.com" >> "$scratch/hosts"
chmod 644 "$scratch/hosts"
mount --bind "$scratch/hosts" /etc/hosts

ROAD_PEER_NET=$peer "$@"
