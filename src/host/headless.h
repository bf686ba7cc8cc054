// Headless mode: one receiver without a window, for scripts and tests.
//
//   quorvel --headless [--device NAME] [--port N] [--latency-ms N]
//                      [--pcm] [--usb] [--secure] [--denoise] [--agc] [--browser-phone]
//
// Starts one receiver exactly as the start command does and prints every
// event as one JSON line on standard output, flushed at once:
//   {"event":"receiver-status","payload":"WiFi · Opus · out CABLE Input @ 44100 Hz"}
// (UTF-8 as it is, not \u-escaped). Lines are written by a thread of their
// own (EventLineWriter): a reader that falls behind gets the latest level
// instead of every one, and never slows the receiver. Exit codes: 0 after
// SIGINT or SIGTERM or when standard output closes (the receiver is stopped
// as the stop command does), or after a USB phone closed its connection; 1
// after a "receiver-error"; 2 when the start fails
// (its text on standard error) or the arguments are bad (usage on standard
// error).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receiver/receiver.h"

namespace quorvel {

inline constexpr std::string_view kHeadlessUsage =
    "quorvel --headless [--device NAME] [--port N] [--latency-ms N] [--pcm] [--usb] [--secure] "
    "[--denoise] [--agc] [--browser-phone]";

// The arguments after "--headless", in any order; defaults: the default
// device, port 47801, latency 40 ms. Nothing for an unknown option, a
// missing value or a number its type cannot hold; the narrower ranges of
// start_limits.h are the start command's to check, so a port of 0 fails the
// start with that command's text.
std::optional<ReceiverConfig> parse_headless_arguments(std::span<const std::string_view> args);

// The start_receiver arguments that stand for `config`.
nlohmann::json start_arguments(const ReceiverConfig& config);

// One event as its output line, without the line break.
std::string event_line(std::string_view name, const nlohmann::json& payload);

// Runs one receiver until a signal, the end of the run or the close of
// standard output; the exit code. Call it before the process has started any
// thread of its own: it installs handlers for SIGINT and SIGTERM (for good)
// that wake the calling thread, and blocks both in it and in every thread it
// starts; it ignores SIGPIPE and adopts the user's locale (LC_ALL from the
// environment), as the window does.
// `phone_page` is the browser phone's sender page.
int run_headless(const ReceiverConfig& config, std::span<const EmbeddedFile> phone_page = {});

}  // namespace quorvel
