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

unset CDPATH

# This file, where it lies: a link to it (a folder on PATH holds one) names another folder.
self=$0
hops=0
while [ -L "$self" ]; do
  hops=$((hops + 1))
  if [ "$hops" -gt 40 ]; then
    printf '%s\n' "$0: too many levels of links" >&2
    exit 127
  fi
  target=$(readlink -- "$self") || exit 127
  case $target in
    /*) self=$target ;;
    *) self=$(dirname -- "$self")/$target ;;
  esac
done
name=$(basename -- "$self")
# The real names of its folder and of the install folder, links followed; the "x" keeps a
# line break at the end of a name, which the command's substitution would drop.
self_dir=$(cd -P -- "$(dirname -- "$self")" && pwd && echo x) || exit 127
self_dir=${self_dir%??}
self=$self_dir/$name
prefix=$(cd -P -- "$self_dir/.." && pwd && echo x) || exit 127
prefix=${prefix%??}
limit=@LIMIT@

# A start that is refused says why on standard error and, for the window started where
# standard error reaches nobody (from the menu), in the desktop's notification, or in a
# message window where there is no notification service; it then ends with 126. (Words
# holding a folder's name go out by printf: the shell's echo may read a backslash in it as
# an escape.)
notify() {
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || return 0
  # On the desktop the words stand alone, as a sentence: they start with a capital letter
  # (standard error's line keeps its lower case after the program's name).
  rest=${1#?}
  first=${1%"$rest"}
  case $first in
    [a-z]) first=$(printf '%s' "$first" | tr '[:lower:]' '[:upper:]') ;;
  esac
  sentence=$first$rest
  # The notification reads its text as markup: the folder's "&", "<" and ">" are written
  # as such. notify-send reads a backslash as an escape, which a second one undoes.
  body=$(printf '%s' "$sentence" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')
  if command -v notify-send > /dev/null 2>&1 &&
    notify-send --app-name="TAVIK QC" --icon=tavik-qc -- "TAVIK QC did not start" \
      "$(printf '%s' "$body" | sed 's/\\/\\\\/g')" 2> /dev/null; then
    return 0
  fi
  # gdbus reads each argument as a GVariant text: a string in quotes, with its own escapes.
  # The arguments follow "--", so that the last, -1, is not read as an option.
  quoted="'$(printf '%s' "$body" | sed "s/\\\\/\\\\\\\\/g; s/'/\\\\'/g")'"
  if command -v gdbus > /dev/null 2>&1 &&
    gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
      --method org.freedesktop.Notifications.Notify -- "'TAVIK QC'" 0 "'tavik-qc'" "'TAVIK QC did not start'" \
      "$quoted" '[]' '{}' -1 > /dev/null 2>&1; then
    return 0
  fi
  # A message window sizes itself to its longest line: the words come in lines that fit,
  # broken at spaces, and a longer name after one of its slashes.
  if command -v xmessage > /dev/null 2>&1; then
    printf '%s\n' "TAVIK QC did not start:" "$sentence" | wrapped | xmessage -center -file - > /dev/null 2>&1 &
  fi
}
# Standard input's lines broken into lines of at most 72 characters: at a space, and a word
# longer than that after one of its slashes (a folder's name); a part longer still stays whole.
wrapped() {
  awk -v width=72 '
    function put(word) {
      if (line != "" && length(line) + 1 + length(word) > width) { print line; line = "" }
      line = line == "" ? word : line " " word
    }
    {
      line = ""
      n = split($0, words, / /)
      for (i = 1; i <= n; i++) {
        word = words[i]
        while (length(word) > width) {
          cut = 0
          for (j = width; j > 1; j--) if (substr(word, j, 1) == "/") { cut = j; break }
          if (cut == 0) break
          put(substr(word, 1, cut))
          word = substr(word, cut + 1)
        }
        put(word)
      }
      print line
    }'
}
refuse() {
  printf '%s\n' "$0: $1" >&2
  if [ "$name" = tavik-qc ] && [ ! -t 2 ]; then
    notify "$1"
  fi
  exit 126
}

# A launcher starts TAVIK QC only from the bin folder of an install folder: one that holds
# the link "current" and the folder "versions", both the user's. A copy of it elsewhere (or
# a hard link to it) would take whatever folder lies above its own for an install folder;
# it refuses before it looks at any folder, and changes nothing.
me=$(id -u)
case $name in
  tavik-qc | tavik-qc-cli) copy='' ;;
  *) copy=yes ;;
esac
if [ -n "$copy" ] || [ "${self_dir##*/}" != bin ] ||
  [ -z "$(find "$prefix/current" -maxdepth 0 -type l -uid "$me" 2>/dev/null)" ] ||
  [ -z "$(find "$prefix/versions" -maxdepth 0 -type d -uid "$me" 2>/dev/null)" ]; then
  refuse "this is a copy of TAVIK QC's launcher, not the one in the bin folder of an install folder of yours ($prefix holds no link \"current\" and folder \"versions\" of yours), so it starts nothing and changes nothing. Remove it and link to PREFIX/bin/$name instead, PREFIX being the folder TAVIK QC is installed in"
