# Sourced by the other scripts.
#
# zandrel_heartbeat LABEL [quiet]: copies its input to its output line by line (with "quiet" it drops
# the input) and, whenever the input has been silent for 10 s, prints "  ... LABEL: N s" with the time
# since it started, so that a long step never looks stuck.
zandrel_heartbeat() {
  local label=$1 quiet=${2:-} start=$SECONDS line pending= status
  while :; do
    line=
    IFS= read -r -t 10 line && status=0 || status=$?
    if [ "$status" -eq 0 ]; then
      [ -n "$quiet" ] || printf '%s\n' "$pending$line"
      pending=
    elif [ "$status" -gt 128 ]; then  # timed out; read keeps a partial line in `line`
      pending+=$line
      echo "  ... $label: $((SECONDS - start)) s"
    else  # end of input, perhaps after a last line without a newline
      pending+=$line
      [ -n "$quiet" ] || [ -z "$pending" ] || printf '%s\n' "$pending"
      return 0
    fi
  done
}
