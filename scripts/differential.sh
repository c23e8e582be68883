#!/usr/bin/env bash
# Runs two builds of the worker over the same scenarios and shows where they
# differ: the git commands each ran (argv and working directory), the lines
# each wrote to stderr, the requests its local control service received, and
# the files it left (the checkout's record, the status file, the metrics).
#
#   scripts/differential.sh OLD_WORKER NEW_WORKER [SCENARIO...]
#
# Each worker talks to the kavro-control-local built beside it (or to
# OLD_CONTROL / NEW_CONTROL). The repositories are made once and copied for
# each side, so both see the same commit ids. Temporary paths, pids, times and
# ports are normalised before the comparison. The run's files stay in
# KAVRO_DIFF_ROOT (default: a new directory under TMPDIR); the script exits 1
# when a scenario differs. A developer's tool, not a test.
set -uo pipefail

usage() { echo "usage: $0 OLD_WORKER NEW_WORKER [SCENARIO...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
OLD=$(realpath "$1") NEW=$(realpath "$2")
shift 2
OLD_CONTROL=${OLD_CONTROL:-$(dirname "$OLD")/kavro-control-local}
NEW_CONTROL=${NEW_CONTROL:-$(dirname "$NEW")/kavro-control-local}
for b in "$OLD" "$NEW" "$OLD_CONTROL" "$NEW_CONTROL"; do [ -x "$b" ] || { echo "not executable: $b" >&2; exit 2; }; done
GIT=$(command -v git)
ROOT=${KAVRO_DIFF_ROOT:-$(mktemp -d "${TMPDIR:-/tmp}/kavro-diff-XXXXXX")}
mkdir -p "$ROOT"
ALL_SCENARIOS=(clone_then_move steady_once steady_loop missing_commit post_sync post_sync_timeout post_sync_loop
               post_sync_kill post_sync_restore_fails git_limits env_forms signed
               verify_git_gone kill_in_checkout kill_in_checkout_in_way kill_in_fetch kill_in_clone in_the_way depth filter
               untrusted_record output_limit)
SCENARIOS=("${@:-${ALL_SCENARIOS[@]}}")

export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=diff GIT_AUTHOR_EMAIL=diff@kavro.invalid GIT_COMMITTER_NAME=diff \
  GIT_COMMITTER_EMAIL=diff@kavro.invalid GIT_AUTHOR_DATE='2026-01-01T00:00:00Z' \
  GIT_COMMITTER_DATE='2026-01-01T00:00:00Z' HOME="$ROOT/fixhome"
g() { "$GIT" -c init.defaultBranch=main -c advice.detachedHead=false "$@"; }

# ---- the repositories, made once ------------------------------------------
FIX=$ROOT/fix
make_fixtures() {
  [ -e "$FIX/done" ] && return
  rm -rf "$FIX" && mkdir -p "$FIX" "$HOME"
  # small: three commits
  g init -q "$FIX/small"
  for i in 1 2 3; do
    echo "line $i" >> "$FIX/small/README"; mkdir -p "$FIX/small/dir"; echo "$i" > "$FIX/small/dir/f$i"
    g -C "$FIX/small" add -A && g -C "$FIX/small" commit -qm "commit $i"
    g -C "$FIX/small" rev-parse HEAD > "$FIX/small.c$i"
  done
  g clone -q --bare "$FIX/small" "$FIX/small.git"
  # signed: a commit signed by the trusted key, one by another key, one unsigned
  ssh-keygen -q -t ed25519 -N '' -C trusted -f "$FIX/trusted" && ssh-keygen -q -t ed25519 -N '' -C other -f "$FIX/other"
  echo "trusted@kavro.invalid $(cat "$FIX/trusted.pub")" > "$FIX/allowed_signers"
  g init -q "$FIX/signed"
  local n=0
  for kind in trusted other none trusted; do
    n=$((n + 1)); echo "$kind $n" > "$FIX/signed/file$n"; g -C "$FIX/signed" add -A
    if [ "$kind" = none ]; then g -C "$FIX/signed" commit -qm "unsigned $n"
    else g -C "$FIX/signed" -c gpg.format=ssh -c user.signingkey="$FIX/$kind" commit -q -S -m "$kind $n"; fi
    g -C "$FIX/signed" rev-parse HEAD > "$FIX/signed.c$n"
  done
  g clone -q --bare "$FIX/signed" "$FIX/signed.git"
  # big: 3000 files, every one changed by the second commit
  g init -q "$FIX/big"
  mkdir -p "$FIX/big/d"
  for r in 1 2; do
    for i in $(seq 3000); do echo "rev $r file $i" > "$FIX/big/d/$i"; done
    g -C "$FIX/big" add -A && g -C "$FIX/big" commit -qm "big $r"
    g -C "$FIX/big" rev-parse HEAD > "$FIX/big.c$r"
  done
  g clone -q --bare "$FIX/big" "$FIX/big.git"
  # big1: the same repository with its first commit alone
  g clone -q --bare --single-branch "$FIX/big" "$FIX/big1.git"
  g -C "$FIX/big1.git" update-ref refs/heads/main "$(cat "$FIX/big.c1")"
  g -C "$FIX/big1.git" reflog expire --expire=all --all && g -C "$FIX/big1.git" gc -q --prune=now
  touch "$FIX/done"
}
sha() { cat "$FIX/$1"; }

# ---- one scenario on one side ----------------------------------------------
# S: the scenario's directory; the events log holds the service's lines, the
# git commands and the script's step markers, in the order they happened.
S="" WORKER="" CONTROL="" SERVICE_PID="" LOOP_PID="" URL="" STEP=0
# A run cut short (Ctrl-C, a time limit) leaves no worker behind to poll a
# loopback port that another program may take next, nor a service.
leftovers() {
  [ -n "$LOOP_PID" ] && kill_tree "$LOOP_PID"
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null
  return 0
}
trap 'leftovers' EXIT
trap 'exit 130' INT TERM
gitshim() {  # $1: bash run before the real git (may exec it itself)
  cat > "$S/bin/git" <<EOF
#!/bin/bash
{ printf 'git [%s]' "\$PWD"; for a in "\$@"; do printf ' <%s>' "\$a"; done
  printf ' env:'; for v in \$(compgen -e | /usr/bin/grep -vxE 'PWD|OLDPWD|SHLVL|_' | /usr/bin/sort); do printf ' %s' "\$v"; done
  printf ' PATH=%s\n' "\$PATH"; } >> "$S/events.log"
${1:-}
exec $GIT "\$@"
EOF
  chmod 755 "$S/bin/git"
}
desire() {  # $1 sha (empty: no deployment), $2 repository URL
  local body
  if [ -n "$1" ]; then body="{\"ok\":true,\"project\":{\"git_url\":\"$2\"},\"deployment\":{\"git_sha\":\"$1\",\"git_ref\":\"main\"}}"
  else body="{\"ok\":true,\"project\":{\"git_url\":\"$2\"}}"; fi
  printf '%s' "$body" > "$S/desired.tmp" && mv "$S/desired.tmp" "$S/desired.json"
  echo "== desire ${1:-none}" >> "$S/events.log"
}
start_service() {
  "$CONTROL" --listen 127.0.0.1:0 --api-key diff-key --state "$S/desired.json" >> "$S/events.log" 2> "$S/service.err" &
  SERVICE_PID=$!
  for _ in $(seq 200); do grep -q '^listening on ' "$S/events.log" && break; sleep 0.05; done
  URL=$(sed -n 's/^listening on //p' "$S/events.log" | tail -1)
}
worker_env() {
  env -i PATH="$S/bin" HOME="$S/home" TMPDIR="$S/tmp" GIT_CONFIG_NOSYSTEM=1 LANG=C.UTF-8 \
    KAVRO_API_KEY=diff-key WORKER_PROJECT_ID=p1 WORKER_PROFILE_ID=web WORKER_ID=w1 WORKSPACE="$S/workspace" \
    KAVRO_STATUS_FILE="$S/status" KAVRO_METRICS_FILE="$S/metrics" "${EXTRA_ENV[@]}" "$@"
}
EXTRA_ENV=()
step_begin() { STEP=$((STEP + 1)); echo "== step $STEP: $*" >> "$S/events.log"; echo "== step $STEP: $*" >> "$S/stderr.log"; }
step_end() {  # $1 exit code
  echo "== exit $1" >> "$S/events.log"; echo "== exit $1" >> "$S/stderr.log"
  snapshot
}
# The files after a step: the record, the status file, the metrics, and the
# names of the worker's own files in the checkout's git directory.
snapshot() {
  local co=$S/workspace/projects/p1
  { echo "== after step $STEP"
    echo "-- record"; [ -e "$co/.git/kavro-git" ] && cat "$co/.git/kavro-git"
    echo "-- worker's files in .git"; ls -a "$co/.git" 2>/dev/null | grep -i kavro
    echo "-- status"; [ -e "$S/status" ] && cat "$S/status"
    echo "-- checkout"; [ -d "$co/.git" ] && { "$GIT" -C "$co" rev-parse HEAD 2>&1; "$GIT" -C "$co" status --porcelain 2>&1 | head -5; }
  } >> "$S/files.log"
  { echo "== after step $STEP"; [ -e "$S/metrics" ] && grep -v '^#' "$S/metrics"; } >> "$S/metrics.log"
}
once() {  # [args...] one cycle with --once
  step_begin "once $*"
  worker_env "$WORKER" --server "$URL" --once "$@" >> "$S/stdout.log" 2>> "$S/stderr.log" < /dev/null
  step_end $?
}
# One cycle under strace: the worker's renames of its record into place are
# listed, and the ones that `$1` (strace's "when" syntax) names fail with EIO.
once_failing_renames() {
  step_begin "once, the record's renames $1 failing"
  worker_env /usr/bin/strace -f -qq -o "$S/strace.out" -P "$S/workspace/projects/p1/.git/kavro-git.new" \
    -e signal=none -e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:error=EIO:when="$1" \
    "$WORKER" --server "$URL" --once >> "$S/stdout.log" 2>> "$S/stderr.log" < /dev/null
  local rc=$?
  sed -E 's/^[0-9]+ +//' "$S/strace.out" >> "$S/events.log"
  step_end $rc
}
# The process $1 and every process below it.
tree_of() {
  local pids=("$1") i=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
# Kills the worker and every process below it at once (SIGKILL to all, as a
# service manager kills the unit's control group).
kill_tree() {
  local pids
  read -r -a pids <<< "$(tree_of "$1")"
  kill -STOP "${pids[@]}" 2>/dev/null; kill -KILL "${pids[@]}" 2>/dev/null
}
# A worker in its loop (poll interval $1) until `$2` (a shell test) holds;
# then it is sent `$3` (TERM, or KILL for the whole tree).
loop_until() {
  local interval=$1 cond=$2 how=$3 pid rc
  step_begin "loop --poll-interval $interval until [$cond] then $how"
  worker_env "$WORKER" --server "$URL" --poll-interval "$interval" >> "$S/stdout.log" 2>> "$S/stderr.log" < /dev/null &
  pid=$! LOOP_PID=$!
  for _ in $(seq 1200); do eval "$cond" && break; sleep 0.05; done
  eval "$cond" || echo "== the moment never came" >> "$S/events.log"
  if [ "$how" = KILL ]; then
    kill_tree "$pid"
  else
    # The worker, not the shell that runs worker_env for it, hears the stop.
    local worker=$pid
    [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = kavro-git ] ||
      worker=$(cat /proc/"$pid"/task/*/children 2>/dev/null | awk '{print $1}')
    kill -TERM "${worker:-$pid}"
  fi
  wait "$pid"; rc=$? LOOP_PID=""
  step_end "$rc"
}
reports() { grep -c '^report ' "$S/events.log"; }

scenario() {
  local url_small="$S/origin/small.git" url_signed="$S/origin/signed.git" url_big="file://$S/origin/big.git"
  case $1 in
    clone_then_move)
      desire "$(sha small.c1)" "$url_small"; once
      desire "$(sha small.c2)" "$url_small"; once ;;
    steady_once)
      desire "$(sha small.c2)" "$url_small"; once; once; once; once ;;
    steady_loop)
      desire "$(sha small.c2)" "$url_small"
      loop_until 300ms '[ "$(reports)" -ge 4 ]' TERM ;;
    missing_commit)
      desire "$(sha small.c1)" "$url_small"; once
      desire 0123456789abcdef0123456789abcdef01234567 "$url_small"; once; once
      desire "$(sha small.c3)" "$url_small"; once ;;
    post_sync)
      cat > "$S/post-sync" <<EOF
#!/bin/bash
PATH=/usr/bin:/bin
n=\$(( \$(cat "$S/post-sync.count" 2>/dev/null || echo 0) + 1 )); echo \$n > "$S/post-sync.count"
echo "post-sync run \$n at \$KAVRO_SHA from \${KAVRO_PREVIOUS_SHA:-none} in \$PWD"; echo "to stderr \$n" >&2
case \$n in 2|3) echo "failing on purpose"; exit 3 ;; esac
exit 0
EOF
      chmod 755 "$S/post-sync"
      EXTRA_ENV=(KAVRO_POST_SYNC_COMMAND="$S/post-sync")
      desire "$(sha small.c1)" "$url_small"; once        # run 1 succeeds
      desire "$(sha small.c2)" "$url_small"; once        # run 2 fails: pending for c2
      desire 0123456789abcdef0123456789abcdef01234567 "$url_small"; once  # a failed move: c2's run stays pending
      desire "$(sha small.c2)" "$url_small"; once        # run 3 (the pending run) fails
      once                                               # run 4 succeeds
      once                                               # nothing pending
      desire "$(sha small.c3)" "$url_small"; once        # run 5 succeeds
      EXTRA_ENV=(KAVRO_POST_SYNC_COMMAND=relative/path); once  # settings refused
      EXTRA_ENV=() ;;
    post_sync_timeout)
      printf '#!/bin/bash\nPATH=/usr/bin:/bin\necho started; sleep 5; echo never\n' > "$S/post-sync"; chmod 755 "$S/post-sync"
      EXTRA_ENV=(KAVRO_POST_SYNC_COMMAND="$S/post-sync" KAVRO_POST_SYNC_TIMEOUT=1s)
      desire "$(sha small.c1)" "$url_small"; once
      EXTRA_ENV=(KAVRO_POST_SYNC_COMMAND="$S/post-sync" KAVRO_POST_SYNC_TIMEOUT=bogus); once
      EXTRA_ENV=(); once ;;
    env_forms)
      # The environment as operators leave it: a PATH with relative and empty
      # entries, git's own variables, the token, a service manager's socket.
      # The names (never the values) of the variables git and the post-sync
      # command get are logged; the token must appear nowhere.
      printf '#!/bin/bash\nPATH=/usr/bin:/bin\necho "post-sync env: $(compgen -e | grep -vxE "PWD|OLDPWD|SHLVL|_" | sort | tr "\\n" " ")PATH=$PATH"\n' > "$S/post-sync"
      chmod 755 "$S/post-sync"
      EXTRA_ENV=(PATH="relative/bin::$S/bin::/nonexistent:" KAVRO_POST_SYNC_COMMAND="$S/post-sync"
                 KAVRO_GITEA_TOKEN=tok-DIFF-SECRET-1234 KAVRO_GITEA_USER=someone KAVRO_GITEA_HOST="a.invalid,,b.invalid:8443, "
                 GIT_DIR=/bogus GIT_WORK_TREE=/bogus GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.abbrev GIT_CONFIG_VALUE_0=12
                 NOTIFY_SOCKET="$S/no-such-socket" GIT_CEILING_DIRECTORIES=/nonexistent KAVRO_UNRELATED=1 OPERATOR_VAR=1)
      desire "$(sha small.c1)" "file://$url_small"; once
      desire "$(sha small.c2)" "file://$url_small"; once
      EXTRA_ENV=(PATH="$S/bin" ZORVEL_TOKEN=diff-key KAVRO_API_KEY= KAVRO_GITEA_TOKEN_FILE="$S/no-token-file"); once
      EXTRA_ENV=()
      echo "== the token found in: $(grep -rl tok-DIFF-SECRET "$S" --exclude-dir=origin | sed "s#$S#S#" | tr '\n' ' ')" >> "$S/events.log" ;;
    post_sync_restore_fails)
      # A failed move whose record, naming the run pending before it again,
      # cannot be written: the seventh rename of the record in that cycle
      # (the others fail as other writes of the cycle; 4 and 6 in silence).
      printf '#!/bin/bash\nexit 3\n' > "$S/post-sync"; chmod 755 "$S/post-sync"
      EXTRA_ENV=(KAVRO_POST_SYNC_COMMAND="$S/post-sync")
      desire "$(sha small.c1)" "$url_small"; once
      desire 0123456789abcdef0123456789abcdef01234567 "$url_small"; once_failing_renames 7
      once
      EXTRA_ENV=() ;;
    post_sync_loop)
      # One worker in its loop: the command fails three times (each retry
      # spaced out), then succeeds; the worker is stopped once it reported that.
      cat > "$S/post-sync" <<EOF
#!/bin/bash
PATH=/usr/bin:/bin
n=\$(( \$(cat "$S/post-sync.count" 2>/dev/null || echo 0) + 1 )); echo \$n > "$S/post-sync.count"
echo "post-sync run \$n at \$KAVRO_SHA"
[ \$n -le 3 ] && { echo "failing on purpose \$n"; exit 3; }
exit 0
EOF
      chmod 755 "$S/post-sync"
      EXTRA_ENV=(KAVRO_POST_SYNC_COMMAND="$S/post-sync")
      desire "$(sha small.c1)" "$url_small"
      loop_until 100ms "[ \"\$(cat '$S/post-sync.count' 2>/dev/null)\" = 4 ] && tail -1 '$S/events.log' | grep -q '\"synced\"'" TERM
      EXTRA_ENV=() ;;
    post_sync_kill)
      # The worker is killed while its post-sync command runs; the next one runs it again.
      cat > "$S/post-sync" <<EOF
#!/bin/bash
PATH=/usr/bin:/bin
n=\$(( \$(cat "$S/post-sync.count" 2>/dev/null || echo 0) + 1 )); echo \$n > "$S/post-sync.count"
echo "post-sync run \$n at \$KAVRO_SHA"
[ \$n -eq 1 ] && sleep 60
exit 0
EOF
      chmod 755 "$S/post-sync"
      EXTRA_ENV=(KAVRO_POST_SYNC_COMMAND="$S/post-sync")
      desire "$(sha small.c1)" "$url_small"
      loop_until 1h "[ -e '$S/post-sync.count' ] && sleep 0.3" KILL
      once; once
      EXTRA_ENV=() ;;
    git_limits)
      # git's ceiling and its stall limit, met by a git that sleeps before it starts.
      desire "$(sha small.c1)" "$url_small"; once
      desire "$(sha small.c2)" "$url_small"
      gitshim '[ "$1" = checkout ] && /usr/bin/sleep 3'
      EXTRA_ENV=(KAVRO_GIT_TIMEOUT=1s); once
      EXTRA_ENV=(KAVRO_GIT_STALL_TIMEOUT=1s); once
      desire "$(sha small.c3)" "$url_small"; once
      EXTRA_ENV=(KAVRO_GIT_TIMEOUT=never); once
      EXTRA_ENV=(); gitshim; once ;;
    signed)
      EXTRA_ENV=(KAVRO_ALLOWED_SIGNERS="$S/origin/allowed_signers")
      desire "$(sha signed.c1)" "$url_signed"; once      # trusted: checked out
      desire "$(sha signed.c2)" "$url_signed"; once      # another key: refused
      desire "$(sha signed.c3)" "$url_signed"; once      # unsigned: refused
      desire "$(sha signed.c4)" "$url_signed"; once      # trusted again
      once                                               # steady, verified already
      EXTRA_ENV=(KAVRO_ALLOWED_SIGNERS="$S/origin/missing"); once
      EXTRA_ENV=() ;;
    verify_git_gone)
      # git is gone from PATH once verify-commit is next: it never runs.
      EXTRA_ENV=(KAVRO_ALLOWED_SIGNERS="$S/origin/allowed_signers")
      desire "$(sha signed.c1)" "$url_signed"; once
      desire "$(sha signed.c4)" "$url_signed"
      gitshim '[ "$1 $2" = "rev-list --objects" ] && /usr/bin/rm -f '"$S/bin/git"
      once
      gitshim; once
      EXTRA_ENV=() ;;
    kill_in_checkout)
      desire "$(sha big.c1)" "$url_big"; once
      desire "$(sha big.c2)" "$url_big"
      # git's checkout is held 2ms at every open: the kill comes once it has
      # written its first file (d/1), with thousands still to write.
      gitshim '[ "$1" = checkout ] && exec /usr/bin/strace -f -o /dev/null -e trace=openat -e inject=openat:delay_enter=2000 '"$GIT"' "$@"'
      loop_until 1h "grep -q 'rev 2' '$S/workspace/projects/p1/d/1' 2>/dev/null" KILL
      gitshim; once; once; once ;;
    kill_in_fetch)
      # The remote moves on to a commit the checkout lacks; the fetch's writes
      # are held 20ms each, and the worker is killed once its pack is being written.
      local co=$S/workspace/projects/p1
      rm -rf "$S/origin/big.git" && cp -a "$FIX/big1.git" "$S/origin/big.git"
      desire "$(sha big.c1)" "$url_big"; once
      rm -rf "$S/origin/big.git" && cp -a "$FIX/big.git" "$S/origin/big.git"
      desire "$(sha big.c2)" "$url_big"
      gitshim '[ "$1" = fetch ] && exec /usr/bin/strace -f -o /dev/null -e trace=write -e inject=write:delay_enter=20000 '"$GIT"' "$@"'
      loop_until 1h "compgen -G '$co/.git/objects/pack/tmp_pack_*' > /dev/null" KILL
      gitshim; once; once; once ;;
    kill_in_clone)
      # The first clone's writes are held 20ms each; the worker is killed while it writes the pack.
      local co=$S/workspace/projects/p1
      desire "$(sha big.c2)" "$url_big"
      gitshim '[ "$1" = clone ] && exec /usr/bin/strace -f -o /dev/null -e trace=write -e inject=write:delay_enter=20000 '"$GIT"' "$@"'
      loop_until 1h "compgen -G '$co/.kavro-git-clone/.git/objects/pack/tmp_pack_*' > /dev/null" KILL
      gitshim; once; once; once ;;
    kill_in_checkout_in_way)
      # After the kill an operator's directory stands where the checkout writes a file.
      local co=$S/workspace/projects/p1
      desire "$(sha big.c1)" "$url_big"; once
      desire "$(sha big.c2)" "$url_big"
      gitshim '[ "$1" = checkout ] && exec /usr/bin/strace -f -o /dev/null -e trace=openat -e inject=openat:delay_enter=2000 '"$GIT"' "$@"'
      loop_until 1h "grep -q 'rev 2' '$co/d/1' 2>/dev/null" KILL
      echo "== d/7 made an operator's directory" >> "$S/events.log"
      rm -f "$co/d/7"; mkdir "$co/d/7"; echo mine > "$co/d/7/mine"
      gitshim; once; once
      echo "== d/7 moved away" >> "$S/events.log"; rm -rf "$co/d/7"; once; once ;;
    in_the_way)
      local co=$S/workspace/projects/p1
      mkdir -p "$co/.kavro-git-clone"; echo junk > "$co/.kavro-git-clone/junk"
      echo "== a clone directory holding other files" >> "$S/events.log"
      desire "$(sha small.c1)" "$url_small"; once
      rm -rf "$co"; mkdir -p "$co"; echo foreign > "$co/foreign"
      echo "== a checkout directory holding other files" >> "$S/events.log"; once
      rm -rf "$co"; once
      echo "== an untracked file where the next commit writes one" >> "$S/events.log"
      echo local > "$co/dir/f2"; desire "$(sha small.c2)" "$url_small"; once
      rm -f "$co/dir/f2"; once ;;
    depth)
      EXTRA_ENV=(KAVRO_GIT_DEPTH=1)
      desire "$(sha small.c2)" "file://$url_small"; once
      desire "$(sha small.c3)" "file://$url_small"; once
      desire "$(sha small.c1)" "file://$url_small"; once
      EXTRA_ENV=(KAVRO_GIT_DEPTH=0); once
      EXTRA_ENV=() ;;
    filter)
      EXTRA_ENV=(KAVRO_GIT_FILTER=blob:none)
      desire "$(sha small.c2)" "file://$url_small"; once
      desire "$(sha small.c3)" "file://$url_small"; once
      EXTRA_ENV=(KAVRO_GIT_FILTER=blob:none KAVRO_GIT_DEPTH=1); desire "$(sha small.c1)" "file://$url_small"; once
      EXTRA_ENV=() ;;
    untrusted_record)
      local rec=$S/workspace/projects/p1/.git/kavro-git
      desire "$(sha small.c1)" "$url_small"; once
      echo "== record made garbage" >> "$S/events.log"; printf 'not a record\n' > "$rec"; once
      echo "== record made a symlink" >> "$S/events.log"; rm -f "$rec"; ln -s /etc/hostname "$rec"; once
      echo "== record made a directory" >> "$S/events.log"; rm -f "$rec"; mkdir "$rec"; once
      rmdir "$rec"; once ;;
    output_limit)
      desire "$(sha small.c1)" "$url_small"; once
      desire "$(sha small.c2)" "$url_small"
      # 300 MB on git's standard output, past the 256 MiB that the worker takes:
      # from the URL lookup (taken as no URL), from HEAD's lookup, from the
      # lookup of the desired commit.
      local flood='{ /usr/bin/head -c 300000000 /dev/zero | /usr/bin/tr "\0" a; exit 0; }'
      gitshim '[ "$1" = config ] && '"$flood"; once
      desire "$(sha small.c3)" "$url_small"
      gitshim '[ "$1" = rev-parse ] && '"$flood"; once
      desire "$(sha small.c2)" "$url_small"
      gitshim '[ "$1 $2" = "rev-list -n1" ] && '"$flood"; once
      gitshim; once ;;
    *) echo "unknown scenario $1" >&2; return 2 ;;
  esac
}

# Both sides run in the same directory (the trust files' digest covers their
# paths), each moved aside once done.
run_side() {  # $1 side (old|new), $2 scenario
  S=$ROOT/run/$2 WORKER=$([ "$1" = old ] && echo "$OLD" || echo "$NEW")
  CONTROL=$([ "$1" = old ] && echo "$OLD_CONTROL" || echo "$NEW_CONTROL") STEP=0 EXTRA_ENV=()
  rm -rf "$S" && mkdir -p "$S/bin" "$S/home" "$S/tmp" "$S/origin"
  cp -a "$FIX/small.git" "$FIX/signed.git" "$FIX/big.git" "$FIX/allowed_signers" "$S/origin/"
  : > "$S/events.log"; : > "$S/stderr.log"; : > "$S/stdout.log"
  # git finds ssh-keygen in PATH for SSH signatures; the shim is the only git there.
  ln -s "$(command -v ssh-keygen)" "$S/bin/ssh-keygen"
  gitshim
  cd "$S" || exit 2
  desire "" "$S/origin/small.git"
  start_service
  scenario "$2"
  kill "$SERVICE_PID" 2>/dev/null; wait "$SERVICE_PID" 2>/dev/null; SERVICE_PID=""
  cd "$ROOT" && rm -rf "${ROOT:?}/$1/$2" && mkdir -p "$ROOT/$1" && mv "$S" "$ROOT/$1/$2"
}

# Paths of the run, pids, times, ports and temporary names made comparable;
# also what depends on the moment alone: the digest of the files' inodes and
# times, and how much of an output past its limit arrived before git was killed.
normalise() {  # file on stdin
  sed -E -e "s#$ROOT/run/[a-z_]+#S#g" -e "s#$ROOT#ROOT#g" \
    -e 's#127\.0\.0\.1:[0-9]+#127.0.0.1:PORT#g' \
    -e 's#\b20[0-9]{2}-[0-9]{2}-[0-9]{2}[T ][0-9:.]+(Z|[+-][0-9:]+)?#TIME#g' \
    -e 's#(pid|"pid"|process|worker)([ =:]+)[0-9]+#\1\2PID#g' \
    -e 's#\b[0-9]+(\.[0-9]+)?(ms|µs|us|ns|s)\b#DUR#g' \
    -e 's#(S/tmp/[A-Za-z._-]*[-.])[A-Za-z0-9]{6,}#\1XXXXXX#g' \
    -e 's#kavro-git-(paths|removed|written)-[0-9]+-[0-9]+#kavro-git-\1-PID-N#g' \
    -e 's#"(updated|since|time|timestamp|at|last_[a-z_]*)": *"[^"]*"#"\1":"TIME"#g' \
    -e 's#\b1[0-9]{9}(\.[0-9]+)?\b#EPOCH#g' \
    -e 's#"commit":"[0-9a-f]{40}"#"commit":"BUILD"#; s#"version":"[^"]*"#"version":"BUILD"#' \
    -e 's#^kavro-git [0-9a-f]{7,} \([0-9a-f]{40}\)#kavro-git BUILD#' \
    -e 's#\[\.\.\. [0-9]+ bytes left out \.\.\.\]#[... N bytes left out ...]#g' \
    -e 's#^untouched [0-9a-f]{64}$#untouched DIGEST (inodes and times)#' \
    -e 's#(_duration_seconds\{[^}]*\}) [0-9.e+-]+#\1 DUR#'
}

# A worker in its loop runs as many steady cycles as the time it is given
# lets it: for those scenarios the reports and the lines of the log are
# compared with repeats folded, the git commands as a set, the files not.
loop_view() {  # $1 scenario, $2 file
  case $1 in
    *_loop)
      case $2 in
        events.log) grep -v '^desired \|^register ' | awk '/^git /{ if (!seen[$0]++) print; next } { print }' | uniq ;;
        stderr.log) uniq ;;
        *) grep '^== ' ;;
      esac ;;
    *) cat ;;
  esac
}

make_fixtures
status=0
for sc in "${SCENARIOS[@]}"; do
  for side in old new; do run_side "$side" "$sc"; done
  for f in events.log stderr.log stdout.log files.log metrics.log; do
    for side in old new; do normalise < "$ROOT/$side/$sc/$f" | loop_view "$sc" "$f" > "$ROOT/$side/$sc/$f.norm"; done
    if ! diff -u --label "old/$sc/$f" --label "new/$sc/$f" "$ROOT/old/$sc/$f.norm" "$ROOT/new/$sc/$f.norm" \
        > "$ROOT/$sc.$f.diff"; then
      status=1; echo "### $sc: $f differs ($ROOT/$sc.$f.diff)"; head -40 "$ROOT/$sc.$f.diff"
    else
      rm -f "$ROOT/$sc.$f.diff"
    fi
  done
  echo "--- $sc done"
done
echo "files: $ROOT"
exit $status
