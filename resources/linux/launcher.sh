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

# A launcher starts TAVIK QC only as PREFIX/bin/tavik-qc or PREFIX/bin/tavik-qc-cli, PREFIX
# being an install folder: one that holds the link "current" and the folder "versions". A copy
# of it elsewhere (or a hard link to it) would take whatever folder lies above its own for an
# install folder; it refuses before it looks at any folder, and changes nothing.
me=$(id -u)
real_launchers="PREFIX/bin/tavik-qc (the window) and PREFIX/bin/tavik-qc-cli (the command line), PREFIX being the folder TAVIK QC is installed in"
[ "${self_dir##*/}" = bin ] && [ -d "$prefix/versions" ] && real_launchers="$prefix/bin/tavik-qc (the window) and $prefix/bin/tavik-qc-cli (the command line)"
case $name in
  tavik-qc | tavik-qc-cli) ;;
  *) refuse "this is a copy of TAVIK QC's launcher named $name, so it starts nothing and changes nothing. Remove it and link to one of the two launchers instead: $real_launchers" ;;
esac
copy=''
if [ "${self_dir##*/}" != bin ]; then
  copy="it lies in $self_dir, not in the bin folder of an install folder"
elif [ ! -d "$prefix/versions" ] && [ ! -e "$prefix/current" ] && [ ! -L "$prefix/current" ]; then
  copy="$prefix holds neither the link \"current\" nor the folder \"versions\" of an install folder"
fi
[ -z "$copy" ] || refuse "this is a copy of TAVIK QC's launcher ($copy), so it starts nothing and changes nothing. Remove it and link to one of the two launchers instead: $real_launchers"

# Every folder below is read a line at a time: a line break in the install folder's name
# would split it into other folders' names.
case $prefix in
  *'
'*)
    refuse "the install folder's real name, $(printf '%s' "$prefix" | sed -z 's/\n/\\n/g'), holds a line break; not starting TAVIK QC from it. Install it into a folder whose name holds none"
    ;;
esac

# The path $1 with its links followed: a folder given as "FOLDER/.", or a file.
physical() {
  case $1 in
    */.) (cd -P -- "$1" 2>/dev/null && pwd) || printf '%s\n' "$1" ;;
    *) (d=$(cd -P -- "$(dirname -- "$1")" 2>/dev/null && pwd) && printf '%s\n' "$d/${1##*/}") || printf '%s\n' "$1" ;;
  esac
}

# The install as an install leaves it: "versions" a folder, "current" a link to a release
# folder in it. Where one is missing, or "current" is a folder (a copy made by following links,
# as cp -rL does), the install run again from the unpacked release mends it.
versions=$prefix/versions
again="run \"tavik-qc-cli install $prefix\" from the unpacked release again, which mends it"
if [ ! -d "$versions" ] || [ -L "$versions" ]; then
  refuse "$versions is missing or is not the folder an install makes, so $prefix holds no release to start; $again"
elif [ ! -L "$prefix/current" ]; then
  if [ -e "$prefix/current" ]; then
    refuse "$prefix/current is not the link an install makes (a copy of the install folder made by following its links, as cp -rL does, makes it a folder), so it names no release to start; $again"
  fi
  refuse "$prefix/current is missing, so $prefix names no release to start; $again"
fi

# Whose install this is: the account that owns "versions". Another account's (root's apart)
# could change the programs it starts whenever it likes; root starts no program that another
# account can change.
whose=$(find "$versions" -maxdepth 0 ! -uid "$me" ! -uid 0 -printf '%u' 2>/dev/null)
yours="Install TAVIK QC for yourself with \"tavik-qc-cli install FOLDER\" from the unpacked release, FOLDER being a folder of your own"
if [ -n "$whose" ]; then
  if [ "$me" = 0 ]; then
    refuse "this is the install of $whose in $prefix, which $whose can change, and root starts no program another account can change; not starting it. Start it as $whose, or install TAVIK QC for root with \"tavik-qc-cli install FOLDER\" from the unpacked release"
  fi
  refuse "this is the install of $whose in $prefix, which $whose can change; not starting it. $yours"
