/*
 * Turns the server's sources into input devices and opens record streams on them. The host and its
 * devices share one link and ask it for a connection in each query, so neither holds one between
 * calls. A device keeps the snapshot it was made from but relies only on its name and description:
 * both its configuration and its streams begin with a fresh lookup by that name, and fail if the
 * source has gone.
 */
#include "platform/audio/linux/pulse_audio.h"

#include <utility>

#include <fmt/format.h>

#include "platform/audio/linux/detail/connection.h"
#include "platform/audio/linux/detail/link.h"
#include "platform/audio/linux/detail/record_stream.h"
#include "platform/audio/linux/detail/sources.h"

namespace hesk::platform::pulse {
namespace {

using detail::Connection;
using detail::Link;
using detail::SourceSnapshot;

// A source is a microphone unless it only mirrors an output or has nothing plugged in.
bool usable_input(const SourceSnapshot& source) { return !source.monitor && !source.unplugged; }

// Channels and rate pass through unchanged: a stereo S16LE source at 44100 Hz gives 2, 44100 and
// I16, while an S24LE one gives F32.
InputConfig config_of(const SourceSnapshot& source) {
  InputConfig config;
  config.channels = source.spec.channels;
  config.sample_rate = source.spec.rate;
  // The server converts for us: 16-bit sources stay 16-bit, everything else comes as float so
  // nothing of a 24- or 32-bit source is lost.
  const bool sixteen_bit = source.spec.format == PA_SAMPLE_S16LE || source.spec.format == PA_SAMPLE_S16BE;
  config.format = sixteen_bit ? SampleFormat::I16 : SampleFormat::F32;
  return config;
}

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<Link> link, SourceSnapshot source)
      : link_(std::move(link)), source_(std::move(source)) {}

  support::Result<std::string> name() const override { return source_.description; }

  support::Result<InputConfig> default_input_config() const override {
    TRY_ASSIGN(std::shared_ptr<Connection> connection, link_->connection());
    // Asks again instead of reading source_, whose format may be out of date by now.
    TRY_ASSIGN(std::optional<SourceSnapshot> now, detail::find_source(*connection, source_.name));
    if (!now) return std::unexpected(gone_text());
    return config_of(*now);
  }

  support::Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, InputDataCallback on_data,
                                                                   StreamErrorCallback on_error) override {
    TRY_ASSIGN(std::shared_ptr<Connection> connection, link_->connection());
    // Checks only that the source still exists, so that a vanished one is reported by its
    // description. Its format is not compared with config, since the server converts.
    TRY_ASSIGN(std::optional<SourceSnapshot> now, detail::find_source(*connection, source_.name));
    if (!now) return std::unexpected(gone_text());
    return detail::RecordStream::open(std::move(connection), source_.name, source_.description, config,
                                      std::move(on_data), std::move(on_error));
  }

 private:
  std::string gone_text() const {
    return fmt::format("the audio device '{}' is no longer available", source_.description);
  }

  // Shared ownership lets a device outlive the host that made it.
  std::shared_ptr<Link> link_;
  SourceSnapshot source_;
};

class PulseAudioHost final : public AudioHost {
 public:
  explicit PulseAudioHost(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  support::Result<std::shared_ptr<InputDevice>> default_input_device() override {
    TRY_ASSIGN(std::shared_ptr<Connection> connection, link_->connection());
    TRY_ASSIGN(std::optional<std::string> name, detail::default_source_name(*connection));
    // A null device in a successful result means there is no default microphone; errors are left
    // for queries that failed.
    if (!name) return std::shared_ptr<InputDevice>{};
    TRY_ASSIGN(std::optional<SourceSnapshot> source, detail::find_source(*connection, *name));
    // No other source is tried in place of an unusable default.
    if (!source || !usable_input(*source)) return std::shared_ptr<InputDevice>{};
    return std::shared_ptr<InputDevice>(std::make_shared<PulseInputDevice>(link_, std::move(*source)));
  }

  support::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    TRY_ASSIGN(std::shared_ptr<Connection> connection, link_->connection());
    TRY_ASSIGN(std::vector<SourceSnapshot> sources, detail::list_sources(*connection));
    std::vector<std::shared_ptr<InputDevice>> devices;
    for (SourceSnapshot& source : sources) {
      if (usable_input(source)) devices.push_back(std::make_shared<PulseInputDevice>(link_, std::move(source)));
    }
    return devices;
  }

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace

support::Result<std::shared_ptr<AudioHost>> make_pulse_audio_host(const support::Env& env, PulseOptions options) {
  auto link = std::make_shared<Link>(Link::settings_for(env, std::move(options)));
  // The connection itself is not kept here; the call is made for its error, before any host
  // exists.
  TRY(link->connection());
  return std::shared_ptr<AudioHost>(std::make_shared<PulseAudioHost>(std::move(link)));
}

}  // namespace hesk::platform::pulse
