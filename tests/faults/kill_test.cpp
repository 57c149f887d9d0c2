// The program killed in the middle of a run, again and again: whatever stands under a real name
// at the destination is a whole file, and a rerun finishes the copy.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "tests/faults/fault_support.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr time_t kTime = 1'710'072'000;
constexpr int kKills = 6;

// Run with the unnamed temporary the file system offers, or with the hidden named one.
class KillTest : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Temporaries, KillTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Named") : std::string("Unnamed");
                         });

TEST_P(KillTest, NoFileUnderItsNameIsEverPartialAndARerunCompletes) {
  const bool named = GetParam();
  TempTree tree;
  const std::string src = tree.MakeFolder("src") + "/";
  const std::string dst = tree.MakeFolder("dst") + "/";
  const int64_t sizes[] = {48 * kMiB, 48 * kMiB, 56 * kMiB, 64 * kMiB};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    WriteWordFile(src + name, sizes[i], 100 + i);
    tree.SetTime("src/" + name, kTime + i, 1000 * i + 1);
  }
  // One file replaces an older copy, which must survive whole until the new one is whole.
  auto fresh_destination = [&] {
    std::filesystem::remove_all(dst);
    tree.MakeFolder("dst");
    WriteWordFile(dst + "f2.bin", 1 * kMiB, 999);
    tree.SetTime("dst/f2.bin", kTime - 1000);
  };
  fresh_destination();
  const FileFacts old_f2 = ReadFacts(dst + "f2.bin");
  const TreeFacts source = ReadTree(src);

  auto arguments = [&](const std::string& to) {
    std::vector<std::string> words;
    if (named) words.push_back("--named-temporary");
    words.push_back(src);
    words.push_back(to);
    return words;
  };

  // How long one whole run takes here, to kill within it.
  const std::string scratch = tree.Path("scratch/");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(RunDriver(arguments(scratch)).status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - began).count();
  std::filesystem::remove_all(scratch);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> moment(whole / 20, whole * 19 / 20);
  // ".<name>.vireon-XXXXXX", the hidden temporary's name.
  const std::regex temporary_name(R"(\.(f\d\.bin)\.vireon-[A-Za-z0-9]{6})");

  // Kills go on until kKills of them have met a run in progress; a run that ended first has
  // its destination put back, so that the next kill again meets a run with work to do.
  int landed = 0;
  int attempts = 0;
  size_t hidden_seen = 0;
  std::string story;
  while (landed < kKills && attempts++ < 10 * kKills) {
    SCOPED_TRACE("attempt " + std::to_string(attempts) + ", seed " + std::to_string(seed));
    const DriverProcess driver = StartDriver(arguments(dst));
    ASSERT_GT(driver.pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(driver.pid, SIGKILL);
    const DriverResult result = FinishDriver(driver);
    if (!result.exited) ++landed;

    const TreeFacts now = ReadTree(dst);
    for (const auto& [name, facts] : now) {
      const auto expected = source.find(name);
      ASSERT_NE(expected, source.end()) << Printable(name);
      const bool whole_new = facts.size == expected->second.size &&
                             facts.hash == expected->second.hash &&
                             facts.mtime.tv_sec == expected->second.mtime.tv_sec &&
                             facts.mtime.tv_nsec == expected->second.mtime.tv_nsec;
      const bool whole_old = name == "f2.bin" && facts.hash == old_f2.hash &&
                             facts.size == old_f2.size;
      EXPECT_TRUE(whole_new || whole_old) << name << " is neither the old nor the new file";
    }
    for (const std::string& hidden : HiddenEntries(dst)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(hidden, match, temporary_name))
          << "visible debris: " << Printable(hidden);
      if (!named) {
        // An unnamed temporary gets a name only to replace an older file, and only once whole.
        EXPECT_EQ(match[1].str(), "f2.bin") << hidden;
        const FileFacts facts = ReadFacts(dst + hidden);
        EXPECT_EQ(facts.hash, source.at("f2.bin").hash) << hidden;
      }
    }
    hidden_seen += HiddenEntries(dst).size();
    if (result.exited) {
      story += " (ended)";
      fresh_destination();
    } else {
      story += " " + std::to_string(now.size());
    }
  }
  std::printf("kills meeting a run: %d in %d attempts; files whole after each:%s; hidden "
              "temporaries seen: %zu; a whole run takes %ld us\n",
              landed, attempts, story.c_str(), hidden_seen, static_cast<long>(whole));

  const DriverResult rerun = RunDriver(arguments(dst));
  EXPECT_EQ(rerun.status, 0) << rerun.output;
  ExpectSameTrees(source, ReadTree(dst));
}

}  // namespace
