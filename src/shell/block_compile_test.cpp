// The block's compile helper as the app runs it (no display, no environment, its socket as its
// standard input), and the reply that carries its answer.
#include "shell/block_compile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/atomic_file.hpp"
#include "linux/fd.hpp"
#include "linux/helper_process.hpp"
#include "shell/endpoint_block_rules.hpp"
#include "support/private_display.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::tray {
namespace {

namespace fs = std::filesystem;
using Outcome = CompileReply::Outcome;

const std::string kOtherId = "pelmoran-endpoint-block-" + std::string(32, '0');

std::expected<std::string, std::string> run_helper(std::vector<std::string> args) {
  return ask_block_compiler(PELMORAN_BLOCK_COMPILE, std::move(args), kBlockCompileTimeout);
}

// Whether the store in `folder`, as the app's own process opens it, holds a list under `id`.
bool loads(const fs::path& folder, const std::string& id) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  std::optional<bool> loaded;
  webkit_user_content_filter_store_load(
      store, id.c_str(), nullptr,
      [](GObject* from, GAsyncResult* result, gpointer data) {
        auto* filter = webkit_user_content_filter_store_load_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(from), result, nullptr);
        if (filter != nullptr) webkit_user_content_filter_unref(filter);
        *static_cast<std::optional<bool>*>(data) = filter != nullptr;
      },
      &loaded);
  EXPECT_TRUE(testing::spin_until([&] { return loaded.has_value(); }));
  g_object_unref(store);
  return loaded.value_or(false);
}

TEST(BlockCompile, TheHelperCompilesUnderItsOwnNameAndTheAppLoadsIt) {
  testing::TempFolder data;
  const fs::path folder = data / "webview-filters";
  // What a compile killed at its bound left, with a file in it: swept by the next one.
  const fs::path killed = data / (std::string(kCompileScratchPrefix) + "Ab12Cd");
  fs::create_directories(killed);
  std::ofstream(killed / "ContentRuleList-Ab12Cd") << "half";
  const std::string id = endpoint_block_id();
  ASSERT_TRUE(is_endpoint_block_id(id)) << id;
  const auto got = run_helper({folder.string(), id});
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto reply = decode_compile_reply(*got);
  ASSERT_TRUE(reply.has_value()) << *got;
  EXPECT_EQ(reply->outcome, Outcome::kCompiled) << reply->words;
  // The app's start reads the engine's file name to skip a lookup that would miss: a list stored
  // under another name would be compiled again at every start.
  EXPECT_TRUE(fs::is_regular_file(folder / stored_list_file(id)));
  // Nothing but the store is left beside it: neither this compile's temporary folder nor the
  // killed one's.
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(data.path())) beside.push_back(entry.path());
  EXPECT_EQ(beside, std::vector<fs::path>{folder});
  EXPECT_TRUE(loads(folder, id));
  EXPECT_FALSE(loads(folder, kOtherId));
}

// What ties the stored list under `id` in `folder` to its rules, read as the app reads it.
bool tied(const fs::path& folder, const std::string& id) {
  const auto made_from =
      files::read_regular_file(folder / made_from_file(id), files::Symlinks::kRefuse, 4096);
  const auto list = files::read_regular_file(folder / stored_list_file(id),
                                             files::Symlinks::kRefuse, kStoredListLimit);
  const auto rules = endpoint_block_rules();
  return made_from && list && rules && made_from_matches(*made_from, id, *rules, *list);
}

// Two instances starting at once on one home (two logins, a double click) each run the helper:
// neither sweeps the other's temporary folder from under it, both compile, and the list stored
// is tied to its rules. A temporary folder that a running compile holds stays; one that nothing
// holds (a killed compile's) goes.
TEST(BlockCompile, TwoHelpersAtOnceNeitherFailsTheOther) {
  const std::string id = endpoint_block_id();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempFolder data;
    const fs::path folder = data / "webview-filters";
    std::optional<std::expected<std::string, std::string>> got[2];
    std::thread second([&] { got[1] = run_helper({folder.string(), id}); });
    got[0] = run_helper({folder.string(), id});
    second.join();
    for (const auto& one : got) {
      ASSERT_TRUE(one.has_value() && one->has_value()) << (one ? one->error() : "");
      const auto reply = decode_compile_reply(**one);
      ASSERT_TRUE(reply.has_value()) << **one;
      EXPECT_EQ(reply->outcome, Outcome::kCompiled) << reply->words;
    }
    EXPECT_TRUE(tied(folder, id));
    EXPECT_TRUE(loads(folder, id));
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(data.path())) beside.push_back(entry.path());
    EXPECT_EQ(beside, std::vector<fs::path>{folder});
  }

  testing::TempFolder data;
  const fs::path held = data / (std::string(kCompileScratchPrefix) + "Held01");
  const fs::path left = data / (std::string(kCompileScratchPrefix) + "Left01");
  fs::create_directories(held);
  fs::create_directories(left);
  const io::Fd lock(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  const auto got = run_helper({(data / "webview-filters").string(), id});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "compiled\n");
  EXPECT_TRUE(fs::is_directory(held)) << "a running compile's folder was swept";
  EXPECT_FALSE(fs::exists(left)) << "a killed compile's folder stayed";
}

