# Helpers for the scenarios the test guest runs, sourced by each scenario
# script. OUT is the scenario's folder in the share (what the host reads
# back), WORK its working folder in the guest's memory.
set -u
set -f   # arguments such as 6bb6b672[8] are words, not patterns
bin=/opt/qx/bin
tool=$bin/usb_official_t
device_pid=   # the device's server: usbip_device, or gadget_device for a gadget
capture_pid=

say() { echo "scenario: $*"; }

# Waits up to $2 tenths of a second until file $1 contains $3; gives up
# early when process $4 (if given) has ended.
wait_for_text() {
    n=0
    while ! grep -qF -- "$3" "$1" 2>/dev/null; do
        n=$((n + 1))
        [ "$n" -gt "$2" ] && return 1
        [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null && return 1
        usleep 100000
    done
    return 0
}

# Where the served device lands: vhci-hcd has two root hubs, a USB 2 one
# (full and high speed) and a USB 3 one (SuperSpeed), each a bus of its own;
# usbip_device attaches the device to a port of the hub of its speed.
# vhci_pick DEVICE_OPTIONS... sets vhci_speed from their --speed (high
# without one) and vhci_bus to the bus of the hub that takes that speed,
# the one to capture (written to $OUT/bus). Without vhci_pick: bus 1.
vhci=/sys/devices/platform/vhci_hcd.0
vhci_speed=high
vhci_bus=1
vhci_pick() {
    vhci_speed=high
    while [ $# -gt 0 ]; do
        case $1 in
        --speed) vhci_speed=${2:-}; shift ;;
        --speed=*) vhci_speed=${1#--speed=} ;;
        esac
        shift
    done
    case $vhci_speed in
    full | high) hub_speed=480 ;;
    super) hub_speed=5000 ;;
    *) say "no speed $vhci_speed (full, high or super)"; return 1 ;;
    esac
    vhci_bus=
    set +f
    for b in "$vhci"/usb[0-9]*; do
        [ "$(cat "$b/speed" 2>/dev/null)" = "$hub_speed" ] && vhci_bus=${b##*/usb}
    done
    set -f
    [ -n "$vhci_bus" ] || { say "vhci-hcd has no root hub of $hub_speed Mbit/s"; return 1; }
    echo "$vhci_bus" >"$OUT/bus"
    say "$vhci_speed speed: vhci's root hub of $hub_speed Mbit/s, bus $vhci_bus"
}

# tcpdump on bus $1 (default: the bus vhci_pick chose), full snap length,
# each packet written as it comes; returns once it captures.
capture_start() {
    tcpdump -i "usbmon${1:-$vhci_bus}" -s 0 -U -Z root -w "$OUT/capture.pcap" >"$OUT/tcpdump.log" 2>&1 &
    capture_pid=$!
    wait_for_text "$OUT/tcpdump.log" 100 "listening on" "$capture_pid" || { say "tcpdump did not start"; cat "$OUT/tcpdump.log"; return 1; }
}

# tcpdump writes each packet as it comes (-U) and prints its counts once
# its capture has ended; it has been seen, rarely, to stay in its exit
# after that for minutes (the usbmon ring's release under a loaded
# emulated processor). The capture is complete then, so it gets 10 s to
# end before it is killed.
capture_stop() {
    [ -n "$capture_pid" ] || return 0
    usleep 200000
    kill -INT "$capture_pid" 2>/dev/null
    n=0
    while kill -0 "$capture_pid" 2>/dev/null && [ "$n" -lt 100 ]; do
        n=$((n + 1))
        usleep 100000
    done
    if kill -0 "$capture_pid" 2>/dev/null; then
        say "tcpdump still there 10 s after its stop; killed"
        kill -KILL "$capture_pid" 2>/dev/null
    fi
    wait "$capture_pid" 2>/dev/null
    capture_pid=
}

# The device server with the given device options; returns once the kernel
# has made the device's node (on vhci_bus), its view of the device in
# $OUT/sysfs (device_facts).
device_start() {
    if ! command -v usbip_device >/dev/null; then
        say "the guest has no device server (build emulator/usbip_device, then scripts/guest-image)"
        return 1
    fi
    usbip_device "$@" --log "$OUT/device.log" >"$OUT/device.out" 2>"$OUT/device.err" &
    device_pid=$!
    if ! wait_for_text "$OUT/device.out" 150 "usbip_device: attached" "$device_pid"; then
        say "the device server did not attach"
        cat "$OUT/device.out" "$OUT/device.err"
        return 1
    fi
    n=0
    while [ -z "$(device_node)" ]; do
        n=$((n + 1))
        [ "$n" -gt 100 ] && { say "no device node"; return 1; }
        usleep 100000
    done
    # The kernel has chosen a configuration before it made the node; give
    # enumeration a moment to settle.
    usleep 200000
    say "device node $(device_node)"
    device_facts
}