fi
# Who can close what others opened in it: the user, or root for root's install.
if [ -n "$(find "$versions" -maxdepth 0 -uid "$me" 2>/dev/null)" ]; then
  close="Close the install folder to others (chmod -R go-w $prefix) and start it again"
  mend="Run \"tavik-qc-cli install $prefix\" from the unpacked release again, which mends it"
else
  close="Ask root, who owns $prefix, to close the install folder to others (chmod -R go-w $prefix)"
  mend="Ask root, who owns $prefix, to run \"tavik-qc-cli install $prefix\" from the unpacked release again, which mends it"
fi

# Who besides its owner may write into the path $2, whose mode is $1 and whose group is $3, in
# words: others, an ACL's entries (its group bits show the ACL's mask), or the group.
writers() {
  into=into
  [ -d "$2" ] || into=to
  case $1 in
    *[2367]) echo "others may write $into $2" ;;
    *)
      case $(ls -ld -- "$2" 2>/dev/null) in
        ??????????+*) echo "an ACL lets others write $into $2" ;;
        *) echo "the group $3 may write $into $2" ;;
      esac
      ;;
  esac
}
# What the install made with fixed modes on the way to the program ("versions", "current" and
# the release folder $1 with everything in it) is judged by one strict rule: it is the user's or
# root's, and neither its group nor others may write to it. The first that is amiss is refused.
# A writer there could replace the program without touching this launcher, so no program of
# the release is asked about it.
strict() {
  amiss=$(find "$versions" "$prefix/current" "$1" -maxdepth 0 \( ! -uid "$me" ! -uid 0 -printf 'foreign %u %p\n' \) -o \( ! -type l -perm /022 -printf 'open %m %g %p\n' \) 2>/dev/null
    find "$1/" -mindepth 1 \( ! -uid "$me" ! -uid 0 -printf 'foreign %u %p\n' -quit \) -o \( ! -type l -perm /022 -printf 'open %m %g %p\n' -quit \) 2>/dev/null)
  program=$1/bin/$name
  if [ -L "$program" ] || { [ -e "$program" ] && [ ! -f "$program" ]; }; then
    refuse "$program is not a plain file, so it may not be the program that was installed; not starting it. $mend"
  fi
  [ -n "$amiss" ] || return 0
  line=${amiss%%
*}
  kind=${line%% *}
  rest=${line#* }
  if [ "$kind" = foreign ]; then
    refuse "${rest#* } belongs to another account (${rest%% *}), which could change the program this starts; not starting it. $mend"
  fi
  mode=${rest%% *}
  rest=${rest#* }
  refuse "$(writers "$mode" "${rest#* }" "${rest%% *}"), and so change the program this starts; not starting it. $close"
}
run=$(physical "$prefix/current/.")
if [ "${run%/*}" != "$(physical "$versions/.")" ] || [ ! -d "$run" ]; then
  refuse "$prefix/current is not the link an install makes: it leads to no release folder in $versions; $again"
fi
strict "$run"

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

# A release on trial, and the release before it, which is started where the trial failed.
release='' previous='' usable=''
if [ -f "$prefix/trial" ]; then
  release=$(sed -n 's/^release //p' "$prefix/trial")
  previous=$(sed -n 's/^previous //p' "$prefix/trial")
  case "$previous" in
    versions/*/* | versions/.* | versions/) usable='' ;;
    versions/*) [ -d "$prefix/$previous" ] && usable=$previous ;;
  esac
fi

# What lies above the program: the folders above the install folder, the install folder, its
# bin folder and this file. Whoever may write to one of them could have replaced this launcher
# as well, so where the strict rule does not pass them (but for a sticky folder above, such as
# the temporary folder, in which nobody renames what is another's), the installed checker
# judges them as an install does (a group that only the user can be in, an ACL's entries, where
# the system takes groups from): "check-install PREFIX" answers 0, or 126 and its words. It is
# the command line of a release that has started: the one before while a release is on trial,
# which is what a start of its would try. A checker that fails, or has not answered within
# ask_limit seconds (it is then ended), gives no verdict: the start is refused for what it
# cannot tell, never for what it was not told.
above_amiss() {
  set --
  at=$prefix
  while [ "$at" != / ]; do
    at=${at%/*}
    at=${at:-/}
    set -- "$@" "$at"
  done
  find "$prefix/." "$prefix/bin/." "$self" -maxdepth 0 \( ! -uid "$me" ! -uid 0 -o -perm /022 \) -print -quit 2>/dev/null
  find "$@" -maxdepth 0 \( ! -uid "$me" ! -uid 0 -o ! -perm -1000 -perm /022 \) -print -quit 2>/dev/null
}
ask_limit=@ASK_LIMIT@
# Sets "said" to the checker $1's words on the install folder, and answers its status; 137 (it
# was ended) when it has not answered in time. Its words go through a file of the user's alone:
# what the checker started, should it start anything, holds no pipe open behind it.
ask() {
  said=''
  told=$(mktemp 2> /dev/null) || return 125
  "$1" check-install "$prefix" < /dev/null > "$told" 2>&1 &
  asked=$!
  (
    trap 'kill "$nap" 2> /dev/null; exit 0' TERM
    sleep "$ask_limit" &
    nap=$!
    wait "$nap" && kill -s KILL "$asked"
  ) > /dev/null 2>&1 &
  watch=$!
  # (The shell's own words on how it ended, "Killed" say, are no part of the answer.)
  wait "$asked" 2> /dev/null
  status=$?
  kill "$watch" 2> /dev/null
  said=$(head -c 4096 -- "$told")
  rm -f -- "$told"
  return "$status"
}
amiss=$(above_amiss)
if [ -n "$amiss" ]; then
  checker=$run/bin/tavik-qc-cli
  if [ -n "$usable" ] && [ "$(physical "$prefix/$usable/.")" != "$run" ]; then
    strict "$(physical "$prefix/$usable/.")"
    checker=$(physical "$prefix/$usable/.")/bin/tavik-qc-cli
  fi
  amiss=${amiss%%
*}
  amiss=${amiss%/.}
  ask "$checker"
  status=$?
  case $status:$said in
    0:*) ;;
    126:tavik-qc-cli:\ *) refuse "${said#tavik-qc-cli: }" ;;
    *)
      case $status in
        137) why="did not answer within $ask_limit s" ;;
        125) why="could not be asked: no file could be made for its answer" ;;
        126 | 127) why="could not be started" ;;
        *) why="ended with status $status" ;;
      esac
      [ "$status" -le 128 ] || [ "$status" = 137 ] || why="was ended by signal $((status - 128))"
      refuse "TAVIK QC's check of who may write into $amiss ($checker check-install $prefix) $why, so this start cannot tell whether others could change the program it starts; not starting it"
      ;;
  esac
fi

# A release on trial is judged for each program by that program's own starts: each has its
# record of the start trying it ("trial-start-NAME") until it confirms ("trial-passed-NAME").
if [ -f "$prefix/trial" ]; then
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
      # The release before is started only as the current one is: as an install left it.
      [ -z "$usable" ] || strict "$(physical "$prefix/$usable/.")"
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
      strict "$(physical "$prefix/$usable/.")"
      printf '%s\n' "$0: so the update to $release is not tried at this start; starting ${usable#versions/} directly, a later start tries $release again" >&2
      exec "$prefix/$usable/bin/$name" "$@"
    fi
  fi
fi
exec "$prefix/current/bin/$name" "$@"