// The tie is exact: another list under the name, other rules, a tie of another name, or one cut
// short does not pass.
TEST(BlockCompile, TheTieNamesTheListsBytes) {
  const std::string id = endpoint_block_id();
  const std::string text = made_from_text(id, "[rules]", "list bytes");
  EXPECT_TRUE(made_from_matches(text, id, "[rules]", "list bytes"));
  EXPECT_FALSE(made_from_matches(text, id, "[rules]", "list bytez"));
  EXPECT_FALSE(made_from_matches(text, id, "[other rules]", "list bytes"));
  EXPECT_FALSE(made_from_matches(text, kOtherId, "[rules]", "list bytes"));
  EXPECT_FALSE(made_from_matches(text.substr(0, text.size() - 1), id, "[rules]", "list bytes"));
  EXPECT_FALSE(made_from_matches(made_from_text(kOtherId, "[rules]", "list bytes"), id, "[rules]",
                                 "list bytes"));
  EXPECT_FALSE(made_from_matches("", id, "", ""));
  EXPECT_NE(made_from_text(id, "[rules]", "list bytes"),
            made_from_text(id, "[other rules]", "list bytes"));
}

// The store's disk has no room: the helper says so in those words, not only in the engine's
// ("Internal I/O error"), and stores nothing. Run where this user may make a mount namespace.
TEST(BlockCompile, AFullDiskIsSaidAsSo) {
  if (std::system("/usr/bin/unshare --user --map-root-user --mount true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace for this user here";
  }
  testing::TempFolder data;
  const fs::path helpers = data / "helpers";
  fs::create_directories(helpers);
  fs::create_symlink(PELMORAN_STAND_IN, helpers / "in-full-disk");
  const fs::path disk = data / "disk";
  fs::create_directories(disk);
  const auto got = ask_block_compiler(helpers / "in-full-disk",
                                      {(disk / "webview-filters").string(), endpoint_block_id()},
                                      kBlockCompileTimeout);
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto reply = decode_compile_reply(*got);
  ASSERT_TRUE(reply.has_value()) << *got;
  EXPECT_EQ(reply->outcome, Outcome::kFailed);
  EXPECT_TRUE(reply->words.starts_with("the disk that holds " + disk.string() + " is full ("))
      << reply->words;
  EXPECT_TRUE(fs::is_empty(disk));
}

// A request that the helper refuses leaves the store as it was, and says why.
TEST(BlockCompile, TheHelperRefusesWhatItCannotCompileAndSaysWhy) {
  testing::TempFolder data;
  const fs::path not_a_folder = data / "file";
  std::ofstream(not_a_folder) << "not a folder";
  const std::string id = endpoint_block_id();
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string words;  // empty: any words
  };
  const Case cases[] = {
      {{"webview-filters", id}, Outcome::kFailed, "the folder is not absolute"},
      {{data.path().string(), id + "0"}, Outcome::kFailed, "not a name of the block: " + id + "0"},
      {{data.path().string(), "pelmoran-endpoint-block-" + std::string(32, 'G')},
       Outcome::kFailed,
       "not a name of the block: pelmoran-endpoint-block-" + std::string(32, 'G')},
      // An app of another build: the helper answers the name that its own build gives.
      {{data.path().string(), kOtherId}, Outcome::kOtherBuild, id},
      {{not_a_folder.string(), id}, Outcome::kFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto got = run_helper(c.args);
    ASSERT_TRUE(got.has_value()) << got.error();
    const auto reply = decode_compile_reply(*got);
    ASSERT_TRUE(reply.has_value()) << *got;
    EXPECT_EQ(reply->outcome, c.outcome);
    if (!c.words.empty()) {
      EXPECT_EQ(reply->words, c.words);
    }
    EXPECT_FALSE(reply->words.empty());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(data.path()), fs::directory_iterator()), 1)
      << "a refused request stored nothing";
  EXPECT_EQ(run_helper({data.path().string()}).error(), "the helper ended with status 2");
}

// The reply is read exactly: anything but a line that the helper writes is garbage, and the
// engine's words reach the app's line printable and bounded.
TEST(BlockCompile, ReplyLines) {
  const std::string id = endpoint_block_id();
  EXPECT_EQ(encode_compile_reply({}), "compiled\n");
  EXPECT_EQ(encode_compile_reply({Outcome::kOtherBuild, id}), "other " + id + "\n");
  EXPECT_EQ(encode_compile_reply({Outcome::kFailed, "no\nspace\x1b"}), "failed no space \n");
  EXPECT_EQ(encode_compile_reply({Outcome::kFailed, "\n"}), "failed the engine gave no reason\n");
  const std::string cut = encode_compile_reply({Outcome::kFailed, std::string(500, 'x')});
  EXPECT_EQ(cut, "failed " + std::string(kCompileWordsLimit, 'x') + "\n");
  for (const CompileReply& reply : {CompileReply{}, CompileReply{Outcome::kOtherBuild, id},
                                    CompileReply{Outcome::kFailed, "disk full"}}) {
    const auto back = decode_compile_reply(encode_compile_reply(reply));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->outcome, reply.outcome);
    EXPECT_EQ(back->words, reply.words);
  }
  for (const std::string& garbage : std::vector<std::string>{
           "", "compiled", "compiled\n\n", "compiled \n", "other \n", "other " + id + "0\n",
           "other not-a-block\n", "failed \n", "failed a\x1b[2Jb\n", "failed \xff\n",
           "failed " + std::string(kCompileWordsLimit + 1, 'x') + "\n", "ok\n"}) {
    EXPECT_EQ(decode_compile_reply(garbage), std::nullopt) << ::testing::PrintToString(garbage);
  }
}

}  // namespace
}  // namespace pelmoran::tray
