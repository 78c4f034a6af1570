// The page's commands: exact names, what each one does and answers, and the
// preferred-microphone file that "select_microphone" keeps.
#include <gtest/gtest.h>

#include <fstream>

#include "app_test_support.hpp"
#include "commands/commands.hpp"
#include "identity/identity.hpp"
#include "meter/meter.hpp"
#include "preference/preference.hpp"
#include "quenda/testing/panic_message.hpp"
#include "tray/tray.hpp"

namespace quenda::app {
namespace {

using namespace app_testing;
using desktop::Json;

// A file that cannot be opened gives no value, which keeps "no file" apart from an empty file: the
// "null deletes" case expects the first, the "empty name" case the second. Binary mode keeps the
// bytes as written.
std::optional<std::string> file_content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the engine was last told to prefer, seen through its Status once it
// has handled everything sent so far.
std::optional<std::string> engine_preference(Rig& rig) {
  rig.engine().shutdown(std::chrono::hours(1));  // handled after every earlier command
  return rig.engine().snapshot().preferred;
}

TEST(Commands, NamesMatchExactly) {
  Rig rig;
  rig.start_settled();
  // Near misses of the real names: other case, a letter short or over, a space at either end,
  // another separator. "quit" and "about" are ids of the tray menu, which handle_menu_event knows
  // and the page's handler does not.
  const std::vector<std::string> unknown = {"Hide",
                                            "HIDE",
                                            "hid",
                                            "hidee",
                                            "Status",
                                            "toggle ",
                                            " toggle",
                                            "microphone",
                                            "Microphones",
                                            "select_microphon",
                                            "select-microphone",
                                            "selectMicrophone",
                                            "open_driver",
                                            "open_privacy_settings_",
                                            "",
                                            "quit",
                                            "about"};
  for (const auto& name : unknown) {
    SCOPED_TRACE(name);
    const auto answer = rig.runtime->invoke(name);
    // handled tells an unknown name from a known command that failed; the latter answers with
    // handled true and ok false, as the bad arguments further down do.
    EXPECT_FALSE(answer.handled);
    EXPECT_FALSE(answer.ok);
  }
  // The popover is visible after start_settled, so a "Hide" or "hidee" taken for "hide" would show
  // up here, as "open_driver" taken for the longer name would in the opened addresses.
  EXPECT_TRUE(rig.window()->visible()) << "no command body ran";
  EXPECT_TRUE(rig.runtime->opened_urls().empty());

  const std::vector<std::pair<std::string, Json>> known = {
      {"hide", nullptr},
      {"toggle", nullptr},
      {"open_driver_download", nullptr},
      {"open_privacy_settings", nullptr},
      {"select_microphone", nullptr},
  };
  for (const auto& [name, result] : known) {
    SCOPED_TRACE(name);
    const auto answer = rig.runtime->invoke(name);
    EXPECT_TRUE(answer.handled);
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, result);
  }
}

TEST(Commands, StatusAnswersWhatTheNextStatusEventCarries) {
  Rig rig;
  rig.start_settled();
  const auto answer = rig.runtime->invoke("status");
  ASSERT_TRUE(answer.ok);
  // The whole object is compared, so a renamed, missing or added key fails the test. preferred is
  // null because the fresh data folder holds no saved choice.
  EXPECT_EQ(answer.value, (Json{{"running", false},
                                {"turningOn", false},
                                {"issue", nullptr},
                                {"microphone", kMicName},
                                {"preferred", nullptr}}));
  EXPECT_EQ(answer.value, status_json(rig.engine().snapshot()).value());

  // Turning on: the page learns of it from "status" events; the command's
  // answer for the same Status is the very payload of the last one.
  ASSERT_TRUE(rig.runtime->invoke("toggle").ok);
  ASSERT_TRUE(eventually([&] { return rig.engine().snapshot().running; }));
  // The snapshot can show the new state before its event has reached the page. Without this second
  // wait the last line could compare the new Status with the payload of an older event.
  ASSERT_TRUE(eventually([&] {
    auto events = rig.runtime->emitted("status");
    return !events.empty() && events.back().payload["running"] == true;
  }));
  EXPECT_EQ(rig.runtime->invoke("status").value, rig.runtime->emitted("status").back().payload);
}

// A sound server may name a device with bytes that are not UTF-8; the page
// still gets every status, with U+FFFD in their place.
TEST(Commands, StatusWithAMicrophoneNameThatIsNotUtf8StillReachesThePage) {
  Rig rig;
  // Set before the start, since the engine picks and publishes its microphone at its start. The
  // two bad bytes are replaced one by one: 4 + 2 + 4 bytes go in and 4 + 3 + 3 + 4 come out.
  rig.paths.name_microphone("Mic \xff\xfe end");
  rig.start_settled();
  const std::string shown = "Mic \xef\xbf\xbd\xef\xbf\xbd end";
  const auto answer = rig.runtime->invoke("status");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["microphone"], shown);
  ASSERT_TRUE(rig.runtime->invoke("toggle").ok);
  ASSERT_TRUE(eventually([&] {
    auto events = rig.runtime->emitted("status");
    return !events.empty() && events.back().payload["running"] == true;
  }));
  EXPECT_EQ(rig.runtime->emitted("status").back().payload["microphone"], shown);
}

