// In-memory backend: the script (endpoints, defaults, failures, hot-plug) and
// the driven streams (threading, formats, play gating, errors, teardown).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quenda/audio/memory_host.hpp"

namespace quenda::audio {
namespace {

// Builds the format an endpoint is scripted with. The tests here leave `range` out, so their
// endpoints state no buffer size range. Channels come before the rate, and both are plain
// integers: 48000 also fits 16 bits, so swapped arguments would still compile.
DefaultFormat fmt(std::uint16_t ch, std::uint32_t rate, SampleFormat f,
                  std::optional<BufferSizeRange> range = std::nullopt) {
  return DefaultFormat{ch, rate, f, range};
}

// Keeps the order of `devices`, so comparing the result with a literal list checks the enumeration
// order as well as the names.
std::vector<std::string> names_of(const std::vector<DevicePtr>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d->name().value());
  return out;
}

// Each kind has one fixed text, except that a backend error appends its own detail after a fixed
// prefix. The texts are compared whole, so any change of wording has to be made here too.
TEST(DeviceErrorTest, DisplayTextsPerKind) {
  const std::vector<std::pair<DeviceError, std::string>> cases = {
      {DeviceError(ErrorKind::stream_type_not_supported),
       "The requested stream type is not supported by the device."},
      {DeviceError(ErrorKind::device_not_available),
       "The requested device is no longer available. For example, it has been unplugged."},
      {DeviceError(ErrorKind::stream_config_not_supported),
       "The requested stream configuration is not supported by the device."},
      {DeviceError(ErrorKind::invalid_argument),
       "The requested device does not support this capability (invalid argument)"},
      {DeviceError(ErrorKind::stream_id_overflow), "Adding a new stream ID would cause an overflow"},
      {DeviceError(ErrorKind::stream_device_lost),
       "the device associated with the stream is no longer available"},
      {DeviceError::backend("Connection refused"),
       "A backend-specific error has occurred: Connection refused"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    // Converting to the general error type must keep the text unchanged, so both routes are held
    // to the same string.
    EXPECT_EQ(error.to_error().message(), text);
  }
}

TEST(MemoryHostTest, EnumeratesInPlugOrderWithHotPlug) {
  auto host = MemoryHost::create();
  host->add({DataFlow::capture, "Mic A", fmt(1, 48000, SampleFormat::f32)});
  const auto cable = host->add({DataFlow::render, "CABLE Input", fmt(2, 48000, SampleFormat::i16)});
  host->add({DataFlow::capture, "Mic B", fmt(2, 44100, SampleFormat::i32)});

  auto all = host->devices();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(names_of(*all), (std::vector<std::string>{"Mic A", "CABLE Input", "Mic B"}));
  EXPECT_EQ(all->at(1)->data_flow().value(), DataFlow::render);

  // Takes out the middle endpoint before adding another: "Mic C" has to land at the end, after
  // "Mic B", and not in the place "CABLE Input" left.
  host->remove(cable);
  host->add({DataFlow::capture, "Mic C", fmt(1, 16000, SampleFormat::i16)});
  EXPECT_EQ(names_of(host->devices().value()), (std::vector<std::string>{"Mic A", "Mic B", "Mic C"}));
}

// Having no default is reported as a null pointer, not as an error, both before one is set and
// after the endpoint that was the default is removed.
TEST(MemoryHostTest, DefaultCaptureFollowsScriptAndUnplug) {
  auto host = MemoryHost::create();
  EXPECT_EQ(host->default_capture_device(), nullptr);
  const auto mic = host->add({DataFlow::capture, "Mic", fmt(1, 48000, SampleFormat::f32)});
  host->set_default_capture(mic);
  auto d = host->default_capture_device();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name().value(), "Mic");
  EXPECT_EQ(MemoryHost::id_of(*d), mic);
  host->remove(mic);
  EXPECT_EQ(host->default_capture_device(), nullptr);
}

// The count follows device objects, not the pointers to them: `kept` shares an object the list
// already holds, so two endpoints give 2 even with three pointers around.
TEST(MemoryHostTest, HandlesAreCountedAndReleased) {
  auto host = MemoryHost::create();
  host->add({DataFlow::capture, "Mic", fmt(1, 48000, SampleFormat::f32)});
  host->add({DataFlow::render, "Out", fmt(2, 48000, SampleFormat::f32)});
  {
    auto all = host->devices();
    EXPECT_EQ(host->live_device_handles(), 2u);
    DevicePtr kept = all->at(0);
    // Emptying the list releases "Out" at once, while "Mic" lives on through `kept`, which leaves
    // 1. The end of the block then drops `kept` and the count reaches 0.
    all.value().clear();
    EXPECT_EQ(host->live_device_handles(), 1u);
  }
  EXPECT_EQ(host->live_device_handles(), 0u);
}

// Goes through the steps one at a time, clearing most failures before the next is set, so that an
// error can only come from the step under test. A failure stays in force until it is cleared with
// nullopt; using it once does not consume it.
TEST(MemoryHostTest, ScriptedFailuresStrikeTheirStepUntilCleared) {
  auto host = MemoryHost::create();
  const auto mic = host->add({DataFlow::capture, "Mic", fmt(1, 48000, SampleFormat::f32)});
  const DeviceError boom = DeviceError::backend("boom");

  host->set_enumeration_failure(boom);
  ASSERT_FALSE(host->devices().ok());
  // The second call in a row fails as well, which shows that the failure is not used up by the
  // first.
  EXPECT_EQ(host->devices().error(), boom);
  host->set_enumeration_failure(std::nullopt);
  // This one handle serves the rest of the test. Failures set after it was obtained still reach
  // it, so the script is consulted at each call and not captured when the handle is made.
  auto device = host->devices().value().at(0);

  host->set_failure(mic, MemoryStep::data_flow, boom);
  EXPECT_EQ(device->data_flow().error(), boom);
  // Asking for the input configuration depends on the direction, so a failure to read the
  // direction comes out of this call too, with the same error.
  EXPECT_EQ(device->default_input_config().error(), boom);
  host->set_failure(mic, MemoryStep::data_flow, std::nullopt);
  EXPECT_TRUE(device->data_flow().ok());

  host->set_failure(mic, MemoryStep::name, boom);
  EXPECT_EQ(device->name().error(), boom);
  host->set_failure(mic, MemoryStep::name, std::nullopt);

  host->set_failure(mic, MemoryStep::default_format, boom);
  EXPECT_EQ(device->default_format().error(), boom);
  host->set_failure(mic, MemoryStep::default_format, std::nullopt);
  EXPECT_EQ(device->default_format().value(), fmt(1, 48000, SampleFormat::f32));

  const StreamConfig config{1, 48000, BufferSize::fixed(480)};
  host->set_failure(mic, MemoryStep::build, DeviceError(ErrorKind::invalid_argument));
  auto failed = device->build_capture_stream(config, CaptureFn<float>([](auto) {}), nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::invalid_argument);
  // A failed build must leave nothing behind that still counts as a live stream.
  EXPECT_EQ(host->live_streams(), 0u);
  host->set_failure(mic, MemoryStep::build, std::nullopt);

  host->set_failure(mic, MemoryStep::play, DeviceError(ErrorKind::stream_device_lost));
  auto stream = device->build_capture_stream(config, CaptureFn<float>([](auto) {}), nullptr);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)->play().error().kind(), ErrorKind::stream_device_lost);
  // A failure in play is returned to the caller and leaves the stream in the built state, as if
  // play had not been called; it does not move to failed.
  EXPECT_EQ(host->last_stream(mic)->state(), MemoryStreamState::built);
}

