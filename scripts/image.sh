#!/usr/bin/env bash
# Builds the container image corvex:<version> from Debian packages only. A
# minimal Debian root (mmdebstrap, from this machine's own apt sources) gets
# the shared libraries the service links, then the service's Debian package
# (scripts/package.sh) is installed into it by apt, which creates the account
# corvex. The image then keeps only the files of the packages the service runs
# with, and sed, with which a pod joins its configuration: no shell, no apt or
# dpkg, no package caches or lists, no compiler.
#
#   scripts/image.sh [DEB]   # DEB: a corvex_*.deb already built; else package.sh builds it
#
# The image runs `corvex -f /etc/corvex/corvex.yaml` as corvex (uid and gid
# 10001, fixed so that a pod's runAsUser can name it), stops on SIGTERM and
# expects its configuration to be mounted over the shipped one.
#
# The Debian root is cached as a tarball under $CORVEX_IMAGE_CACHE (default
# ~/.cache/corvex/image, beside the test servers' builds, so that every clone
# on the machine shares it), keyed by the package's Depends and the apt
# sources: a rebuild after a code change downloads nothing. Needs root (mmdebstrap, chroot and
# the container storage); as another user it goes on through sudo.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

readonly corvex_id=10001

deb="${1:-}"
if [ -z "$deb" ]; then
  bash scripts/package.sh
  debs=("${CORVEX_PACKAGE_BUILD:-build-package}"/corvex_*.deb)
  deb="${debs[0]}"
fi
[ -f "$deb" ] || {
  echo "image: no package $deb" >&2
  exit 1
}
if [ "$(id -u)" != 0 ]; then
  exec sudo --preserve-env=CORVEX_IMAGE_BUILD,CORVEX_IMAGE_CACHE,CONTAINERS_CONF bash "$0" "$deb"
fi

build="${CORVEX_IMAGE_BUILD:-build-image}"
mkdir -p "$build"
version="$(dpkg-deb -f "$deb" Version)"
image="corvex:$version"
started=$(date +%s)

# The package's dependencies, by name: the versions are the archive's anyway,
# and the first of alternatives is what apt would take.
depends="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
  sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)"
suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -f "$file" ]; then sources+=("$file"); fi
done
[ "${#sources[@]}" -gt 0 ] || {
  echo "image: no apt sources on this machine" >&2
  exit 1
}
# A new key (other dependencies, other sources, another recipe) makes a new root.
recipe="minbase $suite $depends $(cat "${sources[@]}")"
key="$(sha256sum <<<"$recipe" | cut -c1-16)"
cache="${CORVEX_IMAGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvex/image}"
mkdir -p "$cache"
root_tar="$cache/debian-root-$key.tar"
if [ -f "$root_tar" ]; then
  echo "image: reusing the Debian root $root_tar"
else
  echo "image: building the Debian root $root_tar"
  rm -f "$cache"/debian-root-*.tar
  mmdebstrap --quiet --variant=minbase --include="$(paste -sd, <<<"$depends")" \
    "$suite" "$build/partial-root.tar" "${sources[@]}"
  mv "$build/partial-root.tar" "$root_tar"
fi

root="$build/root"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$root_tar"

# The account with fixed ids before the package comes: its postinst then keeps
# it and only gives the configuration to its group.
echo "corvex:x:$corvex_id:$corvex_id:Corvex:/nonexistent:/usr/sbin/nologin" >>"$root/etc/passwd"
echo "corvex:x:$corvex_id:" >>"$root/etc/group"
echo "corvex:*:20000:0:99999:7:::" >>"$root/etc/shadow"
echo "corvex:*::" >>"$root/etc/gshadow"

cp "$deb" "$root/tmp/corvex.deb"
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  apt-get install --quiet --yes --no-install-recommends /tmp/corvex.deb >"$build/apt.log" 2>&1 || {
  cat "$build/apt.log" >&2
  echo "image: apt could not install $deb" >&2
  exit 1
}
rm "$root/tmp/corvex.deb"

# The image holds the files of corvex and of what its Depends need,
# recursively, without adduser (its postinst alone runs that); of sed, with
# which a pod joins its configuration from its parts (see
# deploy/kubernetes/deployment.yaml); and of base-files, for os-release.
# Nothing else of the root goes along: no shell, no apt or dpkg, no caches.
admin="$root/var/lib/dpkg"
keep="$(dpkg-query --admindir="$admin" -W -f='${Package}\t${Provides}\t${Pre-Depends}, ${Depends}\n' |
  awk -F'\t' '
    function strip(s) { gsub(/\([^)]*\)|:any|[[:space:]]/, "", s); return s }
    {
      installed[$1] = 1
      n = split($2, provided, ",")
      for (i = 1; i <= n; i++) if (strip(provided[i]) != "") provider[strip(provided[i])] = $1
      deps[$1] = $3
    }
    function resolve(name) { return (name in installed) ? name : ((name in provider) ? provider[name] : "") }
    function visit(pkg,    n, i, items, m, j, alternatives, found) {
      if (pkg in kept) return
      kept[pkg] = 1
      n = split(deps[pkg], items, ",")
      for (i = 1; i <= n; i++) {
        m = split(items[i], alternatives, "|")
        found = ""
        for (j = 1; j <= m && found == ""; j++) found = resolve(strip(alternatives[j]))
        if (found != "" && found != "adduser") visit(found)
      }
    }
    END { visit("corvex"); visit("sed"); kept["base-files"] = 1; for (p in kept) print p }' | sort)"

