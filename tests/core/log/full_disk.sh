#!/bin/bash
# A small file system for the log's full-disk test: "mount DIR" mounts a
# 256 KiB tmpfs there and marks it; "unmount DIR" takes it away. Where the
# machine does not allow a mount (no root), nothing is mounted and the test
# says it skipped.
set -u
action=$1
dir=$2
case "$action" in
  mount)
    mkdir -p "$dir"
    if mountpoint -q "$dir"; then umount "$dir" 2>/dev/null; fi
    if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=256k,mode=0755 tamrix-full-disk "$dir" 2>/dev/null; then
      touch "$dir/mounted"
      echo "tmpfs mounted at $dir"
    else
      echo "no tmpfs at $dir (needs root): the full-disk test skips"
    fi
    ;;
  unmount)
    if mountpoint -q "$dir"; then umount "$dir"; fi
    ;;
esac
exit 0
