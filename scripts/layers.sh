#!/bin/sh
# Lists the worker's rooms (source folders) with their line counts and the
# include edges between them, and fails when a file includes one of a room
# it may not depend on, or when includes go round in a cycle (a header and
# its source count as one unit). Perl, because perl-base is on every Debian
# machine and a graph's cycle wants more than awk keeps readable.
#   scripts/layers.sh [source root]
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
exec perl -e '
use strict;
use warnings;
# Each room and the rooms below it that it may include.
my %allowed = (
  "base"          => [],
  "proc"          => ["base"],
  "git"           => ["base", "proc"],
  "checkout"      => ["base", "proc", "git"],
  "control"       => ["base"],
  "sync"          => ["base", "proc", "git", "checkout", "control"],
  "cmd/kavro-git" => ["base", "proc", "git", "checkout", "control", "sync"],
  "tools"         => ["base"],
);
my @order = ("base", "proc", "git", "checkout", "control", "sync", "cmd/kavro-git", "tools");
sub roomOf {
  my ($path) = @_;
  for my $r (sort { length($b) <=> length($a) } keys %allowed) {
    return $r if index($path, "$r/") == 0;
  }
  return undef;
}
my (%lines, %edges, %deps, @bad);
for my $room (@order) {
  my @files = sort split /\n/, `find $room -type f \\( -name "*.h" -o -name "*.cc" \\) 2>/dev/null`;
  for my $file (@files) {
    open(my $fh, "<", $file) or die "$file: $!\n";
    (my $unit = $file) =~ s/\.(h|cc)$//;
    $deps{$unit} //= {};
    while (my $line = <$fh>) {
      $lines{$room}++;
      next unless $line =~ /^\s*#\s*include\s+"([^"]+)"/;
      my $target = $1;
      my $to = roomOf($target);
      next unless defined $to;
      (my $tunit = $target) =~ s/\.h$//;
      $deps{$unit}{$tunit} = 1 if $tunit ne $unit;
      next if $to eq $room;
      $edges{"$room -> $to"}++;
      push @bad, "$file includes $target: $room may not depend on $to"
        unless grep { $_ eq $to } @{$allowed{$room}};
    }
    close $fh;
  }
}
print "rooms (lines):\n";
printf "  %-14s %6d\n", $_, $lines{$_} // 0 for @order;
print "include edges between rooms (includes):\n";
printf "  %-28s %4d\n", $_, $edges{$_} for sort keys %edges;
# Cycles among units, by a depth-first walk.
my (%state, @stack, @cycles);
sub walk {
  my ($u) = @_;
  $state{$u} = 1;
  push @stack, $u;
  for my $v (sort keys %{$deps{$u} // {}}) {
    next unless exists $deps{$v};
    if (($state{$v} // 0) == 1) {
      my @loop;
      for (my $i = $#stack; $i >= 0; $i--) { unshift @loop, $stack[$i]; last if $stack[$i] eq $v; }
      push @cycles, join(" -> ", @loop, $v);
    } elsif (!$state{$v}) {
      walk($v);
    }
  }
  pop @stack;
  $state{$u} = 2;
}
walk($_) for sort keys %deps;
print "upward edge: $_\n" for @bad;
print "include cycle: $_\n" for @cycles;
exit(@bad || @cycles ? 1 : 0);
'
