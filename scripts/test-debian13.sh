#!/usr/bin/env bash
# Runs ./scripts/test.sh on Debian 13 (trixie: PyTorch 2.6, Python 3.13) in a chroot. The root
# is made once with debootstrap and kept in a cache outside the clone; its Debian packages are
# refreshed only when scripts/debian-packages.txt changes. Each run tests a fresh clone of the
# commit checked out here (HEAD), so uncommitted changes are not part of it.
# Extra arguments go to pytest. Cache folder: OMBRIN_DEBIAN13_CACHE (default below).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "test-debian13.sh needs root (debootstrap, chroot and mounts); run it as root." >&2
  exit 1
fi

REPO=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${OMBRIN_DEBIAN13_CACHE:-/var/cache/ombrin-lintra}
ROOT=$CACHE/trixie
LIST=$REPO/scripts/debian-packages.txt
STAMP=$ROOT/var/lib/ombrin-lintra-packages.sha256
WORK=/srv/ombrin-lintra   # inside the root
COMMIT=$(git -C "$REPO" rev-parse --verify HEAD)

# The Debian archive this machine's apt uses (deb822 or one-line sources), else the default.
apt_mirror() {
  {
    grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | cut -d: -f2-
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      sed -e 's/^deb[[:space:]]*//' -e 's/^\[[^]]*\][[:space:]]*//' | cut -d' ' -f1
  } | tr ' ' '\n' | grep -E '^https?://[^[:space:]]*/debian/?$' | head -n1
}
MIRROR=$(apt_mirror || true)
MIRROR=${MIRROR:-http://deb.debian.org/debian}

mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
if ! flock -n 9; then
  echo "waiting for another test-debian13.sh run to finish..."
  flock 9
fi

unmount_all() {
  for m in dev sys proc; do
    if mountpoint -q "$ROOT/$m"; then
      umount -R "$ROOT/$m" 2>/dev/null || umount -R -l "$ROOT/$m"
    fi
  done
}
trap unmount_all EXIT
trap 'exit 130' INT TERM

in_root() {
  chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

if [ ! -x "$ROOT/usr/bin/apt-get" ]; then
  # Built beside the cache entry and moved into place only when complete.
  rm -rf "$ROOT.new"
  echo "creating the Debian 13 root in $ROOT from $MIRROR"
  debootstrap --variant=minbase trixie "$ROOT.new" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 ||
    { tail -n 20 "$CACHE/debootstrap.log" >&2; exit 1; }
  mv "$ROOT.new" "$ROOT"
fi

# The chroot shares this machine's network, so it shares its name resolution too.
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
cp -L /etc/hosts "$ROOT/etc/hosts"

unmount_all   # left over by a run that was killed
mount -t proc proc "$ROOT/proc"
for m in sys dev; do
  mount --rbind "/$m" "$ROOT/$m"
  mount --make-rslave "$ROOT/$m"   # unmounting the copies must not reach this machine's mounts
done

want=$(sha256sum <"$LIST" | cut -d' ' -f1)
if [ "$(cat "$STAMP" 2>/dev/null)" != "$want" ]; then
  mapfile -t PACKAGES < <(grep -v -e "^#" -e "^[[:space:]]*$" "$LIST")
  echo "installing Debian packages in the root: ${PACKAGES[*]}"
  in_root apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
  in_root apt-get clean
  echo "$want" >"$STAMP"
fi

rm -rf "${ROOT:?}$WORK"
mkdir -p "$ROOT$WORK"
git clone -q --no-checkout "$REPO" "$ROOT$WORK/src"
if ! git -C "$ROOT$WORK/src" cat-file -e "$COMMIT^{commit}" 2>/dev/null; then
  git -C "$ROOT$WORK/src" fetch -q "$REPO" HEAD   # a detached HEAD is on no branch
fi
git -C "$ROOT$WORK/src" checkout -q --detach "$COMMIT"
echo "testing $COMMIT on $(cat "$ROOT/etc/debian_version") in $ROOT$WORK/src"
in_root sh -c 'cd "$0" && exec ./scripts/test.sh "$@"' "$WORK/src" "$@"