TEST(Commands, HideHidesAndSwitchesTheMeterOffWhateverHappensToTheWindow) {
  Rig rig;
  rig.start_settled();
  auto& meter = rig.app().state<meter::Meter>();
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The cases share one Rig and run in this order, each starting from the window as the one before
  // left it. "no window" has to be last, because the others still reach into the window.
  const std::vector<Case> cases = {
      {"shown", [] {}},
      {"already hidden", [&] { rig.window()->set_visible(false); }},
      {"hide fails", [&] { rig.window()->fail(desktop::WindowOp::hide); }},
      {"no window", [&] { rig.window()->destroy(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case: the hide before it has cleared the flag, and the check below would
    // pass without the command doing anything.
    meter.active.store(true);
    c.arrange();
    const auto answer = rig.runtime->invoke("hide");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_FALSE(meter.active.load());
  }
}

TEST(Commands, ToggleTurnsCleaningOnAndOff) {
  Rig rig;
  rig.start_settled();
  ASSERT_TRUE(rig.runtime->invoke("toggle").ok);
  // The second toggle is sent once the engine is running, so that it means "off" and does not meet
  // an engine still turning on.
  ASSERT_TRUE(eventually([&] { return rig.engine().snapshot().running; }));
  ASSERT_TRUE(rig.runtime->invoke("toggle").ok);
  ASSERT_TRUE(eventually([&] { return !rig.engine().snapshot().running; }));
  EXPECT_EQ(rig.paths.starts(), 1);
}

TEST(Commands, MicrophonesListsTheNamesOnAWorker) {
  Rig rig;
  rig.start_settled();
  audio::MemoryEndpoint second;
  second.name = "USB Headset";
  rig.host->add(second);
  audio::MemoryEndpoint cable;
  cable.name = "CABLE Output (VB-Audio)";
  rig.host->add(cable);
  audio::MemoryEndpoint broken;
  // A byte that is not UTF-8 cannot go into the answer. The list leaves such a name out, whereas
  // the status replaces the byte with U+FFFD.
  broken.name = "Bad \xff name";
  rig.host->add(broken);
  auto answer = rig.runtime->invoke("microphones");
  ASSERT_TRUE(answer.ok);
  // Two plain strings in braces make a JSON array and not an object; the dump below pins down that
  // form and the order of the names as text.
  EXPECT_EQ(answer.value, (Json{kMicName, "USB Headset"})) << "virtual and unsendable names left out";
  EXPECT_EQ(answer.value.dump(), "[\"Desk Mic\",\"USB Headset\"]");

  // When the devices cannot be listed, the page gets an empty list and not a rejection; the dump
  // tells [] from null.
  rig.host->set_enumeration_failure(audio::DeviceError::backend("gone"));
  answer = rig.runtime->invoke("microphones");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.dump(), "[]");

  // No worker thread to be had: the call is rejected, the program goes on.
  rig.runtime->fail(desktop::MemoryOp::spawn);
  // The command is known, so handled stays true, and the answer's value is the error's text
  // instead of a list.
  answer = rig.runtime->invoke("microphones");
  EXPECT_TRUE(answer.handled);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "scripted failure: spawn");
  rig.runtime->stop_failing(desktop::MemoryOp::spawn);
  EXPECT_TRUE(rig.runtime->invoke("microphones").ok);
}

TEST(Commands, TheTwoAddressesOpenAndFailuresAreDropped) {
  Rig rig;
  rig.start_settled();
  EXPECT_TRUE(rig.runtime->invoke("open_driver_download").ok);
  EXPECT_TRUE(rig.runtime->invoke("open_privacy_settings").ok);
  EXPECT_EQ(rig.runtime->opened_urls(),
            (std::vector<std::string>{"https://vb-audio.com/Cable/", "ms-settings:privacy-microphone"}));
  // From here on opening fails, and the page still gets ok with null: it is not told that nothing
  // opened.
  rig.runtime->fail(desktop::MemoryOp::open_url);
  const auto answer = rig.runtime->invoke("open_driver_download");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
}

TEST(SelectMicrophone, WritesTheFileThenTellsTheEngine) {
  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> preferred;
  };
  // The doubled braces build an object: {{"name", "X"}} is {"name": "X"}. An empty name is saved
  // as an empty file and sent on as "", while null or a missing key removes the file. The last
  // case has exactly kPreferenceReadLimit bytes, the greatest length accepted; one more is
  // rejected in the next test.
  const std::vector<Case> cases = {
      {"a name", {{"name", "USB Headset"}}, "USB Headset", "USB Headset"},
      {"spaces kept", {{"name", "  Mic  "}}, "  Mic  ", "  Mic  "},
      {"non-ASCII kept as UTF-8",
       {{"name",
         "Micr\xc3\xb3"
         "fono \xe6\x97\xa5"}},
       "Micr\xc3\xb3"
       "fono \xe6\x97\xa5",
       "Micr\xc3\xb3"
       "fono \xe6\x97\xa5"},
      {"empty name", {{"name", ""}}, "", ""},
      {"null deletes", {{"name", nullptr}}, std::nullopt, std::nullopt},
      {"no key deletes", Json::object(), std::nullopt, std::nullopt},
      {"other keys ignored", {{"name", "X"}, {"extra", 5}}, "X", "X"},
      {"as long as the start reads back",
       {{"name", std::string(kPreferenceReadLimit, 'm')}},
       std::string(kPreferenceReadLimit, 'm'),
       std::string(kPreferenceReadLimit, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start_settled();
    // A previous choice is there, and the data folder does not exist yet
    // when the case wants it to be created.
    if (!c.file) {
      // The stream below does not create folders, so the test has to. The other cases leave the
      // folder out and thereby check that the command creates it.
      std::filesystem::create_directories(rig.data_dir());
      std::ofstream(rig.preference_file()) << "Old Mic";
    }
    const auto answer = rig.runtime->invoke("select_microphone", c.args);
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(file_content(rig.preference_file()), c.file);
    EXPECT_EQ(engine_preference(rig), c.preferred);
  }
}

TEST(SelectMicrophone, BadArgumentsAreRejectedWithNothingWrittenOrSent) {
  // The last case is one byte over the limit: if it were saved, the next start could not read it
  // back whole.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"a number", {{"name", 5}}},
      {"a boolean", {{"name", true}}},
      {"an array", {{"name", Json::array({"a"})}}},
      {"an object", {{"name", Json::object()}}},
      {"arguments not an object", Json::array({"name"})},
      {"arguments a string", "name"},
      {"arguments null", nullptr},
      {"longer than the start reads back", {{"name", std::string(kPreferenceReadLimit + 1, 'm')}}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    Rig rig;
    rig.start_settled();
    std::filesystem::create_directories(rig.data_dir());
    // Written after the start, so the engine has not read it. That is why the file must still say
    // "Old Mic" below while the engine reports no preference.
    std::ofstream(rig.preference_file()) << "Old Mic";
    const auto answer = rig.runtime->invoke("select_microphone", args);
    EXPECT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find("name"), std::string::npos) << answer.value;
    EXPECT_EQ(file_content(rig.preference_file()), "Old Mic");
    EXPECT_EQ(engine_preference(rig), std::nullopt) << "the engine still has the start's preference";
  }
}

TEST(SelectMicrophone, FileFailuresAreDroppedAndTheEngineIsStillTold) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
  };
  // The arrangements are made after the start and break the saving at different points: the
  // folder's path cannot be had, the file's place is taken by a folder, or the folder's place by a
  // file. "inside" keeps the folder from being empty, since an empty one could simply be removed.
  const std::vector<Case> cases = {
      {"no data folder", [](Rig& rig) { rig.runtime->script_data_dir(Error("no folder")); }},
      {"the file is a folder",
       [](Rig& rig) { std::filesystem::create_directories(rig.preference_file() / "inside"); }},
      {"the folder is a file",
       [](Rig& rig) {
         // Makes the parent alone: the last part of the path has to stay free for the file written
         // next.
         std::filesystem::create_directories(rig.data_dir().parent_path());
         std::ofstream(rig.data_dir()) << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start_settled();
    c.arrange(rig);
    const auto answer = rig.runtime->invoke("select_microphone", {{"name", "USB Headset"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(engine_preference(rig), "USB Headset");
  }
}

// A pipe or a link where the file should be: the UI thread does not wait for
// a reader of the pipe, answers the next command, and what a link points to
// stays as it was; the choice is saved in a file of its own.
TEST(SelectMicrophone, APipeOrALinkInThePlaceOfTheFile) {
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a link");
    Rig rig;
    rig.start_settled();
    std::filesystem::create_directories(rig.data_dir());
    const auto precious = rig.dir.path() / "precious.txt";
    std::ofstream(precious) << "precious";
    if (pipe) ASSERT_EQ(::mkfifo(rig.preference_file().c_str(), 0600), 0);
    else std::filesystem::create_symlink(precious, rig.preference_file());
    // Filled on the helper's thread and read below; the helper joins that thread before it
    // returns, so the two do not race.
    desktop::InvokeAnswer answer;
    ASSERT_TRUE(returns_without_a_reader(rig.preference_file(), [&] {
      answer = rig.runtime->invoke("select_microphone", {{"name", "NewMic"}});
    })) << "the UI thread waited for a reader";
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(rig.runtime->invoke("status").ok) << "the UI thread answers";
    EXPECT_EQ(file_content(precious), "precious");
    // symlink_status looks at the entry itself. Following the link would find precious.txt, a
    // regular file, and the check would pass with the link still there.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(rig.preference_file())));
    EXPECT_EQ(file_content(rig.preference_file()), "NewMic");
    EXPECT_EQ(engine_preference(rig), "NewMic");
  }
}

TEST(Commands, MissingEngineRejectsNamingTheParameterBeforeABadName) {
  // No Rig here: the builder gets the command handler and no managed state, so neither Engine nor
  // Meter can be found.
  auto runtime = desktop::MemoryRuntime::create();
  desktop::Builder builder;
  builder.invoke_handler(handle_command);
  ASSERT_TRUE(runtime->start(builder).ok());
  for (const char* name : {"status", "toggle", "select_microphone"}) {
    SCOPED_TRACE(name);
    // Two things are wrong at once for "select_microphone", a missing engine and a number for the
    // name. The text has to speak of `engine`, which shows that the engine is looked up before the
    // name is checked.
    const auto answer = runtime->invoke(name, {{"name", 5}});
    EXPECT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    const auto text = answer.value.get<std::string>();
    EXPECT_NE(text.find("`engine`"), std::string::npos) << text;
    EXPECT_NE(text.find(name), std::string::npos) << text;
  }
  // "hide" looks Meter up strictly: a broken invariant on the UI thread.
  EXPECT_NE(testing::panic_message([&] { (void)runtime->invoke("hide"); }).find("quenda::app::meter::Meter"),
            std::string::npos);
}

}  // namespace
}  // namespace quenda::app
