# A private desktop for the tray application, for scripts that run it by
# themselves (tools/run-main's demonstration, bench/app-resources), and the
# private display under tools/page-screenshots-webkit. Source it
# from bash; it defines functions and variables prefixed ds_, nothing runs.
#
#   ds_mic_modules FILE        sound-server modules of a fake microphone only
#                              (the sink "micfeed" feeds "Fake Microphone"),
#                              for tools/with-pulseaudio --modules FILE; the
#                              application makes the cable itself
#   ds_start [--compositor]    Xvfb (1280 x 800), a session bus, a tray host
#                              (trayer, bottom right) and with --compositor a
#                              compositor over a coloured desktop; exports
#                              DISPLAY and DBUS_SESSION_BUS_ADDRESS
#   ds_start_display SIZE      Xvfb alone, SIZE as 1280x800; exports DISPLAY
#   ds_start_compositor COLOUR a compositor over a desktop of that colour
#   ds_launch PROGRAM          the application with a home of its own, English
#                              texts, QUENDA_LOG_STATUS and the audio layer's
#                              PulseAudio backend (the private server is a
#                              PulseAudio one); its output, each
#                              line stamped with the seconds since its start,
#                              goes to $ds_log; its pid is $ds_app
#   ds_wait_icon / ds_wait_popover
#                              set ds_icon_{x,y,w,h} / ds_popover and
#                              ds_win_{x,y} (the popover window's corner)
#   ds_popover_shown, ds_running (the last status says running), ds_statuses
#   ds_click_power             the page's power button, where the page draws it
#   ds_tray_menu KEY...        opens the tray menu with a right click on the
#                              icon, then presses the keys
#   ds_cable_modules           how many of the cable's modules the server has
#   ds_cleanup                 stops everything ds_ started (call it from the
#                              script's EXIT trap); also removes $ds_tmp
#   ds_fail MESSAGE            the message and the application's last lines on
#                              stderr, then exit 1
#
# The popover's card sits 40, 24 inside its window; the power button is 60, 95
# from the card's corner.

ds_tmp=$(mktemp -d /tmp/quenda-desktop.XXXXXX)
ds_pids=()
ds_log=$ds_tmp/quenda.log
ds_patience=90

