# SPDX-License-Identifier: GPL-2.0
#
# A stand-in for OpenWrt's /lib/functions/procd.sh and procd itself, for
# the guest's test of an init script: the instances a start_service
# declares are run in the background, as procd would run them, and their
# parameters kept in $PROCD_STATE/SERVICE/INSTANCE/ for the test to read:
#   params   one parameter a line: "command ARG ARG...", "respawn", ...
#   pid      the running command's process
#   log      its standard output and error
# and $PROCD_STATE/SERVICE/triggers the reload triggers. Each argument of
# the command is kept on a line of its own in command.

PROCD_STATE=${PROCD_STATE:-/var/run/procd-stand-in}

procd_begin() {
	_procd_service=$1
	_procd_declared=
	_procd_instances=0
	_procd_dir=$PROCD_STATE/$1
	mkdir -p "$_procd_dir"
	: >"$_procd_dir/triggers"
}

procd_open_instance() {
	_procd_instances=$((${_procd_instances:-0} + 1))
	_procd_instance=${1:-instance$_procd_instances}
	_procd_new=$_procd_dir/.new.$_procd_instance
	rm -rf "$_procd_new"
	mkdir -p "$_procd_new"
	: >"$_procd_new/params"
}

procd_set_param() {
	_p=$1
	shift
	echo "$_p $*" >>"$_procd_new/params"
	if [ "$_p" = command ]; then
		: >"$_procd_new/command"
		for _a in "$@"; do
			printf '%s\n' "$_a" >>"$_procd_new/command"
		done
	fi
}

procd_append_param() {
	procd_set_param "$@"
}

procd_close_instance() {
	_procd_declared="$_procd_declared $_procd_instance"
}

procd_add_reload_trigger() {
	for _c in "$@"; do
		echo "config.change $_c" >>"$_procd_dir/triggers"
	done
}

# Its process has not ended (a zombie has).
_procd_running() {
	[ -r "$1/pid" ] || return 1
	_st=$(cut -d ' ' -f 3 "/proc/$(cat "$1/pid")/stat" 2>/dev/null)
	[ -n "$_st" ] && [ "$_st" != Z ]
}

_procd_stop() {
	_procd_running "$1" && kill "$(cat "$1/pid")" 2>/dev/null
	rm -rf "$1"
}

# The command of instance directory $1, its arguments read back line by line.
_procd_exec() {
	_dir=$1
	set --
	while IFS= read -r _a; do
		set -- "$@" "$_a"
	done <"$_dir/command"
	exec "$@" >>"$_dir/log" 2>&1 </dev/null
}

procd_commit() {
	# Instances no longer declared go.
	for _d in "$_procd_dir"/*/; do
		[ -d "$_d" ] || continue
		_i=$(basename "$_d")
		case " $_procd_declared " in
		*" $_i "*) ;;
		*) _procd_stop "$_procd_dir/$_i" ;;
		esac
	done
	for _i in $_procd_declared; do
		_old=$_procd_dir/$_i
		_new=$_procd_dir/.new.$_i
		if _procd_running "$_old" && cmp -s "$_old/params" "$_new/params"; then
			rm -rf "$_new"
			continue
		fi
		_procd_stop "$_old"
		mv "$_new" "$_old"
		[ -s "$_old/command" ] || continue
		(_procd_exec "$_old") &
		echo $! >"$_old/pid"
	done
}

procd_kill() {
	for _d in "$PROCD_STATE/$1"/*/; do
		[ -d "$_d" ] && _procd_stop "${_d%/}"
	done
	rm -rf "${PROCD_STATE:?}/$1"
}
