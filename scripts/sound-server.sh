#!/usr/bin/env bash
# A private PulseAudio server for the tests: a null sink as the speaker, a sine source and a
# null sink's monitor ("silence") as microphones; ALSA names each of them as a device
# (sine_source, silent_source, null_sink) beside "default", reached by PortAudio through ALSA's pulse plugin.
# A silent stream keeps the speaker running, as a desktop's usually is: an idle null sink renders
# in blocks of up to 2 s, so a new stream there can wait over a second for its first callback,
# which no real device does. Its pid is DIR/keeper_pid.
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
load-module module-sine-source source_name=sine frequency=440 rate=48000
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
  pacat --playback -d nullsink --latency-msec=50 --rate=48000 --channels=2 --format=s16le --raw \
    /dev/zero </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/keeper_pid"
  kept=0
  for _ in $(seq 50); do
    if [ -n "$(pactl list short sink-inputs)" ]; then kept=1; break; fi
    sleep 0.1
  done
  if [ $kept = 0 ]; then
    echo "the speaker's silent stream did not start; see $dir/pulse.log" >&2
    exit 1
  fi
  # The sink takes up the stream's short latency when it starts again.
  pactl suspend-sink nullsink 1 && pactl suspend-sink nullsink 0
  started_ok=1
  exit 0
  ;;
stop)
  if [ -f "$dir/keeper_pid" ]; then
    kill -TERM "$(cat "$dir/keeper_pid")" 2>/dev/null || true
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
