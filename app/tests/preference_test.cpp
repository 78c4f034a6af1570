// The preferred-microphone file: trimming, what counts as no preference,
// and writing it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app_test_support.hpp"
#include "preference/preference.hpp"

namespace quenda::app {
namespace {

using app_testing::returns_without_a_reader;
using app_testing::TempDir;

// White space is matched as whole UTF-8 sequences, not single bytes, so a name ending in a
// multi-byte letter keeps its last byte.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // One literal is split before "fono" because a hex escape takes every hex digit that follows:
  // written in one piece, the `f` would become part of the escape.
  const std::vector<Case> cases = {
      {"  Desk Mic\r\n", "Desk Mic"},
      {"\t\v\f Mic \n", "Mic"},
      {"Mic  One", "Mic  One"},
      {"\xc2\xa0Mic\xc2\xa0", "Mic"},          // U+00A0
      {"\xe3\x80\x80Mic\xe3\x80\x80", "Mic"},  // U+3000
      {"\xc2\x85\xe1\x9a\x80Mic\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "Mic"},
      {"Mic\xc2\xa0One", "Mic\xc2\xa0One"},    // inside stays
      {"\xe2\x80\x8bMic", "\xe2\x80\x8bMic"},  // U+200B is no white space
      {"Micr\xc3\xb3"
       "fono \xe6\x97\xa5 ",
       "Micr\xc3\xb3"
       "fono \xe6\x97\xa5"},
      {"\xf0\x9f\x8e\xa4 ", "\xf0\x9f\x8e\xa4"},
      {" \r\n\t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Prints unprintable bytes as escapes, so that a failing case can be told from its neighbours.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.expected);
  }
}

TEST(ReadPreference, GivesTheTrimmedNameOrNone) {
  TempDir dir;
  const auto file = dir.path() / "microphone";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  // The limit itself is accepted and one byte more gives no preference, not a shortened name. The
  // binary case passes its length, 16, because a plain literal would end at the first zero byte.
  const std::vector<Case> cases = {
      {"a name", "USB Headset", "USB Headset"},
      {"spaces, CR and LF", "  USB Headset\r\n", "USB Headset"},
      {"white space only", "  \r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"invalid UTF-8", "Mic \xc3\x28", std::nullopt},
      {"an overlong form", "\xc0\xaf", std::nullopt},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), std::nullopt},
      {"at the size limit", std::string(kPreferenceReadLimit, 'a'), std::string(kPreferenceReadLimit, 'a')},
      {"over the size limit", std::string(kPreferenceReadLimit + 1, 'a'), std::nullopt},
      {"huge", std::string(4 * kPreferenceReadLimit, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary, closed and flushed at the end of the statement, before the read.
    // Truncation keeps a long case from leaving its tail behind a shorter one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(read_preference(file), c.expected);
  }
}

TEST(ReadPreference, OnlyARegularFileIsRead) {
  TempDir dir;
  EXPECT_EQ(read_preference(dir.path() / "missing"), std::nullopt);
  std::filesystem::create_directories(dir.path() / "folder");
  EXPECT_EQ(read_preference(dir.path() / "folder"), std::nullopt);
  // A pipe would block a plain read until a writer came.
  const auto fifo = dir.path() / "fifo";
  // Nothing ever opens the other end, so a read that waited for a writer would hang the whole test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_preference(fifo), std::nullopt);
  // A link to a regular file is followed.
  std::ofstream(dir.path() / "real") << "Mic";
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(read_preference(dir.path() / "link"), "Mic");
}

// `nullopt` means the file could not be opened, an empty string that it is there but empty; the
// tests for storing "" and for deleting rely on the difference. Links are followed, so this alone
// does not show what kind of entry stands at `path`.
std::optional<std::string> content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// symlink_status() looks at the entry itself. Asking is_regular_file() about the path would follow
// a link and accept one that leads to a regular file.
bool is_plain_file(const std::filesystem::path& path) {
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
}

// Names in `dir` other than `keep`: what a write left behind.
std::vector<std::string> other_entries(const std::filesystem::path& dir, const std::string& keep) {
  // The order of a directory listing is unspecified, so callers compare against at most one
  // expected name.
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename() != keep) out.push_back(entry.path().filename());
  return out;
}

TEST(StorePreference, WritesTheBytesCreatesFoldersAndDeletes) {
  TempDir dir;
  // Neither "a" nor "b" exists yet; the first store has to create both.
  const auto file = dir.path() / "a" / "b" / "microphone";
  // The spaces are stored as given; trimming belongs to reading.
  EXPECT_TRUE(store_preference(file, std::string(" Mic\xc3\xb3 ")).ok());
  EXPECT_EQ(content_of(file), " Mic\xc3\xb3 ");
  EXPECT_TRUE(store_preference(file, std::string("B")).ok());
  EXPECT_EQ(content_of(file), "B") << "replaced, not appended";
  // An empty string leaves an empty file, while `nullopt` below removes the file. Both read back
  // as no preference.
  EXPECT_TRUE(store_preference(file, std::string("")).ok());
  EXPECT_EQ(content_of(file), "");
  EXPECT_TRUE(other_entries(file.parent_path(), "microphone").empty()) << "no temporary file left";
  EXPECT_TRUE(store_preference(file, std::nullopt).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(store_preference(file, std::nullopt).ok()) << "a missing file is no error";
}

// A folder with the preference file's path taken by what `arrange` puts
// there, beside another file, "precious.txt", that must never change.
struct Place {
  using Arrange = void (*)(const std::filesystem::path& file, const std::filesystem::path& target);
  // The member initialisers have run by now, so the folder and both paths exist before `arrange`
  // uses them. "precious.txt" is written first because a link may be made to point at it.
  explicit Place(Arrange arrange) {
    std::ofstream(target) << "precious";
    arrange(file, target);
  }
  // Must stay the first member: `file` and `target` are built from it, and members are initialised
  // in the order of their declaration.
  TempDir dir;
  const std::filesystem::path file = dir.path() / "microphone";
  const std::filesystem::path target = dir.path() / "precious.txt";
};

void a_file(const std::filesystem::path& file, const std::filesystem::path&) { std::ofstream(file) << "Old"; }
// create_symlink() takes what the link points to first and the link's own path second.
void a_link(const std::filesystem::path& file, const std::filesystem::path& target) {
  std::filesystem::create_symlink(target, file);
}
// "nowhere" is never created. A write that followed the link would create it, and the listing of
// other entries would then show it.
void a_dangling_link(const std::filesystem::path& file, const std::filesystem::path& target) {
  std::filesystem::create_symlink(target.parent_path() / "nowhere", file);
}
// A failing ASSERT returns only from this helper, not from the test that called it, and it
// compiles only because the helper returns void.
void a_pipe(const std::filesystem::path& file, const std::filesystem::path&) {
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
}
void a_folder(const std::filesystem::path& file, const std::filesystem::path&) {
  std::filesystem::create_directory(file);
}

// What stands at the preference file's path before a write: the write puts a
// regular file with the name there, touches nothing the old entry pointed
// to, and returns although nothing reads a pipe.
TEST(StorePreference, ReplacesWhateverStandsThereWithoutFollowingOrBlocking) {
  const std::vector<std::pair<const char*, Place::Arrange>> cases = {
      {"a regular file", a_file},
      {"a link to another file", a_link},
      {"a dangling link", a_dangling_link},
      {"a pipe", a_pipe},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    Place place(arrange);
    // Starts as an error, so that an action that never ran cannot pass for a successful write.
    Result<void> stored = Error("not run");
    ASSERT_TRUE(returns_without_a_reader(place.file, [&] {
      stored = store_preference(place.file, std::string("NewMic"));
    })) << "the write waited for a reader";
    EXPECT_TRUE(stored.ok()) << stored.error().message();
    // The kind is checked besides the content, because content_of() would find "NewMic" through a
    // surviving link as well.
    EXPECT_TRUE(is_plain_file(place.file));
    EXPECT_EQ(content_of(place.file), "NewMic");
    EXPECT_EQ(content_of(place.target), "precious");
    // Catches both a leftover temporary file and a "nowhere" created through the dangling link.
    EXPECT_EQ(other_entries(place.dir.path(), "microphone"), std::vector<std::string>{"precious.txt"});
  }
}

// A regular file cannot take a directory's place, not even an empty one's, so the store has to
// fail after its new content may already be on disk; the last check makes sure that none of it
// stays.
TEST(StorePreference, AFolderInThePlaceFailsTheWriteAndIsKept) {
  Place place(a_folder);
  EXPECT_FALSE(store_preference(place.file, std::string("NewMic")).ok());
  EXPECT_TRUE(std::filesystem::is_directory(place.file));
  EXPECT_EQ(other_entries(place.dir.path(), "microphone"), std::vector<std::string>{"precious.txt"})
      << "the temporary file is removed";
}

// Choosing the system default removes the file, or a link in its place
// (never what the link points to); anything else of that name stays.
TEST(StorePreference, TheSystemDefaultRemovesOnlyAFileOrALink) {
  struct Case {
    const char* name;
    Place::Arrange arrange;
    // Serves for two checks: whether the call succeeds and whether the entry is gone. An entry
    // that is kept must therefore be reported as a failure, not passed over.
    bool removed;
  };
  // The folder is empty on purpose: a plain std::filesystem::remove() would delete it, and the
  // pipe too, so these two cases hold only if the kind of entry is looked at first.
  const std::vector<Case> cases = {
      {"a regular file", a_file, true},
      {"a link", a_link, true},
      {"an empty folder", a_folder, false},
      {"a pipe", a_pipe, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place place(c.arrange);
    const auto removed = store_preference(place.file, std::nullopt);
    EXPECT_EQ(removed.ok(), c.removed);
    // Asks about the entry itself; following a link would report on its target instead.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(place.file)), !c.removed);
    EXPECT_EQ(content_of(place.target), "precious");
  }
}

// A full disk: the write fails and the previous file is whole. A small tmpfs
// stands for the disk; it is mounted in a child process's own mount
// namespace, which ends with the child, so nothing is left mounted.
TEST(StorePreference, AFullDiskLeavesThePreviousFileWhole) {
  TempDir dir;
  const auto mount_point = dir.path() / "disk";
  std::filesystem::create_directory(mount_point);
  // The exit status is the child's only way to report, since a gtest failure recorded there would
  // stay in its own copy of memory. Each value names the step that went wrong.
  enum Outcome { kWhole = 0, kNoMount = 10, kNotFull = 11, kStored = 12, kChanged = 13 };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Every path in this branch ends in _exit(). Returning would run the remaining tests a second
  // time, and the destructor of `dir` would run in the child as well as in the parent.
  if (child == 0) {
    // The order counts: a new mount namespace first, then every mount in it made private, and only
    // then the tmpfs. Without the middle step the new mount could spread back to the parent's
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(kNoMount);
    const auto file = mount_point / "microphone";
    // Stored while there is still room, to have a previous file that the failing write could
    // damage.
    if (!store_preference(file, std::string("Old Mic")).ok()) ::_exit(kNotFull);
    // Fill what is left.
    const int filler = ::open((mount_point / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'x');
    // Short writes count as progress; the loop ends when write() returns an error because no space
    // is left.
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    // Needs 8192 bytes on a disk that the filler has used up, so success here would be a false
    // report.
    if (store_preference(file, std::string(8192, 'N')).ok()) ::_exit(kStored);
    // Only the filler may stand beside the preference file; a half-written temporary file would
    // show up in the list.
    if (content_of(file) != "Old Mic" ||
        other_entries(mount_point, "microphone") != std::vector<std::string>{"filler"})
      ::_exit(kChanged);
    ::_exit(kWhole);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this comes before any use of
  // WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  // Checked first, because without the mount nothing was tested, which is a skip and not a
  // failure.
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
  EXPECT_NE(WEXITSTATUS(status), kNotFull) << "the first write failed";
  EXPECT_NE(WEXITSTATUS(status), kStored) << "a write to a full disk reported success";
  EXPECT_NE(WEXITSTATUS(status), kChanged) << "the previous file changed or a temporary file stayed";
  // The lines above only add a message for known outcomes; this one also catches any other exit
  // status.
  EXPECT_EQ(WEXITSTATUS(status), kWhole);
}

}  // namespace
}  // namespace quenda::app