ds_cleanup() {
  local pid i
  for ((i = ${#ds_pids[@]} - 1; i >= 0; i--)); do kill "${ds_pids[i]}" 2>/dev/null || true; done
  for pid in "${ds_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$ds_tmp"
}

ds_fail() {
  echo "${0##*/}: $*" >&2
  if [ -s "$ds_log" ]; then
    echo "--- the application's last lines:" >&2
    tail -n 20 "$ds_log" >&2
  fi
  exit 1
}

# Polls `$@` every 0.1 s for up to $ds_patience seconds.
ds_wait_for() {
  local end=$((SECONDS + ds_patience))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

ds_mic_modules() {
  cat >"$1" <<'EOF'
load-module module-null-sink sink_name=micfeed format=s16le rate=48000 channels=1 sink_properties='device.description="Mic Feed"'
load-module module-remap-source master=micfeed.monitor source_name=fakemic source_properties='device.description="Fake Microphone"'
set-default-source fakemic
EOF
}

ds_start_display() {
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${1}x24" 3>"$ds_tmp/display" \
    >"$ds_tmp/xvfb.log" 2>&1 &
  ds_pids+=($!)
  ds_wait_for grep -qx '[0-9][0-9]*' "$ds_tmp/display" || ds_fail "Xvfb did not start"
  export DISPLAY=:$(cat "$ds_tmp/display")
}

ds_start_compositor() {
  # The compositor paints the desktop from the root's background pixmap,
  # named in a root property (a plain background colour it ignores, painting
  # its own grey); hsetroot leaves such a pixmap behind.
  hsetroot -solid "$1" >"$ds_tmp/hsetroot.log" 2>&1 || ds_fail "hsetroot failed"
  xcompmgr >"$ds_tmp/xcompmgr.log" 2>&1 &
  ds_pids+=($!)
  # It names its selection window when it has taken over the screen.
  ds_wait_for xdotool search --name '^xcompmgr$' >/dev/null 2>&1 || ds_fail "xcompmgr did not start"
}

ds_start() {
  ds_start_display 1280x800
  unset WAYLAND_DISPLAY GDK_SCALE GDK_BACKEND
  # The services it starts on demand (the accessibility bus) keep their
  # files in this home too.
  mkdir -p "$ds_tmp/home"
  HOME="$ds_tmp/home" dbus-daemon --session --nofork --nopidfile --nosyslog \
    --address="unix:path=$ds_tmp/bus" >"$ds_tmp/dbus.log" 2>&1 &
  ds_pids+=($!)
  ds_wait_for test -S "$ds_tmp/bus" || ds_fail "the session bus did not start"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$ds_tmp/bus"
  if [ "${1:-}" = --compositor ]; then ds_start_compositor '#7a8ca0'; fi
  trayer --edge bottom --align right --widthtype request --height 32 \
    --SetDockType false --SetPartialStrut false >"$ds_tmp/trayer.log" 2>&1 &
  ds_pids+=($!)
  ds_wait_for ds_has_window '"panel": \("panel" "trayer"\)' || ds_fail "the tray host did not start"
}

# Geometry "W H X Y" (size, root position) of the first window whose line in
# xwininfo's tree matches the pattern.
ds_geometry_of() {
  xwininfo -root -tree 2>/dev/null | awk -v pattern="$1" '$0 ~ pattern {
    for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) { split($i, s, /[x+]/); size = s[1] " " s[2] }
    split($NF, at, "+"); print size, at[2], at[3]; exit }'
}
ds_has_window() { [ -n "$(ds_geometry_of "$1")" ]; }
ds_window_id_of() { xwininfo -root -tree 2>/dev/null | awk -v pattern="$1" '$0 ~ pattern { print $1; exit }'; }
ds_shown() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }

ds_since() { awk -v now="$EPOCHREALTIME" -v start="$1" 'BEGIN { printf "%.2f", now - start }'; }

ds_launch() {
  mkdir -p "$ds_tmp/home" "$ds_tmp/runtime"
  chmod 700 "$ds_tmp/runtime"
  local start=$EPOCHREALTIME
  HOME="$ds_tmp/home" XDG_DATA_HOME="$ds_tmp/home/data" XDG_CONFIG_HOME="$ds_tmp/home/config" \
  XDG_CACHE_HOME="$ds_tmp/home/cache" XDG_RUNTIME_DIR="$ds_tmp/runtime" NO_AT_BRIDGE=1 \
  LANGUAGE=en QUENDA_LOG_STATUS=1 QUENDA_AUDIO_BACKEND=pulseaudio "$1" > >(
    while IFS= read -r line; do printf '%6s s  %s\n' "$(ds_since "$start")" "$line"; done >"$ds_log"
  ) 2>&1 &
  ds_app=$!
  ds_pids+=($ds_app)
}

ds_icon_pattern='\("quenda-main" "quenda-main"\)'
# By its size too: GDK's hidden leader window bears the program's name as well.
ds_popover_pattern='"Quenda": \("quenda" "Quenda"\) +440x236'

ds_icon_embedded() {
  local g
  g=$(ds_geometry_of "$ds_icon_pattern")
  [ -n "$g" ] && [ "${g%% *}" -gt 1 ]
}

ds_wait_icon() {
  ds_wait_for ds_icon_embedded || ds_fail "no tray icon"
  read -r ds_icon_w ds_icon_h ds_icon_x ds_icon_y <<<"$(ds_geometry_of "$ds_icon_pattern")"
}

ds_wait_popover() {
  ds_wait_for ds_has_window "$ds_popover_pattern" || ds_fail "no popover window"
  ds_popover=$(ds_window_id_of "$ds_popover_pattern")
  ds_wait_for ds_shown "$ds_popover" || ds_fail "the popover did not open"
  read -r _ _ ds_win_x ds_win_y <<<"$(ds_geometry_of "$ds_popover_pattern")"
}

ds_popover_shown() { ds_shown "$ds_popover"; }

ds_statuses() { grep ' status {' "$ds_log" || true; }
ds_running() { ds_statuses | tail -n 1 | grep -q '"running":true'; }

ds_click_power() {
  xdotool mousemove $((ds_win_x + 40 + 60)) $((ds_win_y + 24 + 95)) click 1
}

ds_click_icon() {
  xdotool mousemove $((ds_icon_x + ds_icon_w / 2)) $((ds_icon_y + ds_icon_h / 2)) click "${1:-1}"
}

ds_menu_shown() {
  local w
  for w in $(xdotool search --onlyvisible --classname '^quenda$' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q POPUP_MENU && return 0
  done
  return 1
}

# While the popover is shown its see-through lower margin lies over the icon,
# and a right click there only closes the popover: the click is made again.
ds_tray_menu() {
  local tries
  for tries in 1 2 3 4 5; do
    ds_click_icon 3
    ds_patience=5 ds_wait_for ds_menu_shown && break
  done
  ds_menu_shown || ds_fail "the tray menu did not open"
  xdotool key --delay 100 "$@"
}

ds_cable_modules() { pactl list modules short | grep -c 'quenda_cable' || true; }
