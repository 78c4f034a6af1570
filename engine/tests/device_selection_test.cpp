// Device selection over the in-memory backend: microphone choice and listing,
// the virtual cable lookup with its buffer clamp, the virtual-name test with
// its Unicode lower-casing, and the write-once capture name.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "microphone/device_selection.hpp"
#include "quenda/audio/memory_host.hpp"
#include "quenda/engine/devices.hpp"
#include "virtual_mic/virtual_cable.hpp"
#include "virtual_mic/virtual_cable_names.hpp"

namespace quenda::engine {
namespace {

using audio::BufferSize;
using audio::BufferSizeRange;
using audio::DataFlow;
using audio::DefaultFormat;
using audio::DeviceError;
using audio::EndpointId;
using audio::ErrorKind;
using audio::MemoryHost;
using audio::MemoryStep;
using audio::SampleFormat;

// The format for endpoints whose format does not matter to the test. Its buffer range of 64 to
// 4096 frames leaves room for a request of 128.
const DefaultFormat kMicFormat{1, 48000, SampleFormat::f32, BufferSizeRange{64, 4096}};

// An endpoint as a table row gives it; the Scene adds kMicFormat.
struct Ep {
  DataFlow flow;
  std::string name;
};

// A host with these endpoints; ids[i] is the id of endpoints[i].
struct Scene {
  std::shared_ptr<MemoryHost> host = MemoryHost::create();
  std::vector<EndpointId> ids;

