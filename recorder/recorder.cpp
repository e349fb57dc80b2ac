#include "recorder/recorder.h"

#include <utility>

#include "recorder/device_choice.h"

namespace hesk::recorder {

support::Result<RecorderHandle> start_recorder(const RecorderServices& services) {
  support::Channel<Chunk> chunks = support::bounded_channel<Chunk>(kChunkChannelCapacity, services.clock);
  support::Channel<float> levels = support::bounded_channel<float>(kLevelChannelCapacity, services.clock);
  support::Channel<ReadyMessage> ready = support::unbounded_channel<ReadyMessage>(services.clock);
  support::Channel<StopCommand> commands = support::unbounded_channel<StopCommand>(services.clock);

  TRY_ASSIGN(std::shared_ptr<platform::InputDevice> device,
             choose_input_device(*services.host, services.env, *services.console));

  // Held by pointer so the context is gone the moment the thread's body ends, whatever happens
  // to the function object that carried it.
  auto context = std::make_shared<std::optional<CaptureContext>>(
      CaptureContext{std::move(ready.sender), chunks.sender, levels.sender, std::move(commands.receiver),
                     std::move(device), make_sample_buffer(), services.clock, services.console});
  support::ThreadHandle thread = support::spawn_thread("rec-capture", [context] {
    CaptureContext moved = std::move(**context);
    context->reset();
    run_recorder_capture(std::move(moved));
  });

  std::expected<ReadyMessage, support::RecvError> message = ready.receiver.recv();
  if (!message) return std::unexpected(std::string(kRecordingThreadDied));
  if (!*message) return std::unexpected(std::move(message->error()));

  RecorderHandle handle;
  handle.commands = std::move(commands.sender);
  handle.chunk_sender = std::move(chunks.sender);
  handle.level_sender = std::move(levels.sender);
  handle.chunks = std::move(chunks.receiver);
  handle.levels = std::move(levels.receiver);
  handle.sample_rate = **message;
  handle.clock = services.clock;
  handle.capture_thread = std::move(thread);
  return handle;
}

std::optional<support::Receiver<CapturedAudio>> request_recorder_stop(RecorderHandle& handle) {
  if (!handle.commands) return std::nullopt;
  support::Sender<StopCommand> commands = std::move(*handle.commands);
  handle.commands.reset();
  handle.chunk_sender.reset();
  handle.level_sender.reset();

  support::Channel<CapturedAudio> reply =
      support::unbounded_channel<CapturedAudio>(handle.clock ? handle.clock : support::real_clock());
  // A capture thread that is gone refuses the command; the reply sender then goes with it and the
  // caller's receiver reports the channel closed.
  (void)commands.send(std::move(reply.sender));
  return std::move(reply.receiver);
}

}  // namespace hesk::recorder
