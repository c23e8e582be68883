#!/usr/bin/env bash
# packaging/kubernetes/podman-secret: files that kube play would fail on or
# change, and bad arguments, are refused with exit 2 before podman is asked
# anything; no value reaches podman's command line; and the Secret it makes,
# played for real by `podman kube play`, holds each file's exact bytes (less
# the last line end) under its own key, whatever quotes, backslashes, tabs,
# line ends, UTF-8 or would-be JSON a value holds.
# Usage: podman_secret_test.sh   (the kube play part needs root, podman and the
# image localhost/kavro-git:latest, which scripts/image.sh builds; exit 77, a
# skip, without them)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
script=$src/packaging/kubernetes/podman-secret
export CONTAINERS_CONF="$src/packaging/container/containers.conf"
work=$(mktemp -d)
name="kavro-secret-test-$$"
played=
cleanup() {
  if [ -n "$played" ]; then
    podman kube down "$work/pod.yaml" >/dev/null 2>&1 || true
    # kube play writes the values into a volume named after the Secret, which kube down leaves.
    podman volume rm "$name" >/dev/null 2>&1 || true
    podman secret rm "$name" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A stand-in podman that records how it was called and what it was given.
mkdir "$work/bin"
cat > "$work/bin/podman" <<END
#!/bin/sh
printf '%s\n' "\$*" >> "$work/podman.args"
[ "\$2" != create ] || cat >> "$work/podman.stdin"
END
chmod +x "$work/bin/podman"
fake() { PATH="$work/bin:$PATH" "$script" "$@"; }

# Refused: the file (as printf writes it), and what the message says.
mk() { printf "$2" > "$work/$1"; }
mk ok 'fine\n'
refusals=(
  'ctl|a\001b\n|holds a control character'
  'nul|a\000b|holds a control character'
  'del|a\177b\n|holds a control character'
  'esc|\033[31m\n|holds a control character'
  'latin1|caf\351\n|is not UTF-8 text'
  'surrogate|a\355\240\200b\n|is not UTF-8 text'
  'cut|a\303|is not UTF-8 text'
  'nel|x\302\205y\n|holds a control character'
  'c1|x\302\200y\n|holds a control character'
  'fffe|a\357\277\276b\n|holds a control character'
  'ffff|a\357\277\277b\n|holds a control character'
  'ls|a \342\200\250 b\n|holds a Unicode line or paragraph separator'
  'ps|a\342\200\251b\n|holds a Unicode line or paragraph separator'
  'empty||is empty'
  'newline|\n|is empty'
)
refused() { # MESSAGE ARG...
  local message=$1 status=0; shift
  rm -f "$work/podman.args"
  fake "$@" > "$work/out" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "exit $status, not 2, for $*: $(cat "$work/out")"
  grep -qF -- "$message" "$work/out" || fail "for $*: \"$(cat "$work/out")\" does not say \"$message\""
  [ ! -e "$work/podman.args" ] || fail "podman was called for $*: $(cat "$work/podman.args")"
}
for case in "${refusals[@]}"; do
  IFS='|' read -r file content message <<< "$case"
  mk "$file" "$content"
  # After a good key too: nothing is made or replaced.
  refused "$work/$file $message" "$name" good="$work/ok" "key=$work/$file"
done
refused "usage" "$name"
refused "bad secret name" Bad_Name "key=$work/ok"
refused "is not KEY=FILE" "$name" "$work/ok"
refused "bad key \"a/b\"" "$name" "a/b=$work/ok"
refused "bad key \"\"" "$name" "=$work/ok"
refused "bad key \"..\"" "$name" "..=$work/ok"
refused "bad key \".\"" "$name" ".=$work/ok"
refused "cannot read $work/missing" "$name" "key=$work/missing"
refused "cannot read $work" "$name" "key=$work"

# Accepted: key, file as printf writes it.
cases=(
  'quotes|say "hi" \\ and \\\\ and \\n and \\u0041\n'
  'tail-backslash|ends in \\\n'
  'inject|x","other":"stolen","y":"\n'
  'inject2|x\\","other":"stolen\n'
  'other|own value\n'
  'spaces|\tlead\ttab\r\n  spaces  \n\n'
  'no-line-end|no line end'
  'crlf|win\r\n'
  'utf8|café ✓ 😀 \357\273\277 \302\240 \302\241 \357\277\275\n'
  'percent|%%s%%d%%%%\n'
  'yaml|: - # & * ! | > {}[] ? @ ` '"'"' ---\n'
  'on|null\n'
  'true|~\n'
  'multi|line one\nline two\n\nline four\n'
)
args=()
for case in "${cases[@]}"; do
  key=${case%%|*}
  printf "${case#*|}" > "$work/v.$key"
  args+=("$key=$work/v.$key")
done

# Only the secret's name and the keys reach podman's command line.
rm -f "$work/podman.args" "$work/podman.stdin"
fake "$name" "${args[@]}" > "$work/out" 2>&1 || fail "refused: $(cat "$work/out")"
grep -qx "secret create $name -" "$work/podman.args" || fail "podman was called: $(cat "$work/podman.args")"
for case in "${cases[@]}"; do
  key=${case%%|*}
  value=$(head -n 1 "$work/v.$key")
  if [ ${#value} -ge 3 ] && grep -qF -- "$value" "$work/podman.args"; then fail "the value of $key is on podman's command line"; fi
done

# shellcheck source=tests/packaging/skip.sh
. "$src/tests/packaging/skip.sh"
skip_prefix="ok: refusals; "
skip_unless_containers "kube play" podman
skip_unless_image

played=1
"$script" "$name" "${args[@]}" > "$work/out" 2>&1 || fail "refused: $(cat "$work/out")"
cat > "$work/pod.yaml" <<END
apiVersion: v1
kind: Pod
metadata:
  name: $name
spec:
  restartPolicy: Never
  containers:
    - name: c
      image: localhost/kavro-git:latest
      command: ["/bin/busybox", "true"]
      volumeMounts:
        - name: secrets
          mountPath: /run/secrets/test
          readOnly: true
  volumes:
    - name: secrets
      secret:
        secretName: $name
        optional: false
END
# No network: podman's default one is a bridge in the host's network that a
# run of the suite in another root would share, each handing out the same
# addresses on it.
podman kube play --network none "$work/pod.yaml" > "$work/play.log" 2>&1 || { cat "$work/play.log"; fail "kube play"; }
mounted=$(podman volume inspect --format '{{.Mountpoint}}' "$name")

# Exactly the keys given, no more.
expected_keys=$(for case in "${cases[@]}"; do echo "${case%%|*}"; done | sort)
[ "$(ls -A "$mounted" | sort)" = "$expected_keys" ] || fail "the volume holds: $(ls -A "$mounted" | tr '\n' ' ')"
for case in "${cases[@]}"; do
  key=${case%%|*}
  # The file's bytes less one last line end.
  if [ "$(tail -c 1 "$work/v.$key" | od -An -tx1 | tr -d ' ')" = 0a ]; then
    head -c -1 "$work/v.$key"
  else
    cat "$work/v.$key"
  fi > "$work/expected"
  cmp -s "$work/expected" "$mounted/$key" ||
    fail "$key: mounted $(od -An -c "$mounted/$key" | head -n 3), not $(od -An -c "$work/expected" | head -n 3)"
done
echo "ok: ${#refusals[@]} refused files, bad arguments, ${#cases[@]} values mounted exactly by kube play"
