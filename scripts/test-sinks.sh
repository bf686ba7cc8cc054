# The null sinks of the private audio servers the tests run against, in the
# order the servers list them (the tests rely on order, names and formats):
#   name | description | format | rate | channels
# "CABLE Input" is made the default sink. Sourced by pulse-server.sh and
# pipewire-server.sh.
# shellcheck shell=bash
TEST_SINKS=(
  "speakers_usb|Speakers (USB)|s16le|48000|2"
  "speakers|Speakers|s16le|48000|2"
  "cable_input|CABLE Input|s16le|44100|2"
  "studio_float|Studio Float|float32le|48000|1"
  "pro_32|Pro 32|s32le|48000|2"
)
TEST_DEFAULT_SINK=cable_input

# The module-null-sink arguments of one TEST_SINKS entry, one per line.
test_sink_args() {
  local name description format rate channels
  IFS='|' read -r name description format rate channels <<<"$1"
  printf '%s\n' "sink_name=$name" "sink_properties='device.description=\"$description\"'" \
    "format=$format" "rate=$rate" "channels=$channels"
}
