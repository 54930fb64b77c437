#!/bin/sh
# TAVIK QC launcher, written by the updater into PREFIX/bin: starts the current release's
# program of this file's name. A release on trial whose first start of this program died
# in start-up (it crashed or was ended before it confirmed) or has not confirmed within
# the limit (it hangs) is replaced by the release that ran before it.
#
# POSIX sh, so that it runs whatever release is current. "/proc/PID/stat" gives a
# process's start time, in clock ticks since boot, after its name (which may hold spaces
# and parentheses): a start that is gone, or whose id now belongs to another process, no
# longer tries the release. Ages are measured on the boot clock, which neither a wall
# clock set by hand nor a time server moves.

# This file, where it lies: a link to it (a folder on PATH holds one) names another folder.
self=$0
hops=0
while [ -L "$self" ]; do
  hops=$((hops + 1))
  if [ "$hops" -gt 40 ]; then
    echo "$0: too many levels of links" >&2
    exit 127
  fi
  target=$(readlink -- "$self") || exit 127
  case $target in
    /*) self=$target ;;
    *) self=$(dirname -- "$self")/$target ;;
  esac
done
self_dir=$(dirname -- "$self")
prefix=$(cd -P -- "$self_dir/.." && pwd) || exit 127
name=$(basename -- "$self")
limit=@LIMIT@

number() { case "$1" in '' | *[!0-9]*) echo 0 ;; *) echo "$1" ;; esac; }
started_at() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
# Seconds since the start whose time is $1 (in clock ticks since boot).
age_of() {
  up=''
  read -r up _ < /proc/uptime
  ticks=$(number "$(getconf CLK_TCK 2>/dev/null)")
  [ "$ticks" -gt 0 ] || ticks=100
  echo $(($(number "${up%%.*}") - $1 / ticks))
}
# The install's lock (the file ".lock", which only the user may open) on descriptor 9, where
# the system has flock(1); false while an install holds it. The caller closes descriptor 9
# before it starts a program.
take_install_lock() {
  command -v flock > /dev/null 2>&1 || return 0
  lock="$prefix/.lock"
  if [ ! -e "$lock" ] && [ ! -L "$lock" ]; then
    (umask 077 && : >> "$lock") 2> /dev/null
  fi
  [ -f "$lock" ] && [ ! -L "$lock" ] && [ -O "$lock" ] || return 0
  exec 9< "$lock"
  flock -n 9
}
# A small file put in place whole, at a scratch name first; a failure is said, not kept quiet.
put() {
  if ! (umask 022 && printf '%s\n' "$2" > "$prefix/.$1.$$" && mv -f "$prefix/.$1.$$" "$prefix/$1"); then
    rm -f "$prefix/.$1.$$"
    echo "$0: could not write $prefix/$1" >&2
    return 1
  fi
}

# What this start reads and runs must be as an install left it: the user's (or the
# system's), and nobody else's to write. Whoever else could write into one of its folders
# could choose the program this start runs: such a folder is made the user's alone again,
# with a word, and so is this file, which is running already. A program that others may
# write to, or that is another account's, may no longer be the one installed: it is not run.
me=$(id -u)
# The path $1 with its links followed: a folder given as "FOLDER/.", or a file.
physical() {
  case $1 in
    */.) (cd -P -- "$1" 2>/dev/null && pwd) || echo "$1" ;;
    *) (d=$(cd -P -- "$(dirname -- "$1")" 2>/dev/null && pwd) && echo "$d/${1##*/}") || echo "$1" ;;
  esac
}
# Checks the folders ("FOLDER/.") and this file named before the last argument, then the
# program named by it: one look at them all, and a word for each that is amiss, in order.
guard() {
  for program; do :; done
  amiss=$(find "$@" -maxdepth 0 \( ! -uid "$me" ! -uid 0 -printf 'foreign %p\n' \) -o \( -perm /022 -printf 'open %p\n' \) 2>/dev/null)
  if [ -L "$program" ] || { [ -e "$program" ] && [ ! -f "$program" ]; }; then
    amiss="$amiss
plain $program"
  fi
  [ -n "$amiss" ] || return 0
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    kind=${line%% *}
    given=${line#* }
    path=$(physical "$given")
    if [ "$given" = "$program" ]; then
      if [ -L "$program" ] || [ ! -f "$program" ]; then
        why="is not a plain file"
      elif [ "$kind" = foreign ]; then
        why="belongs to another account"
      else
        why="may be changed by others"
      fi
      echo "$0: $path $why, so it may not be the program that was installed; not starting it. Install TAVIK QC again (or, when nobody else has changed it, make it yours alone: chmod go-w)" >&2
      exit 126
    elif [ "$kind" = foreign ]; then
      echo "$0: $path belongs to another account, which could choose the program this starts; not starting it" >&2
      exit 126
    fi
    into=into
    [ -d "$path" ] || into=to
    if chmod go-w "$path"; then
      echo "$0: others could write $into $path; now only its owner can" >&2
    else
      echo "$0: others may write $into $path, and so choose the program this starts; make it yours alone (chmod go-w)" >&2
      exit 126
    fi
  done <<EOF
$amiss
EOF
}
guard "$prefix/." "$prefix/versions/." "$self_dir/." "$self" "$prefix/current/." "$prefix/current/bin/." "$prefix/current/bin/$name"
# The folders above the install folder, up to "/": whoever may write into one of them (but
# for a sticky one, such as the temporary folder) could rename the install folder away and
# put one of their own, with its programs, in its place. The user's own is made theirs alone
# again, with a word; another account's, or the system's that others may write, is not run from.
guard_above() {
  set --
  at=$prefix
  while [ -n "$at" ] && [ "$at" != / ]; do
    at=${at%/*}
    [ -n "$at" ] || at=/
    set -- "$@" "$at"
  done
  [ "$#" -gt 0 ] || return 0
  amiss=$(find "$@" -maxdepth 0 \( ! -uid "$me" ! -uid 0 -printf 'foreign %p\n' \) -o \( -perm /022 ! -perm -1000 -uid "$me" -printf 'own %p\n' \) -o \( -perm /022 ! -perm -1000 -printf 'open %p\n' \) 2>/dev/null)
  [ -n "$amiss" ] || return 0
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    kind=${line%% *}
    path=${line#* }
    case $kind in
      foreign)
        echo "$0: $path belongs to another account, which could put another folder in place of $prefix and so choose the program this starts; not starting it" >&2
        exit 126
        ;;
      own)
        if chmod go-w "$path"; then
          echo "$0: others could write into $path, which holds $prefix; now only its owner can" >&2
          continue
        fi
        ;;
    esac
    echo "$0: others may write into $path, and so put another folder in place of $prefix and choose the program this starts; not starting it. Make it yours alone (chmod go-w) or install TAVIK QC elsewhere" >&2
    exit 126
  done <<EOF
$amiss
EOF
}
guard_above

# A release on trial is judged for each program by that program's own starts: each has its
# record of the start trying it ("trial-start-NAME") until it confirms ("trial-passed-NAME").
if [ -f "$prefix/trial" ]; then
  release=$(sed -n 's/^release //p' "$prefix/trial")
  previous=$(sed -n 's/^previous //p' "$prefix/trial")
  record="$prefix/trial-start-$name"
  if [ -f "$prefix/trial-passed-$name" ]; then
    : # this program has started the release once
  elif [ -f "$record" ]; then
    pid='' began=''
    read -r pid began _ < "$record"
    pid=$(number "$pid")
    began=$(number "$began")
    if [ "$pid" -gt 0 ] && [ "$began" -gt 0 ] && [ "$(started_at "$pid")" = "$began" ] &&
      [ "$(age_of "$began")" -lt "$limit" ]; then
      : # that start is still trying the release
    else
      # The verdict is given under the install's lock, so that no install opens the next
      # release's trial or moves `current` between this start's look at them and its switch
      # and removal. While an install holds it, the release before is started from its
      # folder, and a later start gives the verdict.
      case "$previous" in
        versions/*/* | versions/.* | versions/) usable='' ;;
        versions/*) usable=$previous ;;
        *) usable='' ;;
      esac
      # The release before is started only as the current one is: as an install left it.
      [ -z "$usable" ] || guard "$prefix/$usable/." "$prefix/$usable/bin/." "$prefix/$usable/bin/$name"
      if ! take_install_lock; then
        exec 9<&-
        if [ -n "$usable" ] && [ -d "$prefix/$usable" ]; then
          echo "$0: the update to $release could not start, and an install into $prefix is at work; starting ${usable#versions/} directly, a later start makes it current again" >&2
          exec "$prefix/$usable/bin/$name" "$@"
        fi
        exec "$prefix/current/bin/$name" "$@"
      fi
      switched=''
      # An install that ran since this start read the trial has opened its own.
      if [ "$(sed -n 's/^release //p' "$prefix/trial" 2>/dev/null)" = "$release" ]; then
        if [ -n "$usable" ] && [ "$(readlink "$prefix/current")" = "versions/$release" ] && [ -d "$prefix/$usable" ]; then
          # The notice and the record of the failed release come before the switch, so
          # that a launcher ended in between leaves them for the next one, which switches.
          put update-notice "the update to $release could not start, so ${usable#versions/} is current again"
          if ! grep -qxF -- "$release" "$prefix/failed-updates" 2>/dev/null; then
            if ! (umask 022 && printf '%s\n' "$release" >> "$prefix/failed-updates"); then
              echo "$0: could not note $release in $prefix/failed-updates" >&2
            fi
          fi
          link="$prefix/.current-launcher-$$"
          why=$(ln -s "$usable" "$link" 2>&1 && mv -fT "$link" "$prefix/current" 2>&1)
          if [ "$(readlink "$prefix/current")" = "versions/$release" ]; then
            # The switch failed (a full disk, no inode left): the trial and its record stay,
            # so that the next start tries the switch again; this one starts the release
            # before from its folder.
            rm -f "$link" "$prefix/update-notice"
            exec 9<&-
            echo "$0: the update to $release could not start, and ${usable#versions/} could not be made current again (${why:-no reason given}); starting ${usable#versions/} directly, the next start tries again" >&2
            exec "$prefix/$usable/bin/$name" "$@"
          fi
          rm -f "$link"
          switched=$usable
        fi
        rm -f "$prefix"/trial-start* "$prefix"/trial-passed-* "$prefix/trial-clock" "$prefix/trial"
      fi
      exec 9<&-
      # The release it switched to, whatever an install makes current from now on.
      [ -n "$switched" ] && exec "$prefix/$switched/bin/$name" "$@"
    fi
  elif [ "$(readlink "$prefix/current")" = "versions/$release" ]; then
    # This start tries the release for its program. The program claims the trial once it
    # has read its arguments, and gives it back when it was asked only for its version or
    # its usage.
    put "trial-start-$name" "$$ $(started_at "$$") $(date +%s)"
  fi
fi
exec "$prefix/current/bin/$name" "$@"