fi

# Every folder below is read a line at a time: a line break in the install folder's name
# would split it into other folders' names.
case $prefix in
  *'
'*)
    refuse "the install folder's real name, $(printf '%s' "$prefix" | sed -z 's/\n/\\n/g'), holds a line break; not starting TAVIK QC from it. Install it into a folder whose name holds none"
    ;;
esac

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
    # Made by mktemp (0600 whatever default ACL the folder passes on), then linked to its
    # name, which a lock made meanwhile keeps.
    made=$(mktemp "$prefix/..lock.$$.XXXXXX" 2> /dev/null) && ln -- "$made" "$lock" 2> /dev/null
    [ -z "$made" ] || rm -f -- "$made"
  fi
  [ -f "$lock" ] && [ ! -L "$lock" ] && [ -O "$lock" ] || return 0
  exec 9< "$lock"
  flock -n 9
}
# A small file put in place whole, at a scratch name first; a failure is said, not kept quiet.
# The scratch file is made by mktemp, which opens it for its owner alone: a default ACL of
# the folder (which a shell's ">" would follow, umask or not) gives nobody else a way into it
# while it is written, and it takes its mode, 0644, before its name.
put() {
  made=$(mktemp "$prefix/.$1.$$.XXXXXX" 2> /dev/null) &&
    { printf '%s\n' "$2" > "$made" && chmod 644 "$made" && mv -fT "$made" "$prefix/$1"; } 2> /dev/null && return 0
  [ -z "$made" ] || rm -f -- "$made"
  printf '%s\n' "$0: could not write $prefix/$1" >&2
  return 1
}
# Notes the release $1 in "failed-updates": appended in place to the user's own file of one
# name that nobody else may write (no room is needed for a new one), else written anew. Only
# a plain file there is read: a FIFO would hold the read until some writer came.
note_failed() {
  noted="$prefix/failed-updates"
  kept=''
  if [ -f "$noted" ] && [ ! -L "$noted" ]; then
    ! grep -qxF -- "$1" "$noted" 2> /dev/null || return 0
    if [ -O "$noted" ] && [ -n "$(find "$noted" -maxdepth 0 -links 1 ! -perm /022 2> /dev/null)" ]; then
      { printf '%s\n' "$1" >> "$noted"; } 2> /dev/null && return 0
    fi
    kept=$(cat -- "$noted" 2> /dev/null)
  fi
  put failed-updates "${kept:+$kept
}$1" 2> /dev/null && return 0
  printf '%s\n' "$0: could not note $1 in $noted" >&2
  return 1
}