files="$build/image-files"
: >"$files"
for pkg in $keep; do
  found=0
  for list in "$admin/info/$pkg.list" "$admin/info/$pkg":*.list; do
    [ -f "$list" ] || continue
    found=1
    # Manuals and documentation stay out; licences stay with what they cover.
    grep -vE '^/usr/share/(man|info|lintian|locale)/|^/\.$' "$list" |
      awk '!/^\/usr\/share\/doc\/[^\/]+\/./ || /\/copyright$/' >>"$files"
    for info in "${list%.list}".{list,md5sums,conffiles}; do
      if [ -f "$info" ]; then echo "${info#"$root"}" >>"$files"; fi
    done
  done
  [ "$found" = 1 ] || {
    echo "image: $pkg is not installed in the root" >&2
    exit 1
  }
done

final="$build/image-root"
rm -rf "$final"
mkdir -p "$final"/{dev,proc,sys,run,tmp,etc,usr,var/lib/dpkg/info}
chmod 1777 "$final/tmp"
# Paths through the root's merged-/usr links (/lib -> usr/lib, ...) are
# copied by their real place, and the links themselves as links.
canonical=()
for link in "$root"/*; do
  [ -L "$link" ] || continue
  name="${link##*/}"
  target="$(readlink "$link")"
  target="${target#/}"
  cp -P "$link" "$final/$name"
  canonical+=(-e "s#^/$name/#/$target/#" -e "s#^/$name\$#/$target#")
done
sed "${canonical[@]}" -e 's#^/#./#' "$files" | sort -u >"$files.sorted"
tar -C "$root" --no-recursion --numeric-owner -cf - -T "$files.sorted" |
  tar -C "$final" --numeric-owner -xf -
# The package database lists what is there, for scanners.
awk -v keep="$(tr '\n' ' ' <<<"$keep")" '
  BEGIN { n = split(keep, k, " "); for (i = 1; i <= n; i++) wanted[k[i]] = 1; RS = ""; ORS = "\n\n" }
  { split($0, lines, "\n"); sub(/^Package: /, "", lines[1]); if (lines[1] in wanted) print }
' "$admin/status" >"$final/var/lib/dpkg/status"
# Accounts: root and corvex only.
for db in passwd group shadow gshadow; do
  grep -E '^(root|corvex):' "$root/etc/$db" >"$final/etc/$db"
done
chmod 640 "$final"/etc/{shadow,gshadow}
cp -p "$root/etc/nsswitch.conf" "$final/etc/"
ldconfig -r "$final"
rm -rf "$final/var/cache/ldconfig"
# The configuration is readable by corvex's group only: it holds passwords.
[ "$(stat -c '%u:%g %a' "$final/etc/corvex/corvex.yaml")" = "0:$corvex_id 640" ] || {
  echo "image: /etc/corvex/corvex.yaml is $(stat -c '%u:%g %a' "$final/etc/corvex/corvex.yaml")" >&2
  exit 1
}

tarball="$build/image-root.tar"
tar -C "$final" --numeric-owner --xattrs -cf "$tarball" .
container="$(buildah from scratch)"
trap 'buildah rm "$container" >/dev/null 2>&1 || true' EXIT
buildah add --quiet "$container" "$tarball" / >/dev/null
buildah config --user "$corvex_id:$corvex_id" --workingdir / \
  --entrypoint '["/usr/bin/corvex"]' --cmd '["-f", "/etc/corvex/corvex.yaml"]' \
  --stop-signal SIGTERM --port 8080/tcp --env MONGOC_DISABLE_SHM=1 \
  --env PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  --label org.opencontainers.image.title=corvex \
  --label org.opencontainers.image.version="$version" \
  --label org.opencontainers.image.description="entitlement gRPC service of the subscription platform" \
  "$container"
previous="$(podman image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)"
buildah commit --quiet --rm "$container" "$image" >/dev/null
trap - EXIT
# The build this one replaces, unless a container still uses it.
if [ -n "$previous" ] && [ "$previous" != "$(podman image inspect --format '{{.Id}}' "$image")" ]; then
  podman rmi "$previous" >/dev/null 2>&1 || true
fi
rm -rf "$root" "$final" "$tarball" "$files" "$files.sorted"
size="$(podman image inspect --format '{{.Size}}' "$image")"
echo "image: $image, $((size / 1000000)) MB, built in $(($(date +%s) - started)) s"
