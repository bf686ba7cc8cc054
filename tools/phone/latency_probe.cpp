#include "latency_probe.h"

#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "click_timing.h"
#include "platform/audio/pulse_loop.h"

namespace quorvel::phone {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClientName = "quorvel-phone";
constexpr const char* kStreamName = "quorvel-phone latency probe";
// The monitor of whatever the server's default output is: where a host
// started without --device plays.
constexpr const char* kDefaultSource = "@DEFAULT_MONITOR@";
constexpr auto kWarmUpTimeout = 10s;
// What is still on its way when the last frame leaves: the host's playout
// and the sink's buffer, with room to spare.
constexpr auto kTail = 1500ms;
// A monitor's requested latency counts for its sink: a recorder asking for
// less than the players do would shorten the sink's buffer and so change
// what it measures. 50 ms is more than they ask for; the capture's
// buffering costs no accuracy, as each mark's time comes from the server's
// timing (mark_locked), not from when the read happened.
constexpr pa_usec_t kFragmentUsec = 50'000;

// Releases a stream with its callbacks taken away first, so that none can
// reach its owner afterwards. The main-loop lock must be held.
struct StreamRelease {
  void operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
using StreamHandle = std::unique_ptr<pa_stream, StreamRelease>;

// One mono float record stream on a source, at the source's own rate (no
// resampler in the way to add a delay of its own), kept whole in memory.
class SourceRecorder {
 public:
  static Result<std::unique_ptr<SourceRecorder>> open(const std::string& source);

  ~SourceRecorder() {
    {
      pulse::MainLoopLock lock(connection_->loop());
      stream_.reset();
    }
    // Joins the main-loop thread, which must not hold the lock then.
    connection_.reset();
  }
  SourceRecorder(const SourceRecorder&) = delete;
  SourceRecorder& operator=(const SourceRecorder&) = delete;

  std::uint32_t rate() const { return recording_.rate; }

  // Until the first samples have come, the stream failed, `timeout` passed
  // or `stop` was set.
  Status wait_for_samples(std::chrono::steady_clock::duration timeout, const StopFlag& stop) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        pulse::MainLoopLock lock(connection_->loop());
        if (!failure_.empty()) return make_error(failure_);
        if (!recording_.samples.empty()) return {};
      }
      if (stop.is_set()) return make_error("stopped before the recording started");
      if (Clock::now() >= deadline) {
        return make_error(
            "the source '" + source_ + "' delivered nothing within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
            " s");
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Ends the recording and hands it over.
  Result<TimedRecording> finish() {
    pulse::MainLoopLock lock(connection_->loop());
    stream_.reset();
    if (!failure_.empty()) return make_error(failure_);
    return std::move(recording_);
  }

 private:
  SourceRecorder(std::unique_ptr<pulse::Connection> connection, std::string source)
      : connection_(std::move(connection)), source_(std::move(source)) {}

  Status connect_locked() {
    pulse::Connection& c = *connection_;
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, 48000, 1};
    stream_.reset(pa_stream_new(c.context(), kStreamName, &format, nullptr));
    if (!stream_) return failed_to_record(c.last_error());
    pa_stream_set_state_callback(stream_.get(), &SourceRecorder::on_state, this);
    pa_stream_set_read_callback(stream_.get(), &SourceRecorder::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &format));
    // FIX_RATE takes the source's rate instead of the 48000 above. Timing
    // is interpolated and kept up to date by libpulse, so each read can ask
    // how long ago its first sample was heard.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_FIX_RATE | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_.get(), source_.c_str(), &attr, flags) < 0) {
      return failed_to_record(c.last_error());
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_.get());
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return failed_to_record(c.last_error());
      c.wait_for_wake();
    }
    recording_.rate = pa_stream_get_sample_spec(stream_.get())->rate;
    return {};
  }

  Error failed_to_record(int pa_error) const {
    return make_error("cannot record the source '" + source_ + "': " + pa_strerror(pa_error));
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<SourceRecorder*>(userdata);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->failure_.empty()) {
      self->failure_ = "recording the source '" + self->source_ +
                       "' failed: " + pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
    }
    self->connection_->wake();
  }

  static void on_read(pa_stream*, std::size_t, void* userdata) {
    auto* self = static_cast<SourceRecorder*>(userdata);
    self->read_locked();
    self->connection_->wake();
  }

  // Main-loop thread, lock held: nothing may escape into libpulse.
  void read_locked() noexcept {
    try {
      pa_stream* stream = stream_.get();
      for (;;) {
        const std::size_t readable = pa_stream_readable_size(stream);
        if (readable == 0 || readable == static_cast<std::size_t>(-1)) return;
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        mark_locked();
        const std::size_t count = bytes / sizeof(float);
        std::vector<float>& samples = recording_.samples;
        if (data == nullptr) {
          samples.resize(samples.size() + count, 0.0f);  // a hole in the stream: silence
        } else {
          const auto* first = static_cast<const float*>(data);
          samples.insert(samples.end(), first, first + count);
        }
        pa_stream_drop(stream);
      }
    } catch (const std::exception& e) {
      if (failure_.empty()) failure_ = std::string("keeping the recording failed: ") + e.what();
    }
  }

  // When the first sample of the read at hand was heard. For a record
  // stream, libpulse's latency is the stream time now (the position the
  // source is at this instant; for a monitor the server also takes off what
  // the sink still holds, so it is the position being played) minus the
  // stream time of our read position. It thereby subtracts everything that
  // buffers the capture: the source's own latency, the server's queue,
  // the transport and our local queue, so a mark says when the sample
  // sounded, not when it reached us.
  void mark_locked() {
    pa_usec_t latency = 0;
    int negative = 0;
    // No timing yet (the first reads): no mark; later ones place them.
    if (pa_stream_get_latency(stream_.get(), &latency, &negative) != 0) return;
    const Clock::time_point now = Clock::now();
    const auto lag =
        std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(latency));
    recording_.marks.push_back({recording_.samples.size(), negative ? now + lag : now - lag});
  }

  std::unique_ptr<pulse::Connection> connection_;
  const std::string source_;
  // Written on the main-loop thread with the lock held, read under it.
  TimedRecording recording_;
  std::string failure_;
  StreamHandle stream_;
};