# What this start reads and runs must be as an install left it: the user's (or the
# system's), and nobody else's to write. Whoever else could write into one of its folders
# could choose the program this start runs: the start refuses, naming it, and changes no
# folder's mode (a folder the user did not make, one of root's or a shared one would lose
# what others rely on). A program that others may write to, or that is another account's,
# may no longer be the one installed: it is not run. A group that only the user can be in
# counts as the user, as for the install (the user-private-group layout, under a umask of
# 002).
# The path $1 with its links followed: a folder given as "FOLDER/.", or a file.
physical() {
  case $1 in
    */.) (cd -P -- "$1" 2>/dev/null && pwd) || printf '%s\n' "$1" ;;
    *) (d=$(cd -P -- "$(dirname -- "$1")" 2>/dev/null && pwd) && printf '%s\n' "$d/${1##*/}") || printf '%s\n' "$1" ;;
  esac
}
# The name of the group numbered $1, else its number.
group_name() {
  group=$(getent group "$1" 2>/dev/null | cut -d: -f1)
  echo "${group:-$1}"
}
# Sets "elsewhere" to the sources of accounts and groups besides the system's own files (and
# systemd's records, which it lists whole) that /etc/nsswitch.conf names, such as "ldap": the
# members they give a group no listing shows in full. Empty when there are none.
sources_elsewhere() {
  elsewhere=$(sed -n 's/#.*//; s/\[[^]]*\]//g; s/^[[:space:]]*\(passwd\|group\)[[:space:]]*:\(.*\)/\2/p' /etc/nsswitch.conf 2>/dev/null |
    tr -s '[:blank:]' '\n' | grep -vxE 'files|systemd|' | awk '!seen[$0]++' | paste -sd, - | sed 's/,/, /g')
}
elsewhere=''
# Whether only this user can be in the group numbered $1: no entry of that number (the
# system grants every one of them, and "groupadd -o" makes a second) lists anybody else, no
# other account has it as its own group, and this user is in it. Sets shared_as to the name
# of an entry that lists another account.
only_mine() {
  shared_as=''
  sources_elsewhere
  [ -z "$elsewhere" ] || return 1
  account=$(getent passwd "$me" 2>/dev/null) || return 1
  shared_as=$(getent group 2>/dev/null | awk -F: -v g="$1" -v u="${account%%:*}" -v own="$(printf '%s\n' "$account" | cut -d: -f4)" '
    $3 == g { n = split($4, m, ","); for (i = 1; i <= n; i++) { if (m[i] == u) mine = 1; else if (m[i] != "" && other == "") other = $1 } }
    END { print other; exit (other != "" || (!mine && own != g)) }') || return 1
  getent passwd | awk -F: -v g="$1" -v u="$me" '$4 == g && $3 != u { other = 1 } END { exit other }'
}
# Whether the path $1 has an access ACL ("+" after its mode in ls's words): then its group's
# bits are the ACL's mask, which named accounts' entries may reach.
has_acl() {
  case $(ls -ld -- "$1" 2>/dev/null) in
    ??????????+*) return 0 ;;
  esac
  return 1
}
# Reads a line of find's words ("KIND OWNER:GROUP PATH"): sets kind, owner, gid, given (the
# path as named) and path (its real name), and "opened", who besides the owner may write
# there: "others may write into PATH", "the group NAME may write into PATH", or, where the
# path has an access ACL, "an ACL lets others write into PATH" (its group bits then show the
# ACL's mask, which named accounts' and groups' entries reach, and which group's right they
# show is not the shell's to read). False when only its group may, and only this user can be
# in that group.
read_amiss() {
  kind=${1%% *}
  rest=${1#* }
  owner=${rest%%:*}
  gid=${rest#*:}
  gid=${gid%% *}
  given=${rest#* }
  path=$(physical "$given")
  into=into
  [ -d "$path" ] || into=to
  opened=''
  case $kind in
    foreign | plain) return 0 ;;
  esac
  if has_acl "$path"; then
    kind=acl
    opened="an ACL lets others write $into $path"
    whom=others
  elif [ "$kind" = group ]; then
    ! only_mine "$gid" || return 1
    whom="the group ${shared_as:-$(group_name "$gid")}"
    opened="$whom may write $into $path"
    [ -z "$elsewhere" ] || opened="$opened (this system also takes the members of groups from $elsewhere, where no listing shows them all, so another account may be in it)"
  else
    whom=others
    opened="others may write $into $path"
  fi
}
# Where the shell finds an ACL it cannot read on a folder whose writer could replace this
# launcher as well as the program (the install folder, its bin folder, this file and the
# folders above them), it leaves the verdict to the installed program, which reads the entries
# as the install does (below); "asked" keeps the shell's own refusal for a program that
# cannot answer. Anywhere else on the way to the program, it refuses.
asked=''
# Checks the folders ("FOLDER/.") and this file named before the last argument, then the
# program named by it: one look at them all, and the first that is amiss refused.
guard() {
  for program; do :; done
  amiss=$(find "$@" -maxdepth 0 \( ! -uid "$me" ! -uid 0 -printf 'foreign 0:0 %p\n' \) \
    -o \( -perm /002 -printf 'others %U:%G %p\n' \) -o \( -perm /020 -printf 'group %U:%G %p\n' \) 2>/dev/null)
  if [ -L "$program" ] || { [ -e "$program" ] && [ ! -f "$program" ]; }; then
    amiss="$amiss
plain 0:0 $program"
  fi
  [ -n "$amiss" ] || return 0
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    read_amiss "$line" || continue
    if [ "$kind" = acl ] && { [ "$given" = "$prefix/." ] || [ "$given" = "$self_dir/." ] || [ "$given" = "$self" ]; }; then
      asked=${asked:-"$opened, and so choose the program this starts; not starting it. Make it yours alone (chmod go-w $path) and start it again"}
      continue
    fi
    if [ "$given" = "$program" ]; then
      if [ "$kind" = plain ] || [ -L "$program" ] || [ ! -f "$program" ]; then
        why="is not a plain file"
      elif [ "$kind" = foreign ]; then
        why="belongs to another account"
      else
        why="may have been changed: $opened"
      fi
      refuse "$path $why, so it may not be the program that was installed; not starting it. Install TAVIK QC again (or, when nobody else has changed it, make it yours alone: chmod go-w $path)"
    elif [ "$kind" = foreign ]; then
      refuse "$path belongs to another account, which could choose the program this starts; not starting it"
    fi
    refuse "$opened, and so choose the program this starts; not starting it. Make it yours alone (chmod go-w $path) and start it again"
  done <<EOF
$amiss
EOF
}
guard "$prefix/." "$prefix/versions/." "$self_dir/." "$self" "$prefix/current/." "$prefix/current/bin/." "$prefix/current/bin/$name"
# The folders above the install folder, up to "/": whoever may write into one of them (but
# for a sticky one, such as the temporary folder) could rename the install folder away and
# put one of their own, with its programs, in its place. No start changes them: where the
# install would refuse one, the start refuses, naming it.
guard_above() {
  set --
  at=$prefix
  while [ -n "$at" ] && [ "$at" != / ]; do
    at=${at%/*}
    [ -n "$at" ] || at=/
    set -- "$@" "$at"
  done
  [ "$#" -gt 0 ] || return 0
  amiss=$(find "$@" -maxdepth 0 \( ! -uid "$me" ! -uid 0 -printf 'foreign 0:0 %p\n' \) -o -perm -1000 \
    -o \( -perm /002 -printf 'others %U:%G %p\n' \) -o \( -perm /020 -printf 'group %U:%G %p\n' \) 2>/dev/null)
  [ -n "$amiss" ] || return 0
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    read_amiss "$line" || continue
    if [ "$kind" = foreign ]; then
      refuse "$path belongs to another account, which could put another folder in place of $prefix and so choose the program this starts; not starting it"
    elif [ "$owner" != "$me" ]; then
      advice="Install TAVIK QC into folders of your own, or ask root, who owns $path, to remove the write access of $whom"
    elif [ "$whom" = others ]; then
      advice="Make it yours alone (chmod go-w) or install TAVIK QC elsewhere"
    else
      advice="Install TAVIK QC elsewhere, or remove the group's write access (chmod g-w)"
    fi
    words="$opened, and so put another folder in place of $prefix and choose the program this starts; not starting it. $advice"
    if [ "$kind" = acl ]; then
      asked=${asked:-$words}
      continue
    fi
    refuse "$words"
  done <<EOF
$amiss
EOF
}
guard_above
# The installed program's verdict on what the shell could not read, once the shell has found
# the way to it closed: "check-install" judges the install folder as an install does.
if [ -n "$asked" ]; then
  checker="$prefix/current/bin/tavik-qc-cli"
  [ "$name" = tavik-qc-cli ] || guard "$checker"
  said=$("$checker" check-install "$prefix" 2>&1 < /dev/null)
  case $? in
    0) ;;
    126) refuse "${said#*: }" ;;
    *) refuse "$asked" ;;
  esac
fi

# A release on trial is judged for each program by that program's own starts: each has its
# record of the start trying it ("trial-start-NAME") until it confirms ("trial-passed-NAME").
if [ -f "$prefix/trial" ]; then
  release=$(sed -n 's/^release //p' "$prefix/trial")
  previous=$(sed -n 's/^previous //p' "$prefix/trial")
  record="$prefix/trial-start-$name"
  case "$previous" in
    versions/*/* | versions/.* | versions/) usable='' ;;
    versions/*) usable=$previous ;;
    *) usable='' ;;
  esac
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
          # The record of the failed release and the notice come before the switch, so
          # that a launcher ended in between leaves them for the next one, which switches.
          # The start record is emptied first: an empty one tells the next start as well
          # that the start on trial is gone, and on a disk full to the last byte its room
          # is what the record of the failed release is written into.
          (: > "$record") 2> /dev/null
          note_failed "$release"
          put update-notice "the update to $release could not start, so ${usable#versions/} is current again"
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
    # its usage. A start that cannot be recorded (a full disk, no inode left) could not be
    # judged: it does not try the release, and the release before runs from its folder.
    if ! put "trial-start-$name" "$$ $(started_at "$$") $(date +%s)" && [ -n "$usable" ] && [ -d "$prefix/$usable" ]; then
      guard "$prefix/$usable/." "$prefix/$usable/bin/." "$prefix/$usable/bin/$name"
      printf '%s\n' "$0: so the update to $release is not tried at this start; starting ${usable#versions/} directly, a later start tries $release again" >&2
      exec "$prefix/$usable/bin/$name" "$@"
    fi
  fi
fi
exec "$prefix/current/bin/$name" "$@"
