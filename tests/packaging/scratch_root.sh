#!/bin/sh
# Installs the package into a throwaway copy of this machine, runs the installed service there as its
# own user, then removes and purges the package, reporting what is left after each step.
# Run it as root under `unshare --mount`: the copy is an overlay over / whose upper layer is a tmpfs in
# that private mount namespace, so the machine's users, files and dpkg database stay untouched and
# everything vanishes when the script ends.
#
# Usage: scratch_root.sh WORK DEB CONFIG [WRITABLE...]
#   WORK      an empty directory; the service's PID and exit status are written there
#   DEB       the package
#   CONFIG    the configuration the service runs with
#   WRITABLE  the paths that the unit leaves writable (missing ones are skipped): the service sees
#             the rest of the file system read-only, each of these as a mount point of its own
# The environment supplies TMPDIR and the identity variables for the service.
set -eu
work=$1 deb=$2 config=$3
shift 3

if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ]; then
    echo "scratch_root.sh: not in a private mount namespace, refusing" >&2
    exit 1
fi

layers=$work/layers
root=$layers/root
mkdir "$layers"
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
mountpoint -q "$root"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"

cp "$deb" "$root/tmp/quorvel.deb"
cp "$config" "$root/run/quorvel-test.yml"
chroot "$root" dpkg -i /tmp/quorvel.deb

mount -o remount,bind,ro "$root"
writable=
for path in "$@"; do
    [ -d "$root$path" ] || continue
    mount --bind "$root$path" "$root$path"
    mount -o remount,bind,rw "$root$path"
    writable="$root$path $writable"
done

chroot "$root" setpriv --reuid=quorvel --regid=quorvel --init-groups \
    env -i PATH=/usr/bin:/bin TMPDIR="$TMPDIR" \
    MIVO_RSU_NR="$MIVO_RSU_NR" MIVO_RSU_QVR_TYPE="$MIVO_RSU_QVR_TYPE" \
    MIVO_RSU_QVR_SUBTYPE="$MIVO_RSU_QVR_SUBTYPE" \
    /usr/bin/quorvel -config /run/quorvel-test.yml &
echo $! > "$work/service.pid"
status=0
wait $! || status=$?
echo "$status" > "$work/service.status"

for mount_point in $writable; do umount "$mount_point"; done
mount -o remount,bind,rw "$root"

report() {
    for path in /usr/bin/quorvel /etc/mivo/quorvel.yml /var/log/mivo/quorvel \
        /var/lib/check_mk_agent/spool/quorvel.txt /var/lib/check_mk_agent/spool/.quorvel \
        /etc/systemd/system/multi-user.target.wants/quorvel.service; do
        if [ -e "$root$path" ] || [ -L "$root$path" ]; then echo "$1 $path present"; else echo "$1 $path absent"; fi
    done
    if chroot "$root" getent passwd quorvel > /dev/null; then
        echo "$1 user:quorvel present"
    else
        echo "$1 user:quorvel absent"
    fi
}

chroot "$root" dpkg --remove quorvel
report removed
chroot "$root" dpkg --purge quorvel
report purged
