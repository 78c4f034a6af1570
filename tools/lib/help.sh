# Sourced by every tool in tools/ before it does anything: with -h or --help
# as its first argument, the tool prints the comment block at its top (what
# it does, its usage) and exits 0.
case "${1:-}" in
  -h | --help)
    sed -n '2,${/^#/!q;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
esac