Result<std::unique_ptr<SourceRecorder>> SourceRecorder::open(const std::string& source) {
  auto connection = pulse::Connection::open(kClientName);
  if (!connection)
    return make_error("cannot record the source '" + source + "': " + connection.error());
  std::unique_ptr<SourceRecorder> recorder(new SourceRecorder(std::move(*connection), source));
  Status connected;
  {
    pulse::MainLoopLock lock(recorder->connection_->loop());
    connected = recorder->connect_locked();
  }
  // A failed recorder is torn down only after the lock is released: the
  // teardown joins the main-loop thread.
  if (!connected) return std::move(connected).take_error();
  return recorder;
}

}  // namespace

Result<std::string> measure_latency(const PhoneOptions& options, const StopFlag& stop,
                                    void (*announce)(const std::string& line),
                                    RunSummary& summary) {
  const std::string source = options.record_source.value_or(kDefaultSource);
  auto recorder = SourceRecorder::open(source);
  if (!recorder) return std::move(recorder).take_error();
  if (Status s = (*recorder)->wait_for_samples(kWarmUpTimeout, stop); !s) {
    return std::move(s).take_error();
  }
  if (announce) {
    announce("quorvel-phone: recording " + source + " at " + std::to_string((*recorder)->rate()) +
             " Hz");
  }
  if (Status s = run_phone(options, stop, announce, summary); !s) return std::move(s).take_error();
  std::this_thread::sleep_for(kTail);
  auto recording = (*recorder)->finish();
  if (!recording) return std::move(recording).take_error();

  const ClickPlan plan = plan_clicks(options.frame_ms);
  std::vector<Clock::time_point> sent;
  for (std::uint64_t frame = plan.first_frame; frame < summary.network.frames;
       frame += plan.every_frames) {
    sent.push_back(summary.started + std::chrono::duration_cast<Clock::duration>(
                                         summary.frame_interval * static_cast<double>(frame)));
  }
  std::vector<Clock::time_point> heard;
  for (std::uint64_t onset : find_click_onsets(recording->samples, recording->rate)) {
    if (auto at = heard_at(*recording, onset)) heard.push_back(*at);
  }
  const auto period = std::chrono::duration_cast<Clock::duration>(
      summary.frame_interval * static_cast<double>(plan.every_frames));
  const auto figures = summarise(pair_clicks(sent, heard, period));
  if (!figures) {
    return make_error("none of the " + std::to_string(sent.size()) + " clicks was heard on '" +
                      source + "'; does the host play into the sink it monitors?");
  }
  return figures_text(*figures, sent.size());
}

}  // namespace quorvel::phone