# The node of the device on vhci_bus (its root hub is device 001).
device_node() {
    hub_node=$(printf '/dev/bus/usb/%03d/001' "$vhci_bus")
    set +f
    for n in "${hub_node%/001}"/*; do
        [ "$n" = "$hub_node" ] && continue
        [ -e "$n" ] && { echo "$n"; break; }
    done
    set -f
}

# What the kernel made of the device on vhci_bus, as its sysfs shows it:
# "speed MBIT", "version BCDUSB" (as "2.00") and "ep_XX wMaxPacketSize" for endpoint 0
# and each endpoint of interface 0, one a line, in $OUT/sysfs.
device_facts() {
    set +f
    for d in /sys/bus/usb/devices/[0-9]*; do
        case ${d##*/} in *:*) continue ;; esac
        [ "$(cat "$d/busnum" 2>/dev/null)" = "$vhci_bus" ] || continue
        [ "$(cat "$d/idVendor" 2>/dev/null)" = 833c ] || continue
        {
            echo "speed $(cat "$d/speed")"
            echo "version $(tr -d ' ' <"$d/version")"
            echo "ep_00 $(cat "$d/ep_00/wMaxPacketSize")"
            for e in "$d/${d##*/}":*.0/ep_*; do
                [ -e "$e/wMaxPacketSize" ] && echo "${e##*/} $(cat "$e/wMaxPacketSize")"
            done
        } >"$OUT/sysfs"
    done
    set -f
    [ -s "$OUT/sysfs" ] || say "no device of vendor 833c on bus $vhci_bus in sysfs"
}

device_stop() {
    [ -n "$device_pid" ] || return 0
    kill -TERM "$device_pid" 2>/dev/null
    wait "$device_pid" 2>/dev/null
    echo "$?" >"$OUT/device.status"
    device_pid=
}

# Runs the tool through guest_launch with its options ($@, up to "--"),
# in folder $1 (made, with its capture folder qx, mode 0700); results in
# $OUT/$1.
run_tool() {
    where=$1
    shift
    mkdir -p "$WORK/$where/qx" "$OUT/$where"
    chmod 700 "$WORK/$where/qx"
    (cd "$WORK/$where" && guest_launch --out "$OUT/$where" "$@" -- "$tool")
}

# Copies the frame files of the run in folder $1 to the share, with their
# times; their modes, as the tool made them, go to $OUT/$1/modes (the
# copies are 0600, made under the guest's umask 077, as biometric data).
bring_back() {
    mkdir -p "$OUT/$1/qx"
    set +f
    for f in "$WORK/$1/qx"/* "$WORK/$1/qx"/.[!.]*; do
        [ -e "$f" ] || continue
        cp "$f" "$OUT/$1/qx/"
        chmod 600 "$OUT/$1/qx/${f##*/}"
        touch -r "$f" "$OUT/$1/qx/${f##*/}"
        stat -c '%a %n' "$f" | sed "s|$WORK/$1/qx/||" >>"$OUT/$1/modes"
    done
    set -f
    : >>"$OUT/$1/modes"
}

# The kernel's gadget side: dummy_hcd at speed $1 (high or full), its own
# host controller and bus joined to its device controller dummy_udc, and
# gadgetfs mounted on /dev/gadget; sets gadget_bus to that bus's number.
gadget_bus=
gadget_up() {
    case $1 in
    high) hs=1 ;;
    full) hs=0 ;;
    *) say "no speed $1 (high or full)"; return 1 ;;
    esac
    # (a controller core built into the kernel has no module file)
    if [ -e /lib/modules/udc-core.ko ] && ! grep -q '^udc_core ' /proc/modules; then
        insmod /lib/modules/udc-core.ko || { say "udc-core did not load"; return 1; }
    fi
    insmod /lib/modules/dummy_hcd.ko is_high_speed=$hs || { say "dummy_hcd did not load"; return 1; }
    insmod /lib/modules/gadgetfs.ko || { say "gadgetfs did not load"; return 1; }
    mkdir -p /dev/gadget
    mount -t gadgetfs gadgetfs /dev/gadget || { say "gadgetfs did not mount"; return 1; }
    set +f
    for b in /sys/devices/platform/dummy_hcd.0/usb[0-9]*; do [ -e "$b" ] && gadget_bus=${b##*/usb}; done
    set -f
    [ -n "$gadget_bus" ] || { say "dummy_hcd made no bus"; return 1; }
    say "dummy_hcd at $1 speed, bus $gadget_bus"
}

# The device as a gadget (gadget_device with the device options given);
# returns once the host has configured it and made its node.
gadget_node=
gadget_start() {
    gadget_device "$@" --log "$OUT/device.log" >"$OUT/device.out" 2>"$OUT/device.err" &
    device_pid=$!
    if ! wait_for_text "$OUT/device.out" 150 "gadget_device: attached" "$device_pid"; then
        say "the gadget was not attached"
        cat "$OUT/device.out" "$OUT/device.err"
        return 1
    fi
    gadget_node=$(sed -n 's/^gadget_device: attached \([^ ]*\).*/\1/p' "$OUT/device.out")
    usleep 200000
    say "device node $gadget_node"
}

# Takes the gadget side down again, so that the next scenario starts anew.
gadget_down() {
    grep -q ' /dev/gadget ' /proc/mounts && umount /dev/gadget
    grep -q '^gadgetfs ' /proc/modules && rmmod gadgetfs
    grep -q '^dummy_hcd ' /proc/modules && rmmod dummy_hcd
    gadget_bus=
    return 0
}

# Ends whatever still runs, whatever happened.
finish() {
    device_stop
    capture_stop
    [ -z "$gadget_bus" ] || gadget_down
}
trap finish EXIT