// A render endpoint refuses both the input configuration and a capture stream with the same error
// kind, although the channels and rate asked for match its own format.
TEST(MemoryHostTest, DirectionIsChecked) {
  auto host = MemoryHost::create();
  host->add({DataFlow::render, "Out", fmt(2, 48000, SampleFormat::f32)});
  auto out = host->devices().value().at(0);
  EXPECT_EQ(out->default_input_config().error().kind(), ErrorKind::stream_type_not_supported);
  EXPECT_TRUE(out->default_output_config().ok());
  auto s = out->build_capture_stream({2, 48000, {}}, CaptureFn<float>([](auto) {}), nullptr);
  EXPECT_EQ(s.error().kind(), ErrorKind::stream_type_not_supported);
}

// A handle outlives its endpoint: the name can still be read after the unplug, while whatever
// needs the device itself reports device_not_available.
TEST(MemoryHostTest, UnpluggedHandleFailsFormatAndBuild) {
  auto host = MemoryHost::create();
  const auto mic = host->add({DataFlow::capture, "Mic", fmt(1, 48000, SampleFormat::f32)});
  auto device = host->devices().value().at(0);
  host->remove(mic);
  EXPECT_EQ(device->name().value(), "Mic");
  EXPECT_EQ(device->default_format().error().kind(), ErrorKind::device_not_available);
  auto s = device->build_capture_stream({1, 48000, {}}, CaptureFn<float>([](auto) {}), nullptr);
  EXPECT_EQ(s.error().kind(), ErrorKind::device_not_available);
}

