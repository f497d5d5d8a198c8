#!/bin/sh
# Runs a command in a mount namespace of its own, where the hosts file given first stands in for
# /etc/hosts; the machine's stays as it is. Exits 77 (skipped) where no such namespace can be made
# (it needs the right to mount).
hosts=$1
shift
unshare --mount true 2>/dev/null || exit 77
exec unshare --mount sh -c 'mount --bind "$0" /etc/hosts || exit 77; exec "$@"' "$hosts" "$@"
