// The confirmations whose answer the page has not yet been seen to take, against a model: the
// bridge's word, the page going away and the bounds running out, in any order.
#include "prox_page/awaited_takes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace pelmoran::prox_page {
namespace {

// A reported order of events, as a row: the answer left, then the page reloaded before its fetch
// resolved; the bridge's word for the older pairing, or a bound of the older wait, after a newer
// answer left; the bound after the word.
TEST(AwaitedTakes, OnlyTheBridgesWordForItsOwnPairingKeepsOne) {
  const struct {
    const char* name;
    std::vector<std::string> steps;  // "await X", "took X", "withheld X", "expire N", "gone"
    std::vector<std::string> undone;
  } cases[] = {
      {"taken", {"await a", "took a", "expire 1", "gone"}, {}},
      {"the page reloaded first", {"await a", "gone", "took a", "expire 1"}, {"a"}},
      {"no word in time", {"await a", "expire 1", "took a", "gone"}, {"a"}},
      {"a later pairing after an undo", {"await a", "gone", "await b", "took b", "gone"}, {"a"}},
      {"word for the older keeps no newer",
       {"await a", "took a", "await b", "took a", "expire 2"},
       {"b"}},
      {"the older bound leaves the newer",
       {"await a", "took a", "await b", "expire 1", "gone"},
       {"b"}},
      {"withheld: the bridge undoes it", {"await a", "withheld a", "expire 1", "gone"}, {}},
      {"awaited again: the newest bound", {"await a", "await a", "expire 1", "took a"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> undone;
    {
      AwaitedTakes takes([&](const std::string& id) { undone.push_back(id); });
      for (const auto& step : c.steps) {
        const auto space = step.find(' ');
        const std::string verb = step.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : step.substr(space + 1);
        if (verb == "await") (void)takes.await(arg);
        if (verb == "took") (void)takes.taken(arg);
        if (verb == "withheld") takes.withheld(arg);
        if (verb == "expire") takes.expire(std::stoull(arg));
        if (verb == "gone") takes.page_gone();
      }
      EXPECT_EQ(undone, c.undone) << c.name;
    }
    // The view's end undoes nothing more: every row ends with nothing awaited or gone.
  }
  // The view destroyed while an answer is awaited undoes its pairing.
  std::vector<std::string> undone;
  {
    AwaitedTakes takes([&](const std::string& id) { undone.push_back(id); });
    (void)takes.await("a");
  }
  EXPECT_EQ(undone, std::vector<std::string>{"a"});
}

// Seeded random orders of answers leaving, the bridge's word (for any pairing, awaited or not),
// withheld answers, bounds (of any wait, current or not) and the page going away; after every
// step each pairing is undone at most once, never once taken or withheld, and exactly when its
// own wait ended without word.
TEST(AwaitedTakes, ModelOfAnyOrder) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::map<std::string, int> undone_count;
    AwaitedTakes takes([&](const std::string& id) {
      ++undone_count[id];
      // The undo may come back to the list, as the app's does through its own answer.
      EXPECT_FALSE(takes.taken(id));
    });
    std::map<std::uint64_t, std::string> tokens;   // every wait begun
    std::map<std::string, std::uint64_t> awaited;  // the model: pairing -> its current wait
    std::set<std::string> kept;                    // taken or withheld while awaited
    std::set<std::string> expected_undone;
    int pairings = 0;
    for (int step = 0; step < 60; ++step) {
      const auto any_pairing = [&] {
        return "p" + std::to_string(std::uniform_int_distribution(0, pairings)(random));
      };
      switch (std::uniform_int_distribution(0, 4)(random)) {
        case 0: {
          const std::string id = "p" + std::to_string(++pairings);
          const auto token = takes.await(id);
          EXPECT_EQ(tokens.count(token), 0u);
          tokens[token] = id;
          awaited[id] = token;
          break;
        }
        case 1: {
          const std::string id = any_pairing();
          const bool was_awaited = awaited.erase(id) == 1;
          EXPECT_EQ(takes.taken(id), was_awaited);
          if (was_awaited) kept.insert(id);
          break;
        }
        case 2: {
          const std::string id = any_pairing();
          if (awaited.erase(id) == 1) kept.insert(id);
          takes.withheld(id);
          break;
        }
        case 3: {
          if (tokens.empty()) break;
          auto it = tokens.begin();
          std::advance(it,
                       std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(random));
          const auto found = awaited.find(it->second);
          if (found != awaited.end() && found->second == it->first) {
            expected_undone.insert(it->second);
            awaited.erase(found);
          }
          takes.expire(it->first);
          break;
        }
        case 4:
          for (const auto& [id, token] : awaited) expected_undone.insert(id);
          awaited.clear();
          takes.page_gone();
          break;
      }
      ASSERT_EQ(takes.awaited(), awaited.size()) << "step " << step;
      std::set<std::string> undone;
      for (const auto& [id, count] : undone_count) {
        ASSERT_EQ(count, 1) << id;
        ASSERT_EQ(kept.count(id), 0u) << id;
        undone.insert(id);
      }
      ASSERT_EQ(undone, expected_undone) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace pelmoran::prox_page
