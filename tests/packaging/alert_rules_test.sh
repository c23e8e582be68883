#!/usr/bin/env bash
# The alert rules of docs/monitoring.md, as an operator copies them, evaluated by Prometheus'
# own rule tester against the series a worker writes: a worker that the service
# gives nothing to do raises nothing; one that cannot sync for an hour does.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first yaml block of the page that holds the rule group.
awk '/^```yaml$/ {inside=1; block=""; next}
     /^```$/ && inside {inside=0; if (block ~ /name: kavro-git/) {printf "%s", block; exit}; next}
     inside {block = block $0 "\n"}' "$src/docs/monitoring.md" > "$work/rules.yml"
grep -q 'alert: KavroGitNotSynced' "$work/rules.yml"

w='worker_id="w1", instance="host:9100", job="node"'
cat > "$work/tests.yml" <<END
rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  # Idle from the start for three hours: the service names no commit.
  - interval: 5m
    input_series:
      - series: 'kavro_git_last_success_timestamp_seconds{$w}'
        values: '0x36'
      - series: 'kavro_git_idle{$w}'
        values: '1x36'
      - series: 'node_textfile_mtime_seconds{file="/var/lib/prometheus/node-exporter/kavro-git-w1.prom", instance="host:9100", job="node"}'
        values: '0+300x36'
    alert_rule_test:
      - {eval_time: 3h, alertname: KavroGitNotSynced, exp_alerts: []}
      - {eval_time: 3h, alertname: KavroGitSilent, exp_alerts: []}
  # Synced once at the start, then a deployment it cannot reach for two hours.
  - interval: 5m
    input_series:
      - series: 'kavro_git_last_success_timestamp_seconds{$w}'
        values: '0x24'
      - series: 'kavro_git_idle{$w}'
        values: '0x24'
    alert_rule_test:
      - {eval_time: 30m, alertname: KavroGitNotSynced, exp_alerts: []}
      - eval_time: 2h
        alertname: KavroGitNotSynced
        exp_alerts:
          - exp_labels: {worker_id: w1, instance: "host:9100", job: node}
            exp_annotations: {summary: "kavro-git w1 has not synced for an hour"}
  # Idle, then given a commit it never reaches: the alert comes an hour after the last success.
  - interval: 5m
    input_series:
      - series: 'kavro_git_last_success_timestamp_seconds{$w}'
        values: '0x36'
      - series: 'kavro_git_idle{$w}'
        values: '1x12 0x24'
    alert_rule_test:
      - {eval_time: 55m, alertname: KavroGitNotSynced, exp_alerts: []}
      - eval_time: 3h
        alertname: KavroGitNotSynced
        exp_alerts:
          - exp_labels: {worker_id: w1, instance: "host:9100", job: node}
            exp_annotations: {summary: "kavro-git w1 has not synced for an hour"}
END
cd "$work" && promtool test rules tests.yml