  // Endpoints are added in table order, which is the order the host lists them in, and "first" in
  // these tests refers to that order. Without a default_index the host has no default microphone,
  // and an index past the end throws from at().
  explicit Scene(const std::vector<Ep>& endpoints, std::optional<std::size_t> default_index = {}) {
    for (const auto& e : endpoints) ids.push_back(host->add({e.flow, e.name, kMicFormat}));
    if (default_index) host->set_default_capture(ids.at(*default_index));
  }
};

constexpr auto C = DataFlow::capture;
constexpr auto R = DataFlow::render;
constexpr const char* kStandIn = audio::VirtualCableProvider::kInputName;

// --- choose_microphone -------------------------------------------------------

TEST(ChooseMicrophoneTest, RulesTable) {
  // An empty default_index means no default device, and an empty preferred means the user has
  // chosen nothing.
  struct Case {
    const char* what;
    std::vector<Ep> endpoints;
    std::optional<std::size_t> default_index;
    std::optional<std::string> preferred;
    std::optional<std::size_t> expect;  // index into endpoints, none for no microphone
  };
  // The rows pin the order of choice: a preferred name that is present and not virtual, then a
  // default that is not virtual, then the first capture endpoint that is not virtual, else none.
  // With "Quenda Loop" preferred and "CABLE Output" as default, both drop out and index 2, "Mic
  // A", is taken. Preferred names must match exactly in case, while the virtual test ignores case.
  const std::vector<Case> cases = {
      {"default is the cable's recording side: the real microphone instead",
       {{C, "CABLE Output"}, {C, "USB Mic"}},
       0,
       std::nullopt,
       1},
      {"default without preference", {{C, "Mic A"}, {C, "Mic B"}}, 1, std::nullopt, 1},
      {"preference present", {{C, "Mic A"}, {C, "Mic B"}}, 0, "Mic B", 1},
      {"preference equal to the default", {{C, "Mic A"}, {C, "Mic B"}}, 1, "Mic B", 1},
      {"preference absent: default", {{C, "Mic A"}, {C, "Mic B"}}, 1, "Gone", 1},
      {"preference absent, no default: first non-virtual",
       {{C, "BlackHole 2ch"}, {C, "Mic A"}, {C, "Mic B"}},
       std::nullopt,
       "Gone",
       1},
      {"virtual preference ignored: default", {{C, "Mic A"}, {C, "My cAbLe Mic"}}, 0, "My cAbLe Mic", 0},
      {"virtual preference and virtual default: first non-virtual",
       {{C, "Quenda Loop"}, {C, "CABLE Output"}, {C, "Mic A"}},
       1,
       "Quenda Loop",
       2},
      {"preference differs only in case: not a match", {{C, "Mic A"}, {C, "Mic B"}}, 0, "mic b", 0},
      {"preference differs only in case, no default: first non-virtual",
       {{C, "CABLE Output"}, {C, "Mic B"}, {C, "Mic A"}},
       std::nullopt,
       "mic a",
       1},
      {"render endpoints are never microphones", {{R, "Speakers"}, {C, "Mic"}}, std::nullopt, "Speakers", 1},
      {"only virtual capture endpoints",
       {{C, "CABLE Output"}, {C, "BLACKHOLE 16ch"}},
       0,
       std::nullopt,
       std::nullopt},
      {"no capture endpoint at all", {{R, "Speakers"}}, std::nullopt, std::nullopt, std::nullopt},
      {"nothing at all", {}, std::nullopt, "Mic", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene(c.endpoints, c.default_index);
    {
      // The inner scope ends the choice before the handle count below is taken, which shows that
      // the returned handle is the last one and is released with it.
      auto chosen = choose_microphone(*scene.host, c.preferred);
      ASSERT_EQ(chosen.has_value(), c.expect.has_value());
      if (chosen) {
        EXPECT_EQ(chosen->name, c.endpoints[*c.expect].name);
        // The id tells apart endpoints that share a name, which the name check above cannot do.
        EXPECT_EQ(MemoryHost::id_of(*chosen->device), scene.ids[*c.expect]);
        EXPECT_EQ(scene.host->live_device_handles(), 1u) << "only the returned handle is kept";
      }
    }
    EXPECT_EQ(scene.host->live_device_handles(), 0u);
  }
}

TEST(ChooseMicrophoneTest, DuplicateNamesGiveTheFirstUnlessTheDefaultItselfIsTaken) {
  Scene scene({{C, "Headset"}, {C, "Headset"}, {C, "Other"}});
  auto no_default = choose_microphone(*scene.host, std::nullopt);
  ASSERT_TRUE(no_default);
  // With no default the walk takes the first endpoint that is not virtual, so the earlier
  // "Headset" wins.
  EXPECT_EQ(MemoryHost::id_of(*no_default->device), scene.ids[0]);

  // The default is the second "Headset": taken as it is when nothing speaks
  // against it...
  scene.host->set_default_capture(scene.ids[1]);
  auto as_default = choose_microphone(*scene.host, std::nullopt);
  ASSERT_TRUE(as_default);
  EXPECT_EQ(MemoryHost::id_of(*as_default->device), scene.ids[1]);

  // ...but picked by name (absent preference) the first endpoint of that name
  // wins.
  auto by_name = choose_microphone(*scene.host, std::string("Missing"));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->name, "Headset");
  EXPECT_EQ(MemoryHost::id_of(*by_name->device), scene.ids[0]);
}

TEST(ChooseMicrophoneTest, DefaultMissingFromTheListGivesNone) {
  Scene scene({{C, "Mic A"}, {C, "Default Mic"}}, 1);
  // The default's direction cannot be read, so the walk skips it while the
  // default query still names it.
  scene.host->set_failure(scene.ids[1], MemoryStep::data_flow, DeviceError::backend("flaky"));
  // The default's name is known, but the list holds only "Mic A". The choice then fails rather
  // than falling back to a microphone that is neither preferred nor the default.
  EXPECT_FALSE(choose_microphone(*scene.host, std::string("Absent")).has_value());
  // Without a preference step 2 takes the default endpoint directly.
  auto direct = choose_microphone(*scene.host, std::nullopt);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->name, "Default Mic");
}

TEST(ChooseMicrophoneTest, UnreadableNamesAndFailedLists) {
  Scene scene({{C, "Mic A"}, {C, "Mic B"}}, 1);
  // The same endpoint is also skipped in the walk, as its name cannot be read there either; that
  // leaves "Mic A".
  scene.host->set_failure(scene.ids[1], MemoryStep::name, DeviceError::backend("no name"));
  auto chosen = choose_microphone(*scene.host, std::nullopt);
  ASSERT_TRUE(chosen) << "an unnamed default counts as no default";
  EXPECT_EQ(chosen->name, "Mic A");
  // An empty error clears the scripted failure, so the default can be read again for the next
  // part.
  scene.host->set_failure(scene.ids[1], MemoryStep::name, std::nullopt);

  scene.host->set_enumeration_failure(DeviceError::backend("down"));
  auto default_only = choose_microphone(*scene.host, std::nullopt);
  ASSERT_TRUE(default_only) << "the default is chosen before the list is needed";
  EXPECT_EQ(default_only->name, "Mic B");
  // A preference has to be looked up in the list, so a failed list gives no microphone here, even
  // though the default could still be opened.
  EXPECT_FALSE(choose_microphone(*scene.host, std::string("Mic A")).has_value());
}

TEST(ChooseMicrophoneTest, HotPlugIsSeenAtTheNextCall) {
  Scene scene({{C, "Mic A"}}, 0);
  // Nothing is remembered between calls: the same preference falls back to "Mic A" now and finds
  // "Mic B" once it is plugged in. An empty choice would make value() throw and fail the test.
  EXPECT_EQ(choose_microphone(*scene.host, std::string("Mic B")).value().name, "Mic A");
  scene.host->add({C, "Mic B", kMicFormat});
  EXPECT_EQ(choose_microphone(*scene.host, std::string("Mic B")).value().name, "Mic B");
  scene.host->remove(scene.ids[0]);
  EXPECT_EQ(choose_microphone(*scene.host, std::nullopt).value().name, "Mic B");
}

// --- named_capture_devices / microphone_names --------------------------------

TEST(NamedCaptureDevicesTest, LazyWalkSkipsAndReleases) {
  Scene scene({{R, "Speakers"}, {C, "Mic A"}, {C, "Broken"}, {C, "CABLE Output"}});
  scene.host->set_failure(scene.ids[2], MemoryStep::name, DeviceError::backend("x"));
  auto seq = named_capture_devices(*scene.host);
  ASSERT_TRUE(seq.ok());
  // Listing opens a handle for all four endpoints at once; directions and names are read only as
  // the walk reaches them.
  EXPECT_EQ(scene.host->live_device_handles(), 4u);
  auto first = seq->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Mic A");
  // The render endpoint was released as the walk passed it; the rest are
  // still waiting in the list.
  EXPECT_EQ(scene.host->live_device_handles(), 4u - 1u);
  std::vector<std::string> rest;
  // The walk goes on from where next() stopped. "Broken" is passed over because its name cannot be
  // read, and that does not end the walk.
  for (auto& d : *seq) rest.push_back(d.name);
  EXPECT_EQ(rest, std::vector<std::string>{"CABLE Output"}) << "virtual names are not filtered here";
  first.reset();
  // The list has been used up, so the handle in first was the last one alive, although seq itself
  // still exists.
  EXPECT_EQ(scene.host->live_device_handles(), 0u);

  scene.host->set_enumeration_failure(DeviceError::backend("down"));
  // A failed enumeration comes back as an error here, while microphone_names turns the same
  // failure into an empty list.
  EXPECT_FALSE(named_capture_devices(*scene.host).ok());
}

TEST(MicrophoneNamesTest, OrderOnceEachNoVirtual) {
  // The order matters for the failure indices below: ids[5] is "No Flow" and ids[6] is "No Name".
  Scene scene({{C, "Mic B"},
               {R, "Speakers"},
               {C, "CABLE Output"},
               {C, "Mic A"},
               {C, "Mic B"},
               {C, "No Flow"},
               {C, "No Name"},
               {C, "blackhole"},
               {C, "mic a"}});
  scene.host->set_failure(scene.ids[5], MemoryStep::data_flow, DeviceError::backend("x"));
  scene.host->set_failure(scene.ids[6], MemoryStep::name, DeviceError::backend("x"));
  // The second "Mic B" is dropped and the first keeps its place. "mic a" stays beside "Mic A"
  // because duplicates are compared with case, while "blackhole" and "CABLE Output" are removed as
  // virtual.
  EXPECT_EQ(microphone_names(*scene.host), (std::vector<std::string>{"Mic B", "Mic A", "mic a"}));
  EXPECT_EQ(scene.host->live_device_handles(), 0u);

  scene.host->set_enumeration_failure(DeviceError::backend("down"));
  // The caller gets the same empty list for a failed enumeration as for a machine without a real
  // microphone.
  EXPECT_TRUE(microphone_names(*scene.host).empty());

  Scene only_virtual({{C, "CABLE Output"}, {C, "Quenda"}});
  EXPECT_TRUE(microphone_names(*only_virtual.host).empty());
}

TEST(MicrophoneNamesTest, DefaultHostFormsUseTheProcessHost) {
  Scene scene({{C, "Mic Z"}, {R, "CABLE Input"}}, 0);
  // This replaces the host for the whole process, so the overloads without a host argument see
  // this scene.
  audio::set_default_host(scene.host);
  struct Restore {
    // Runs however the test ends, also when value() throws below, so later tests do not inherit
    // this scene's host.
    ~Restore() { audio::set_default_host(nullptr); }
  } restore;
  EXPECT_EQ(microphone_names(), std::vector<std::string>{"Mic Z"});
  EXPECT_EQ(choose_microphone(std::nullopt).value().name, "Mic Z");
  EXPECT_TRUE(find_virtual_cable().ok());
  EXPECT_TRUE(named_capture_devices().ok());
}

// --- find_virtual_cable ------------------------------------------------------

TEST(FindVirtualCableTest, PrefixIsExactBytes) {
  struct Case {
    std::vector<Ep> endpoints;
    std::optional<std::size_t> expect;
  };
  // The name must begin with the bytes "CABLE Input": a shorter name, another case or a leading
  // space does not match, and anything may follow. This is stricter than is_virtual_device_name,
  // which ignores case and position. In the last row two endpoints match and the earlier one,
  // index 1, is taken.
  const std::vector<Case> cases = {
      {{{R, "CABLE In"}}, std::nullopt},
      {{{R, "cable input (VB-Audio Virtual Cable)"}}, std::nullopt},
      {{{R, "CABLE input"}}, std::nullopt},
      {{{R, " CABLE Input"}}, std::nullopt},
      {{{C, "CABLE Input"}}, std::nullopt},  // only render endpoints
      {{{R, "CABLE Input"}}, 0},
      {{{R, "CABLE Input (VB-Audio Virtual Cable)"}}, 0},
      {{{R, "Speakers"}, {R, "CABLE Input 16ch"}, {R, "CABLE Input 2"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoints.back().name);
    Scene scene(c.endpoints);
    {
      // The scope ends the cable's handle before the final count, so a handle left over from the
      // walk would show up there.
      auto cable = find_virtual_cable(*scene.host);
      ASSERT_EQ(cable.ok(), c.expect.has_value());
      if (cable.ok()) {
        EXPECT_EQ(MemoryHost::id_of(*cable->device), scene.ids[*c.expect]);
        // The endpoints passed over have been released; only the cable's own device is still open.
        EXPECT_EQ(scene.host->live_device_handles(), 1u);
      } else {
        EXPECT_EQ(cable.error().kind, VirtualCableError::Kind::not_found);
      }
    }
    EXPECT_EQ(scene.host->live_device_handles(), 0u);
  }
}

TEST(FindVirtualCableTest, UnreadableEndpointsAreSkipped) {
  Scene scene({{R, "CABLE Input A"}, {R, "CABLE Input B"}});
  // The first cable cannot be identified without its name. The lookup moves on to the second
  // instead of reporting the failure.
  scene.host->set_failure(scene.ids[0], MemoryStep::name, DeviceError::backend("x"));
  auto cable = find_virtual_cable(*scene.host);
  ASSERT_TRUE(cable.ok());
  EXPECT_EQ(MemoryHost::id_of(*cable->device), scene.ids[1]);
}

TEST(FindVirtualCableTest, FormatAndBufferClamp) {
  // The buffer range a device reports and the buffer size that the lookup should request from it.
  struct Case {
    std::optional<BufferSizeRange> range;
    BufferSize expect;
  };
  // The wanted size is 128 frames, moved to the nearest end of the range when it lies outside: 32
  // to 96 gives 96, 256 to 1024 gives 256, and 64 to 4096 keeps 128. Without a range there is
  // nothing to clamp to, so the choice is left to the device.
  const Case cases[] = {
      {BufferSizeRange{32, 96}, BufferSize::fixed(96)},
      {BufferSizeRange{256, 1024}, BufferSize::fixed(256)},
      {BufferSizeRange{64, 4096}, BufferSize::fixed(128)},
      {BufferSizeRange{128, 128}, BufferSize::fixed(128)},
      {std::nullopt, BufferSize::device_default()},
      // An inverted range cannot be honoured: the device decides.
      {BufferSizeRange{512, 256}, BufferSize::device_default()},
  };
  for (const auto& c : cases) {
    auto host = MemoryHost::create();
    host->add(
        {R, "CABLE Input (VB-Audio Virtual Cable)", DefaultFormat{8, 44100, SampleFormat::i32, c.range}});
    auto cable = find_virtual_cable(*host);
    ASSERT_TRUE(cable.ok());
    // Channels, rate and sample format are handed on as the device reports them, whatever the
    // clamp does to the buffer size.
    EXPECT_EQ(cable->channels, 8);
    EXPECT_EQ(cable->sample_rate, 44100u);
    EXPECT_EQ(cable->sample_format, SampleFormat::i32);
    EXPECT_EQ(cable->buffer_size, c.expect);
  }
}

TEST(FindVirtualCableTest, DeviceErrors) {
  Scene scene({{R, "CABLE Input"}});
  // The name can still be read, so the cable is found and the lookup fails only at its format.
  scene.host->set_failure(scene.ids[0], MemoryStep::default_format,
                          DeviceError(ErrorKind::device_not_available));
  auto no_format = find_virtual_cable(*scene.host);
  ASSERT_FALSE(no_format.ok());
  // A cable that is present but faulty is reported differently from a missing one, and the cause
  // keeps the kind the device gave.
  EXPECT_EQ(no_format.error().kind, VirtualCableError::Kind::device_error);
  EXPECT_EQ(no_format.error().cause->kind(), ErrorKind::device_not_available);
  // The error result is still in scope, so this shows that a failed lookup keeps no device open.
  EXPECT_EQ(scene.host->live_device_handles(), 0u);

  scene.host->set_enumeration_failure(DeviceError::backend("down"));
  auto no_list = find_virtual_cable(*scene.host);
  ASSERT_FALSE(no_list.ok());
  EXPECT_EQ(no_list.error().kind, VirtualCableError::Kind::device_error);
  // The cause's text puts a fixed sentence before the backend's own word, "down".
  EXPECT_EQ(no_list.error().cause->message(), "A backend-specific error has occurred: down");
}

// A host that stands in for the cable driver as the PulseAudio backend
// does, over scripted endpoints: asked to, it plugs its cable in.
class StandInHost final : public audio::Host, public audio::VirtualCableProvider {
 public:
  // Holds the endpoints. Both the listing and the cable that gets plugged in go through it, so a
  // lookup sees an endpoint added a moment before.
  std::shared_ptr<MemoryHost> memory = MemoryHost::create();
  std::optional<DeviceError> refusal;  // ensure_virtual_cable fails with it
  bool plugs_in = true;                // false: claims a cable but adds none
  // Counts the calls of ensure_virtual_cable, including those that fail.
  int asked = 0;

  audio::DeviceResult<std::vector<audio::DevicePtr>> devices() override { return memory->devices(); }
  audio::DevicePtr default_capture_device() override { return memory->default_capture_device(); }
  // The host is its own provider, so the pointer is valid for as long as the host is.
  audio::VirtualCableProvider* virtual_cable_provider() override { return this; }
  // Gives true when it claims to have made a cable, false when one is already there, and an error
  // when refused or when the endpoints cannot be listed. The check for an existing name comes
  // before the adding, so repeated calls do not pile up cables.
  audio::DeviceResult<bool> ensure_virtual_cable() override {
    ++asked;
    if (refusal) return *refusal;
    auto endpoints = memory->devices();
    if (!endpoints) return endpoints.error();
    for (const auto& d : *endpoints)
      if (d->name().ok() && d->name()->starts_with("CABLE Input")) return false;
    // With plugs_in false the answer below is still true, which lets a test separate the claim
    // from what the list really holds.
    if (plugs_in)
      memory->add({R, kInputName, DefaultFormat{2, 48000, SampleFormat::f32, BufferSizeRange{48, 96000}}});
    return true;
  }
  // Nothing to undo: the endpoints live in memory and go away with this host.
  void release_virtual_cable() override {}
};

TEST(FindVirtualCableTest, StandInSeesToTheCableBeforeEveryLookup) {
  // driver_cable is any render endpoint present from the start and need not be a cable, as the
  // "Speakers" row shows. Of found and error, exactly one is set in a row.
  struct Case {
    const char* what;
    std::optional<std::string> driver_cable;  // a render endpoint already there
    std::optional<DeviceError> refusal;
    bool plugs_in;
    bool list_fails;
    std::optional<std::string> found;  // the cable's name, or not found
    std::optional<VirtualCableError::Kind> error;
  };
  using Kind = VirtualCableError::Kind;
  const Case cases[] = {
      {"no cable: the stand-in makes it", std::nullopt, std::nullopt, true, false, kStandIn, std::nullopt},
      {"a driver's cable", "CABLE Input (VB-Audio Virtual Cable)", std::nullopt, true, false,
       "CABLE Input (VB-Audio Virtual Cable)", std::nullopt},
      {"the stand-in is refused: a fault, not a missing cable", std::nullopt,
       DeviceError::backend("no module"), true, false, std::nullopt, Kind::device_error},
      {"the stand-in makes none", "Speakers", std::nullopt, false, false, std::nullopt, Kind::not_found},
      {"no list", std::nullopt, std::nullopt, true, true, std::nullopt, Kind::device_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInHost host;
    host.refusal = c.refusal;
    host.plugs_in = c.plugs_in;
    if (c.driver_cable) host.memory->add({R, *c.driver_cable, kMicFormat});
    if (c.list_fails) host.memory->set_enumeration_failure(DeviceError::backend("down"));
    auto cable = find_virtual_cable(host);
    // Asked exactly once per lookup, also when a driver's cable is already there or the lookup
    // fails.
    EXPECT_EQ(host.asked, 1);
    ASSERT_EQ(cable.ok(), c.found.has_value());
    if (cable.ok()) {
      EXPECT_EQ(cable->device->name().value(), *c.found);
      if (!c.driver_cable) {
        EXPECT_EQ(cable->sample_rate, 48000u);
        EXPECT_EQ(cable->buffer_size, BufferSize::fixed(kVirtualCableBufferFrames));
      }
    } else {
      EXPECT_EQ(cable.error().kind, c.error);
      if (c.refusal) {
        // The provider's own error is handed on as the cause, not replaced by a general one.
        EXPECT_EQ(cable.error().cause, c.refusal);
      }
    }
  }
  // Asked again, with the cable it made in place: nothing more is made.
  StandInHost host;
  ASSERT_TRUE(find_virtual_cable(host).ok());
  ASSERT_TRUE(find_virtual_cable(host).ok());
  EXPECT_EQ(host.asked, 2);
  // The second lookup asked again but found the first cable in the list, so there is still one
  // endpoint.
  EXPECT_EQ(host.memory->devices()->size(), 1u);
}

// --- virtual names and lower-casing -----------------------------------------

TEST(VirtualNameTest, KeywordsInAnyCase) {
  // A keyword counts anywhere in the name, so "Headset with Cable Remote" is treated as virtual
  // too. It must be unbroken, though: "CAB LE" does not match, and neither does an empty name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CABLE Output", true},
      {"CABLE Output (VB-Audio Virtual Cable)", true},
      {"Headset with Cable Remote", true},
      {"BlackHole 2ch", true},
      {"QUENDA virtual mic", true},
      {"Quenda", true},
      {"Microphone (USB Audio)", false},
      {"CAB LE", false},
      {"", false},
      // KELVIN SIGN lower-cases to ASCII "k".
      {"BLAC\u212AHOLE", true},
      // Fullwidth letters lower-case to fullwidth letters, not ASCII.
      {"\uFF23\uFF21\uFF22\uFF2C\uFF25", false},
      {"\xff\xfe CABLE", true},  // invalid UTF-8 does not hide the rest
  };
  for (const auto& [name, expect] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_virtual_device_name(name), expect);
  }
}

TEST(VirtualNameTest, UnicodeLowerCase) {
  // Expected values are complete strings, so code points that change their byte length or turn
  // into two are checked as well. In the last row the ASCII letters around the invalid bytes are
  // still lowered, while the bytes themselves stay in place.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\u00C0\u00C9\u00CE\u00D5\u00DC \u00C7 \u0178", "\u00E0\u00E9\u00EE\u00F5\u00FC \u00E7 \u00FF"},
      {"\u0391\u0392\u0393 \u03A3\u03A9", "\u03B1\u03B2\u03B3 \u03C3\u03C9"},  // Greek
      {"\u041C\u0418\u041A\u0420\u041E\u0424\u041E\u041D \u0401",
       "\u043C\u0438\u043A\u0440\u043E\u0444\u043E\u043D \u0451"},  // Cyrillic
      {"\u0531\u0532", "\u0561\u0562"},                             // Armenian
      {"\u0130", "i\u0307"},                                        // one code point lowers to two
      {"\u1E9E", "\u00DF"},                                         // capital sharp s
      {"\u2160\u216B", "\u2170\u217B"},                             // Roman numerals
      {"\U00010400", "\U00010428"},                                 // Deseret, four UTF-8 bytes
      {"\u00DF\u0131\u03C2", "\u00DF\u0131\u03C2"},                 // already lower: unchanged
      {"A\xC0\x80Z\xE2\x82", "a\xC0\x80z\xE2\x82"},                 // overlong and cut sequences kept
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(unicode_lower(in), out);
  }
}

// --- virtual capture name ----------------------------------------------------

TEST(VirtualCaptureNameTest, WrittenOnceEvenUnderRaces) {
  // The name belongs to the whole process and can be written once, so this test needs a process in
  // which nothing has set it before.
  ASSERT_FALSE(virtual_capture_name().has_value());
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([i] { set_virtual_capture_name("CABLE Output " + std::to_string(i)); });
  // All writers must have finished before the name is read; after that it can no longer change.
  for (auto& w : writers) w.join();
  const auto first = virtual_capture_name();
  ASSERT_TRUE(first.has_value());
  // Which of the eight threads wins is open, so only the common start of the name is checked.
  EXPECT_EQ(first->rfind("CABLE Output ", 0), 0u);
  set_virtual_capture_name("Another");
  // A later write is ignored without an error, and the winner of the race stays.
  EXPECT_EQ(virtual_capture_name(), first);
}

}  // namespace
}  // namespace quenda::engine