TEST(MemoryStreamTest, CaptureRunsOnDeviceThreadOnlyWhilePlaying) {
  auto host = MemoryHost::create();
  const auto mic = host->add({DataFlow::capture, "Mic", fmt(2, 48000, SampleFormat::i16)});
  // `got` and `seen` are written on the device thread and read here without a lock. That works
  // because a successful deliver returns only after the callback has run.
  std::vector<std::int16_t> got;
  std::thread::id seen;
  auto stream = host->devices().value().at(0)->build_capture_stream(
      {2, 48000, BufferSize::fixed(480)}, CaptureFn<std::int16_t>([&](std::span<const std::int16_t> s) {
        got.assign(s.begin(), s.end());
        seen = std::this_thread::get_id();
      }),
      nullptr);
  ASSERT_TRUE(stream.ok());
  auto control = host->last_stream(mic);
  EXPECT_EQ(control->config(), (StreamConfig{2, 48000, BufferSize::fixed(480)}));
  EXPECT_EQ(control->sample_format(), SampleFormat::i16);

  // Four interleaved samples on two channels are 2 frames, fewer than the 480 of the fixed buffer
  // size: a delivered block may be shorter than the configured one.
  const std::vector<std::int16_t> frames = {1, -1, 2, -2};
  EXPECT_FALSE(control->deliver<std::int16_t>(frames)) << "nothing flows before play";
  EXPECT_EQ(control->callbacks_run(), 0u);

  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(control->deliver<std::int16_t>(frames));
  EXPECT_EQ(got, frames);
  EXPECT_NE(seen, std::this_thread::get_id());
  EXPECT_EQ(seen, control->device_thread());
}

// Feeds one float through each sample format and compares the raw value the callback receives. For
// i16, 0.5 * 32767 is 16383.5 and rounds to 16384, and -1.5 is clamped to -1 first, giving -32767
// and not -32768. For i32, 0.25 becomes 2^29. f32 passes through unchanged.
TEST(MemoryStreamTest, FloatConversionPerFormat) {
  struct Case {
    SampleFormat format;
    float in;
    double expect_raw;
  };
  const Case cases[] = {{SampleFormat::i16, 0.5f, 16384.0},  // round(0.5 * 32767)
                        {SampleFormat::i16, -1.5f, -32767.0},
                        {SampleFormat::i32, 0.25f, 536870912.0},
                        {SampleFormat::f32, 0.125f, 0.125}};
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.format));
    auto host = MemoryHost::create();
    const auto mic = host->add({DataFlow::capture, "Mic", fmt(1, 48000, c.format)});
    // A double holds each i16, i32 and float value exactly, so one variable serves all the cases
    // and the comparison needs no tolerance.
    double raw = 0;
    CaptureDataCallback cb;
    switch (c.format) {
      case SampleFormat::i16:
        cb = CaptureFn<std::int16_t>([&](auto s) { raw = s[0]; });
        break;
      case SampleFormat::i32:
        cb = CaptureFn<std::int32_t>([&](auto s) { raw = s[0]; });
        break;
      default:
        cb = CaptureFn<float>([&](auto s) { raw = s[0]; });
        break;
    }
    auto stream = host->devices().value().at(0)->build_capture_stream({1, 48000, {}}, cb, nullptr);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE((*stream)->play().ok());
    const float in[] = {c.in};
    ASSERT_TRUE(host->last_stream(mic)->deliver_float(in));
    EXPECT_EQ(raw, c.expect_raw);
  }
}

TEST(MemoryStreamTest, RenderReturnsWhatTheCallbackWrote) {
  auto host = MemoryHost::create();
  const auto out = host->add({DataFlow::render, "Out", fmt(2, 48000, SampleFormat::i32)});
  auto stream = host->devices().value().at(0)->build_render_stream(
      {2, 48000, BufferSize::fixed(128)}, RenderFn<std::int32_t>([](std::span<std::int32_t> s) {
        // Writes the sample index into the top byte, so a value shows its position in the buffer.
        // The shift stays within a positive 32-bit value up to index 127; the requests below need
        // 6 samples at most.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int32_t>(i) << 24;
      }),
      nullptr);
  ASSERT_TRUE(stream.ok());
  auto control = host->last_stream(out);
  // Before play a request yields no value at all, which differs from a buffer of silence.
  EXPECT_FALSE(control->request<std::int32_t>(4).has_value());
  ASSERT_TRUE((*stream)->play().ok());
  auto raw = control->request<std::int32_t>(3);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 6u);  // 3 frames x 2 channels
  EXPECT_EQ((*raw)[5], 5 << 24);
  // Each request calls the callback with a fresh span, so indices start at 0 again and sample 1 is
  // 1 << 24 before its conversion to float.
  auto as_float = control->request_float(1);
  ASSERT_TRUE(as_float.has_value());
  EXPECT_FLOAT_EQ((*as_float)[1], 1.0f / 128.0f);  // (1 << 24) / 2^31
}

