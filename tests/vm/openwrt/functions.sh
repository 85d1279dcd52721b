# SPDX-License-Identifier: GPL-2.0
#
# A stand-in for the part of OpenWrt's /lib/functions.sh that init scripts
# use to read UCI: config_load, config_get, config_get_bool. The file
# /etc/config/NAME is read as UCI writes it (config, option and list
# lines, values in quotes or bare).

config() {
	_cfg_n=$((${_cfg_n:-0} + 1))
	CONFIG_SECTION=${2:-cfg$_cfg_n}
	eval "CONFIG_${CONFIG_SECTION}_TYPE=\$1"
}
option() {
	eval "CONFIG_${CONFIG_SECTION}_$1=\$2"
}
list() {
	eval "_l=\${CONFIG_${CONFIG_SECTION}_$1:-}"
	eval "CONFIG_${CONFIG_SECTION}_$1=\"\${_l:+\$_l }\$2\""
}

config_load() {
	[ -r "/etc/config/$1" ] || return 1
	. "/etc/config/$1"
}

# config_get VAR SECTION OPTION [DEFAULT]
config_get() {
	eval "_v=\${CONFIG_$2_$3-}"
	eval "$1=\${_v:-\$4}"
}

# config_get_bool VAR SECTION OPTION [DEFAULT]: 1 or 0
config_get_bool() {
	config_get _b "$2" "$3" "$4"
	case $_b in
	1 | on | true | yes | enabled) _b=1 ;;
	*) _b=0 ;;
	esac
	eval "$1=\$_b"
}
