#!/usr/bin/env bash
# A private PulseAudio server for the tests: a null sink as the speaker, a 440 Hz tone ("sine")
# and a null sink's monitor ("silence") as microphones; ALSA names each of them as a device
# (sine_source, silent_source, null_sink) beside "default", reached by PortAudio through ALSA's pulse plugin.
# A silent stream keeps the speaker running, as a desktop's usually is: an idle null sink renders
# in blocks of up to 2 s, so a new stream there can wait over a second for its first callback,
# which no real device does. The tone is a sine played into a null sink kept running the same
# way, heard through its monitor: once two streams read the server's own sine source, it hands
# the later one its audio in lumps of about 2 s, a second or two late, which a live microphone
# does not, and a call between two windows fed by it lost most of its voice to the peer's queue
# cap. That source stays, as "lumpy", for the tests of such a microphone. The keepers' pids are
# in DIR/keeper_pid.
#   scripts/sound-server.sh start DIR   starts it under DIR, writes DIR/env (source it) and DIR/pid
#   scripts/sound-server.sh stop DIR    stops it by its PID
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}

case "$cmd" in
start)
  mkdir -p "$dir/home" "$dir/runtime"
  chmod 700 "$dir/runtime"
  dir=$(cd "$dir" && pwd)
  cat > "$dir/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=nullsink rate=48000 channels=2
load-module module-null-sink sink_name=sine_feed rate=48000 channels=1
load-module module-sine sink=sine_feed frequency=440
load-module module-remap-source source_name=sine master=sine_feed.monitor
load-module module-sine-source source_name=lumpy frequency=440 rate=48000
load-module module-null-sink sink_name=silence rate=48000 channels=1
set-default-sink nullsink
set-default-source sine
PA
  cat > "$dir/asound.conf" <<ALSA
pcm.!default { type pulse }
ctl.!default { type pulse }
pcm.sine_source { type pulse device sine }
pcm.silent_source { type pulse device silence.monitor }
pcm.null_sink { type pulse device nullsink }
ALSA
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    pulseaudio -n -F "$dir/pulse.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=file:"$dir/pulse.log" </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/pid"
  # A start that fails past this point takes its server (and keeper) down with it, so nothing
  # is left running that no caller knows to stop.
  started_ok=0
  trap '[ $started_ok = 1 ] || "$0" stop "$dir"' EXIT
  cat > "$dir/env" <<ENV
export PULSE_SERVER=unix:$dir/native
export ALSA_CONFIG_PATH=$dir/asound.conf
ENV
  export PULSE_SERVER="unix:$dir/native"
  up=0
  for _ in $(seq 100); do
    if pactl info >/dev/null 2>&1; then up=1; break; fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.1
  done
  if [ $up = 0 ]; then
    echo "sound server did not start; see $dir/pulse.log" >&2
    exit 1
  fi
  : > "$dir/keeper_pid"
  for sink in nullsink:2 sine_feed:1; do
    pacat --playback -d "${sink%:*}" --latency-msec=50 --rate=48000 --channels="${sink#*:}" --format=s16le \
      --raw /dev/zero </dev/null >/dev/null 2>&1 &
    echo $! >> "$dir/keeper_pid"
  done
  kept=0
  for _ in $(seq 50); do
    if [ "$(pactl list short sink-inputs | grep -c protocol-native)" = 2 ]; then kept=1; break; fi
    sleep 0.1
  done
  if [ $kept = 0 ]; then
    echo "the sinks' silent streams did not start; see $dir/pulse.log" >&2
    exit 1
  fi
  # The sinks take up the streams' short latency when they start again.
  for sink in nullsink sine_feed; do
    pactl suspend-sink $sink 1 && pactl suspend-sink $sink 0
  done
  started_ok=1
  exit 0
  ;;
stop)
  if [ -f "$dir/keeper_pid" ]; then
    # shellcheck disable=SC2046
    kill -TERM $(cat "$dir/keeper_pid") 2>/dev/null || true
    rm -f "$dir/keeper_pid"
  fi
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/pid"
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