TEST(MemoryStreamTest, ErrorsReachTheErrorCallbackOnTheDeviceThread) {
  auto host = MemoryHost::create();
  const auto mic = host->add({DataFlow::capture, "Mic", fmt(1, 48000, SampleFormat::f32)});
  std::vector<ErrorKind> errors;
  std::thread::id seen;
  auto stream = host->devices().value().at(0)->build_capture_stream(
      {1, 48000, {}}, CaptureFn<float>([](auto) {}), [&](const DeviceError& e) {
        errors.push_back(e.kind());
        seen = std::this_thread::get_id();
      });
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());
  auto control = host->last_stream(mic);

  // The error callback has already run on the device thread when remove returns, so `errors` and
  // `seen` can be read straight away without waiting.
  host->remove(mic);  // unplug while playing
  ASSERT_EQ(errors, std::vector<ErrorKind>{ErrorKind::device_not_available});
  EXPECT_EQ(seen, control->device_thread());
  EXPECT_EQ(control->state(), MemoryStreamState::failed);
  const float one[] = {0.1f};
  EXPECT_FALSE(control->deliver_float(one)) << "a failed stream delivers nothing more";
  // Failure is final and reported once: a second error is refused, and the count below stays at 1.
  EXPECT_FALSE(control->fail(DeviceError::backend("again")));
  EXPECT_EQ(errors.size(), 1u);
}

TEST(MemoryStreamTest, DestroyJoinsTheDeviceThreadAndReleasesCallbackState) {
  auto host = MemoryHost::create();
  const auto mic = host->add({DataFlow::capture, "Mic", fmt(1, 48000, SampleFormat::f32)});
  auto state = std::make_shared<int>(0);
  std::weak_ptr<int> watch = state;
  auto stream = host->devices().value().at(0)->build_capture_stream(
      {1, 48000, {}}, CaptureFn<float>([state](auto s) { *state += static_cast<int>(s.size()); }),
      [state](const DeviceError&) {});
  // From here only the two callbacks own the counter, so `watch` expires exactly when both of them
  // have been destroyed.
  state.reset();
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());
  auto control = host->last_stream(mic);
  const float two[] = {0.f, 0.f};
  ASSERT_TRUE(control->deliver_float(two));
  EXPECT_EQ(*watch.lock(), 2);
  EXPECT_EQ(host->live_streams(), 1u);

  // Destroys the stream while `control` is still held. The control object must not keep the
  // callbacks alive, and it stays usable: it reports the destroyed state and turns down further
  // blocks and errors.
  stream.value().reset();
  EXPECT_TRUE(watch.expired()) << "callback state outlived the stream";
  EXPECT_EQ(control->state(), MemoryStreamState::destroyed);
  EXPECT_EQ(host->live_streams(), 0u);
  EXPECT_FALSE(control->deliver_float(two));
  EXPECT_FALSE(control->fail(DeviceError::backend("late")));
}

TEST(MemoryStreamTest, DriversOnSeveralThreadsAreSerialised) {
  auto host = MemoryHost::create();
  const auto mic = host->add({DataFlow::capture, "Mic", fmt(1, 48000, SampleFormat::f32)});
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::size_t total = 0;  // touched only on the device thread
  auto stream =
      host->devices().value().at(0)->build_capture_stream({1, 48000, {}}, CaptureFn<float>([&](auto s) {
                                                            // fetch_add returns the value from before the
                                                            // addition, so anything but 0 means another callback
                                                            // has entered and not yet left.
                                                            if (inside.fetch_add(1) != 0)
                                                              overlap.fetch_add(1);
                                                            total += s.size();
                                                            inside.fetch_sub(1);
                                                          }),
                                                          nullptr);
  ASSERT_TRUE((*stream)->play().ok());
  auto control = host->last_stream(mic);
  std::vector<std::thread> drivers;
  for (int t = 0; t < 4; ++t)
    drivers.emplace_back([&] {
      const float block[3] = {0.f, 0.f, 0.f};
      for (int i = 0; i < 200; ++i) control->deliver_float(block);
    });
  for (auto& d : drivers) d.join();
  // Ends the device thread before `total` is read, since `total` is a plain variable with no lock
  // of its own.
  stream.value().reset();
  EXPECT_EQ(overlap.load(), 0);
  // 4 threads x 200 blocks x 3 samples make 2400. The drivers ignore what deliver_float returns,
  // so this sum is what shows that no block was dropped or run twice.
  EXPECT_EQ(total, 4u * 200u * 3u);
}

}  // namespace
}  // namespace quenda::audio
