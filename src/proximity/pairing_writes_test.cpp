// The pairing's one writer: the prox ops that change the pairing run on threads of their own
// through the desktop endpoint's handler, each held before every take of the proximity lock and
// in every seal, and let go one hold at a time in an order that a seed (or a table row) picks.
// After every step the pairing in memory is the one that the answers gave, a sealed answer reached
// only the phone of a pairing put in place, and whenever nothing is held the file holds exactly
// the pairing in memory (or is gone); after a seal or a write that failed, the same pairing with
// its margin or baseline possibly behind, until the next change once the key and disk are back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.hpp"
#include "codec/uuid.hpp"
#include "fakes/fake_prox_hooks.hpp"
#include "fakes/fake_store_protector.hpp"
#include "linux/sealed_file.hpp"
#include "phone/simulated_phone.hpp"
#include "prox_page/answers.hpp"
#include "prox_page/handler.hpp"
#include "proximity/events.hpp"
#include "proximity/pairing_store.hpp"
#include "proximity/prox_ops.hpp"
#include "proximity/prox_thread.hpp"
#include "random/random.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::prox {
namespace {

using namespace std::chrono_literals;

// kRetry: the phone-nearby thread's tick, which reads the stored pairing while the user's key was
// out of reach at start.
enum class Op { kStart, kConfirm, kCancel, kUnpair, kSignedOut, kMargin, kBaseline, kRetry };

const char* name_of(Op op) {
  switch (op) {
    case Op::kStart:
      return "start";
    case Op::kConfirm:
      return "confirm";
    case Op::kCancel:
      return "cancel";
    case Op::kUnpair:
      return "unpair";
    case Op::kSignedOut:
      return "signed-out";
    case Op::kMargin:
      return "margin";
    case Op::kBaseline:
      return "baseline";
    case Op::kRetry:
      return "retry";
  }
  return "?";
}

// The holds of the op threads. A thread of an op knows its slot; any other thread (the test's own)
// passes every hold.
class Holds {
 public:
  enum class At { kLock, kSeal, kOpen };

  static thread_local int slot;

  // True when the step that let it go asked for the work behind the hold to fail.
  bool hold(At at) {
    if (slot < 0) return false;
    std::unique_lock lock(m_);
    if (open_) return false;
    held_[slot] = at;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || !held_.contains(slot); });
    return failing_.erase(slot) > 0;
  }
  void release(int s, bool fail = false) {
    std::lock_guard lock(m_);
    if (fail) failing_.insert(s);
    held_.erase(s);
    changed_.notify_all();
  }
  void finished(int s) {
    std::lock_guard lock(m_);
    done_.push_back(s);
    changed_.notify_all();
  }
  // Every one of `started` threads held or finished; false after `within`.
  bool settle(int started, std::chrono::milliseconds within = 20s) {
    std::unique_lock lock(m_);
    return changed_.wait_for(
        lock, within, [&] { return static_cast<int>(held_.size() + done_.size()) == started; });
  }
  std::map<int, At> held() {
    std::lock_guard lock(m_);
    return held_;
  }
  // Every hold passes from now on: the test is ending.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::map<int, At> held_;
  std::vector<int> done_;
  std::set<int> failing_;
  bool open_ = false;
};
thread_local int Holds::slot = -1;

// The user's key as a readable stand-in, every seal and every opening held; one let go as failing
// finds the key out of reach (a locked keyring).
class HeldProtector final : public store::StoreProtector {
 public:
  explicit HeldProtector(Holds& holds) : holds_(holds) {}
  std::expected<std::vector<std::uint8_t>, store::ProtectError> protect_bytes(
      std::string_view label, std::span<const std::uint8_t> plaintext) override {
    if (holds_.hold(Holds::At::kSeal)) return std::unexpected(store::ProtectError::kKeyUnavailable);
    return key_.protect_bytes(label, plaintext);
  }
  std::expected<secret::SecretBytes, store::ProtectError> unprotect_bytes(
      std::string_view label, std::span<const std::uint8_t> blob) override {
    if (holds_.hold(Holds::At::kOpen)) return std::unexpected(store::ProtectError::kKeyUnavailable);
    return key_.unprotect_bytes(label, blob);
  }

 private:
  Holds& holds_;
  testing::FakeStoreProtector key_;
};

// The published ops, held before every take of the proximity lock.
class HeldOps final : public prox_page::ProxService {
 public:
  HeldOps(PublishedProxOps& ops, Holds& holds) : ops_(ops), holds_(holds) {}
  bool stopped() const override { return ops_.stopped(); }
  ext_unlock::PhoneUnlockState& shared() override { return ops_.shared(); }
  std::mutex& proximity_lock() override {
    holds_.hold(Holds::At::kLock);
    return ops_.proximity_lock();
  }
  prox_page::ProxCore& core() override { return ops_.core(); }
  prox_page::SettingsWrites& settings_writes() override { return ops_.settings_writes(); }
  std::optional<proximity::SealedPairing> seal_pairing(
      const proximity::PcPairingRecord& record) override {
    return ops_.seal_pairing(record);
  }
  void save_pairing(const proximity::DeferredPairingSave& save) override {
    ops_.save_pairing(save);
  }

 private:
  PublishedProxOps& ops_;
  Holds& holds_;
};

std::string text_of(const json::SecretJson& body, const char* key) {
  if (!body.contains(key)) return {};
  return std::string(body.at(key).get_ref<const secret::SecretString&>().view());
}

std::string hex_of(const std::optional<proximity::PcPairingRecord>& record) {
  return record ? codec::hex_encode(record->pairing_id) : "none";
}

bool same_record(const proximity::PcPairingRecord& a, const proximity::PcPairingRecord& b) {
  return a.pairing_id == b.pairing_id && a.phone_pub == b.phone_pub &&
         a.phone_name == b.phone_name && a.baseline_dbm == b.baseline_dbm &&
         a.far_margin_db == b.far_margin_db && a.s_pc.size() == b.s_pc.size() &&
         std::equal(a.s_pc.span().begin(), a.s_pc.span().end(), b.s_pc.span().begin()) &&
         a.v_pc.size() == b.v_pc.size() &&
         std::equal(a.v_pc.span().begin(), a.v_pc.span().end(), b.v_pc.span().begin());
}

// One step: an op begun on a thread of its own, the hold of a thread let go (its seal or opening
// failing, when asked), the disk refusing every write from now on, or no longer, or the file
// expected to match the memory exactly again after a failure.
struct Step {
  enum Kind { kBegin, kRelease, kDiskFull, kDiskFree, kExact } kind;
  Op op = Op::kStart;  // kBegin
  int slot = 0;        // kRelease: the thread, numbered from 0 in the order begun
  bool fail = false;   // kRelease
};
Step begin(Op op) { return {Step::kBegin, op, 0}; }
Step release(int slot) { return {Step::kRelease, Op::kStart, slot}; }
Step release_failing(int slot) { return {Step::kRelease, Op::kStart, slot, true}; }
Step disk_full() { return {Step::kDiskFull}; }
Step disk_free() { return {Step::kDiskFree}; }
Step exact() { return {Step::kExact}; }

class PairingWrites {
 public:
  // `stored`: the file holds a pairing that the start could not read (the user's key was out of
  // reach); the phone-nearby thread's tick reads it.
  explicit PairingWrites(bool stored = false) {
    ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);  // the settings the retry reads
    service_.link = std::make_shared<ext_unlock::PhoneUnlockState>();
    service_.link->session_locked = false;
    service_.state = proximity::new_proximity_state(fakes_.take(), random_, std::nullopt, true,
                                                    true, /*session_locked=*/false);
    service_.state.hooks.pairing_store =
        std::make_unique<SealedPairingStore>(sealed_file_for(folder_ / kPairingFile, protector_));
    endpoint_.service = [this]() -> prox_page::ProxService* { return &held_ops_; };
    endpoint_.monotonic_ms = [] { return std::int64_t{0}; };
    endpoint_.computer_name = [] { return std::optional<std::string>("PC"); };
    endpoint_.update_settings = [](const std::function<void(settings::Settings&)>&) {};
    if (stored) {
      stored_ = testing::sample_pairing_record();
      SealedPairingStore file(
          sealed_file_for(folder_ / kPairingFile, std::make_shared<testing::FakeStoreProtector>()));
      EXPECT_TRUE(file.save(*stored_, 1));
      driver_.retry_pairing_load(
          static_cast<SealedPairingStore&>(*service_.state.hooks.pairing_store), 0, 0);
    }
    std::lock_guard lock(service_.mutex);
    proximity::on_client_subscribed(service_.state, kPhone, kPdu);
  }
  ~PairingWrites() {
    holds_.open();
    for (auto& t : threads_) t.join();
  }

  // Runs `step`, then waits until every thread is held or done and checks what must hold after
  // every step. False once a check failed or the threads did not settle.
  bool run(const Step& step, std::mt19937_64& rng) {
    switch (step.kind) {
      case Step::kBegin:
        log_ << "begin " << name_of(step.op);
        break;
      case Step::kRelease:
        log_ << (step.fail ? "fail #" : "release #") << step.slot;
        break;
      case Step::kDiskFull:
        log_ << "disk full";
        break;
      case Step::kDiskFree:
        log_ << "disk free";
        break;
      case Step::kExact:
        log_ << "exact";
        break;
    }
    log_ << "; ";
    const std::string before = memory_pairing();
    std::optional<int> finished_confirm;
    if (step.kind == Step::kExact) {
      lagging_ok_ = false;
    } else if (step.kind == Step::kDiskFull || step.kind == Step::kDiskFree) {
      // Every thread is held or done: no write is under way. A folder in the temporary file's
      // place makes every write fail and leaves the file as it was.
      const auto busy = folder_ / "phone-nearby.tmp" / "busy";
      if (step.kind == Step::kDiskFull) {
        std::filesystem::create_directories(busy);
        lagging_ok_ = true;
      } else {
        std::filesystem::remove_all(busy.parent_path());
      }
    } else if (step.kind == Step::kBegin) {
      // The phone-nearby thread is one: its ticks never overlap.
      const bool ticking = step.op == Op::kRetry && std::ranges::any_of(slots_, [](const auto& s) {
                             return s->op == Op::kRetry && !s->done.load();
                           });
      if (!ticking) begin_op(step.op, rng);
    } else {
      const auto held = holds_.held();
      const auto at = held.find(step.slot);
      if (at == held.end()) {
        ADD_FAILURE() << "#" << step.slot << " is not held";
        return false;
      }
      auto& s = *slots_[step.slot];
      const bool first_take = s.op == Op::kConfirm && at->second == Holds::At::kLock && !s.took;
      const bool finish = s.op == Op::kConfirm && at->second == Holds::At::kLock && s.took;
      // What the confirmation finds when it takes the lock, before it changes anything.
      if (first_take) s.attempt = current_attempt_;
      if (finish) s.live_at_finish = s.attempt && s.attempt == current_attempt_;
      if (at->second == Holds::At::kLock) s.took = true;
      // Only a seal or an opening can fail.
      const bool fail = step.fail && at->second != Holds::At::kLock;
      if (fail) lagging_ok_ = true;
      holds_.release(step.slot, fail);
      if (!holds_.settle(started())) {
        ADD_FAILURE() << "the threads did not settle";
        return false;
      }
      if (s.done.load() && !s.seen) {
        s.seen = true;
        after_op(step.slot, rng);
        if (s.op == Op::kConfirm) finished_confirm = step.slot;
      }
    }
    if (!holds_.settle(started())) {
      ADD_FAILURE() << "the threads did not settle";
      return false;
    }
    return check(before, finished_confirm);
  }

  // Lets every hold go, in the order the generator picks, until all threads are done.
  bool settle_all(std::mt19937_64& rng) {
    for (;;) {
      const auto held = holds_.held();
      if (held.empty()) return true;
      auto it = held.begin();
      std::advance(it, static_cast<long>(rng() % held.size()));
      if (!run(release(it->first), rng)) return false;
    }
  }

  // After a seal or a write that failed, the file may still hold an older state of the pairing in
  // memory: once the disk and the key are back, the next change of it is written all the same (no
  // version was used up by the failure), and the file is again exactly the memory.
  bool recover(std::mt19937_64& rng) {
    if (!run(disk_free(), rng)) return false;
    bool paired = false;
    {
      std::lock_guard lock(service_.mutex);
      paired = service_.state.pairing.has_value();
    }
    if (paired && !run(begin(Op::kMargin), rng)) return false;
    if (!settle_all(rng)) return false;
    lagging_ok_ = false;
    log_ << "recovered; ";
    return check(memory_pairing(), std::nullopt);
  }

  std::vector<int> held_slots() {
    std::vector<int> out;
    for (const auto& [s, at] : holds_.held()) out.push_back(s);
    return out;
  }
  std::string log() const { return log_.str(); }

  // Now and then a phone scans the link and never agrees: its confirmation is not ready.
  bool silent_phones = false;

 private:
  struct Slot {
    Op op;
    std::thread::id id;
    std::atomic<bool> done{false};
    bool seen = false;  // its end has been looked at
    std::optional<prox_page::ProxReply> reply;
    // A confirmation: the attempt (by the slot of its start) current when it first took the lock,
    // and whether that attempt was still the current one when it took the lock again.
    bool took = false;
    std::optional<int> attempt;
    bool live_at_finish = false;
  };

  int started() const { return static_cast<int>(slots_.size()); }

  void begin_op(Op op, std::mt19937_64& rng) {
    prox_page::ProxRequest request = prox_page::ProxStatus{};
    switch (op) {
      case Op::kStart:
        request = prox_page::ProxPairStart{
            *codec::parse_uuid("8f14e45f-ceea-467f-a0e6-3f2c1d0b9a87"), "PC"};
        break;
      case Op::kConfirm:
        request = prox_page::ProxPairConfirm{};
        break;
      case Op::kCancel:
        request = prox_page::ProxPairCancel{};
        break;
      case Op::kUnpair:
        request = prox_page::ProxUnpair{};
        break;
      case Op::kSignedOut:
        request = prox_page::ProxSignedOut{};
        break;
      case Op::kMargin:
        request = prox_page::ProxSet{{}, static_cast<std::uint8_t>(15 + rng() % 11), {}, {}};
        break;
      case Op::kBaseline: {
        // Readings that the phone-nearby thread gathered, each step's own.
        std::lock_guard lock(service_.mutex);
        service_.state.baseline_samples.clear();
        for (int i = 0; i < 8; ++i) {
          service_.state.baseline_samples.push_back(static_cast<std::int8_t>(-90 + rng() % 40));
        }
        request = prox_page::ProxRemeasure{};
        break;
      }
      case Op::kRetry:
        break;
    }
    const int index = started();
    slots_.emplace_back(std::make_unique<Slot>());
    Slot& s = *slots_.back();
    s.op = op;
    threads_.emplace_back([this, index, &s, op, request = std::move(request)]() mutable {
      Holds::slot = index;
      if (op == Op::kRetry) {
        driver_.tick();
      } else {
        s.reply = prox_page::handle_prox_request(endpoint_, std::move(request));
      }
      s.done = true;
      holds_.finished(index);
    });
  }

  // What the model learns from an op that ended, and the phone's part after a start.
  void after_op(int index, std::mt19937_64& rng) {
    Slot& s = *slots_[index];
    if (s.op == Op::kRetry) {
      // Only the stored pairing can be put in place by the tick, and only where there was none.
      const std::string now = memory_pairing();
      if (now != paired_.value_or("none")) {
        if (paired_ || now != hex_of(stored_)) {
          ADD_FAILURE() << "the tick put " << now << " in place of " << paired_.value_or("none");
          failed_ = true;
        }
        paired_ = now;
        paired_phone_.reset();
      }
      return;
    }
    const auto& body = s.reply->body;
    switch (s.op) {
      case Op::kStart:
        current_attempt_ = index;
        phones_[index] =
            std::make_unique<testing::SimulatedPhone>(random_, "Phone " + std::to_string(index));
        if (!silent_phones || rng() % 8 != 0) agree(index, text_of(body, "qr"));
        break;
      case Op::kCancel:
        current_attempt_.reset();
        break;
      case Op::kUnpair:
      case Op::kSignedOut:
        current_attempt_.reset();
        paired_.reset();
        break;
      case Op::kConfirm:
        if (text_of(body, "error") == "not_ready") break;
        if (s.live_at_finish) current_attempt_.reset();
        if (body.contains("pairingId")) {
          if (!s.live_at_finish) {
            ADD_FAILURE() << "#" << index << " answered a pairing for attempt #"
                          << s.attempt.value_or(-1) << ", which had ended";
            failed_ = true;
          }
          paired_ = text_of(body, "pairingId");
          paired_phone_ = s.attempt;
        }
        break;
      case Op::kMargin:
      case Op::kBaseline:
      case Op::kRetry:
        break;
    }
  }

  // The phone scans the link and agrees, through the phone-nearby thread's handling of its writes.
  void agree(int index, const std::string& link) {
    auto& phone = *phones_[index];
    const auto payload = codec::base64url_decode(link.substr(prox_page::kPairingLinkPrefix.size()));
    ASSERT_TRUE(payload);
    const auto handoff = phone.scan_link(*payload);
    ASSERT_TRUE(handoff);
    from_phone(*handoff);
    const auto reply = to_phones();
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_TRUE(phone.accept_pc_handoff(reply[0]));
    from_phone(phone.sealed_payload());
  }
  void from_phone(std::span<const std::uint8_t> payload) {
    std::lock_guard lock(service_.mutex);
    for (const auto& write : testing::SimulatedPhone::chunk(payload, kPdu)) {
      proximity::on_client_write(service_.state, kPhone, write);
    }
  }
  // Every phone hears what the PC indicates to the one client.
  std::vector<testing::ByteVec> to_phones() {
    std::vector<std::pair<proximity::ClientId, std::vector<std::uint8_t>>> sent;
    {
      std::lock_guard lock(service_.mutex);
      sent = fakes_.ble->take();
    }
    std::vector<testing::ByteVec> messages;
    for (auto& [to, bytes] : sent) {
      if (auto m = listener_.receive_indication(bytes)) messages.push_back(std::move(*m));
    }
    return messages;
  }

  std::string memory_pairing() {
    std::lock_guard lock(service_.mutex);
    return hex_of(service_.state.pairing);
  }

  bool check(const std::string& before, std::optional<int> finished_confirm) {
    bool ok = !failed_;
    const auto expect = [&](bool holds, const std::string& what) {
      if (holds) return;
      ADD_FAILURE() << what;
      ok = false;
    };
    const std::string now = memory_pairing();
    // The pairing in memory changes only as the answers say.
    expect(now == paired_.value_or("none"),
           "in memory " + now + ", answered " + paired_.value_or("none") + ", before " + before);
    // A sealed answer opens only for the phone whose pairing was just put in place.
    for (const auto& message : to_phones()) {
      for (auto& [index, phone] : phones_) {
        if (!phone->accept_pc_payload(message)) continue;
        const bool answered = finished_confirm && paired_phone_ == index &&
                              slots_[*finished_confirm]->reply->body.contains("pairingId");
        expect(answered, "the phone of attempt #" + std::to_string(index) + " got a pairing");
        if (answered) expect(codec::hex_encode(phone->pairing_id()) == now, "the phone's id");
      }
    }
    if (holds_.held().empty()) {
      // Nothing held: the file holds exactly the pairing in memory, or, while none is in place
      // and the stored one is still to be read, what was stored (unless a sign-out cleared it).
      SealedPairingStore file(
          sealed_file_for(folder_ / kPairingFile, std::make_shared<testing::FakeStoreProtector>()));
      const auto loaded = file.load_checked();
      std::lock_guard lock(service_.mutex);
      const auto& memory = service_.state.pairing;
      expect(!loaded.key_unavailable, "the file could not be read");
      const bool unread = !memory && driver_.pairing_load_pending() && loaded.record &&
                          same_record(*loaded.record, *stored_);
      expect(unread || hex_of(loaded.record) == hex_of(memory),
             "the file holds " + hex_of(loaded.record) + ", memory " + hex_of(memory));
      // Only the same pairing's margin and baseline may lag, and only after a failure.
      if (loaded.record && memory && !lagging_ok_) {
        expect(same_record(*loaded.record, *memory),
               "the file's margin " + std::to_string(loaded.record->far_margin_db) +
                   " and baseline " + std::to_string(loaded.record->baseline_dbm.value_or(0)) +
                   ", memory's " + std::to_string(memory->far_margin_db) + " and " +
                   std::to_string(memory->baseline_dbm.value_or(0)));
      }
    }
    failed_ = !ok;
    return ok;
  }

  static constexpr proximity::ClientId kPhone = 0x1001;
  static constexpr std::size_t kPdu = 185;

  SystemRandom random_;
  testing::TempFolder folder_{"pelmoran-pairing-writes"};
  Holds holds_;
  std::shared_ptr<HeldProtector> protector_ = std::make_shared<HeldProtector>(holds_);
  testing::FakeProxHooks fakes_;
  ProxService service_;
  PublishedProxOps ops_{service_};
  CoreDriver driver_{service_};
  std::optional<proximity::PcPairingRecord> stored_;
  HeldOps held_ops_{ops_, holds_};
  prox_page::ProxEndpoint endpoint_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  std::map<int, std::unique_ptr<testing::SimulatedPhone>> phones_;
  testing::SimulatedPhone listener_{random_, "listener"};  // reassembles what the PC indicates
  std::optional<int> current_attempt_;
  std::optional<std::string> paired_;
  std::optional<int> paired_phone_;
  std::ostringstream log_;
  bool failed_ = false;
  bool lagging_ok_ =
      false;  // a seal, an opening or a write failed since the file last had to match
};

// A load deletes a file that does not open or does not hold a record; read with no lock held, it
// must not delete a pairing that a confirmation wrote while it was being opened.
TEST(PairingWrites, ALoadDeletesOnlyTheFileItRead) {
  testing::TempFolder folder("pelmoran-pairing-load");
  const auto path = folder / kPairingFile;
  const std::string not_a_record = "{\"pairing_id\":1}";
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"does not open", "damaged"},
      {"not a record", testing::FakeStoreProtector::blob_of(kPairingStoreLabel, not_a_record)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool written_meanwhile : {false, true}) {
      SCOPED_TRACE(written_meanwhile ? "a pairing written meanwhile" : "nothing written meanwhile");
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
      Holds holds;
      SealedPairingStore store(sealed_file_for(path, std::make_shared<HeldProtector>(holds)));
      std::optional<SealedPairingStore::Loaded> loaded;
      std::thread loading([&] {
        Holds::slot = 0;
        loaded = store.load_checked();
        holds.finished(0);
      });
      // Held as it opens the file.
      const bool opening = holds.settle(1) && holds.held().contains(0);
      if (opening && written_meanwhile) {
        EXPECT_TRUE(store.save(testing::sample_pairing_record(), 1));
      }
      holds.release(0);
      loading.join();
      ASSERT_TRUE(opening);
      EXPECT_FALSE(loaded->record);
      const auto after = store.load_checked();
      EXPECT_EQ(after.record.has_value(), written_meanwhile);
      EXPECT_EQ(std::filesystem::exists(path), written_meanwhile);
    }
  }
}

// The interleavings that were reported, as rows; every slot numbered in the order begun.
TEST(PairingWrites, ReportedInterleavings) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    bool stored = false;
  };
  // A phone paired: start (#0), confirm (#1) all the way.
  const std::vector<Step> paired = {begin(Op::kStart), release(0), begin(Op::kConfirm),
                                    release(1),        release(1), release(1)};
  auto after_paired = [&](std::vector<Step> more) {
    auto steps = paired;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const Row rows[] = {
      // A far margin for the old phone put off between the confirmation's seal and its finish:
      // its write must not replace the new pairing on disk.
      {"an old save after a just-confirmed one",
       after_paired({begin(Op::kStart), release(2), begin(Op::kConfirm), release(3), release(3),
                     begin(Op::kMargin), release(4), release(3), release(4)})},
      // The first confirmation seals; the user cancels and pairs again, and the second attempt
      // reaches its confirmation before the first seal returns.
      {"a cancelled confirmation takes over a later attempt",
       {begin(Op::kStart), release(0), begin(Op::kConfirm), release(1), begin(Op::kCancel),
        release(2), begin(Op::kStart), release(3), begin(Op::kConfirm), release(4), release(1),
        release(1), release(4), release(4)}},
      {"an unpair while the confirmation seals",
       after_paired({begin(Op::kStart), release(2), begin(Op::kConfirm), release(3),
                     begin(Op::kUnpair), release(4), release(3), release(3)})},
      {"a baseline sealed before the new pairing and written after it",
       after_paired({begin(Op::kStart), release(2), begin(Op::kBaseline), release(3),
                     begin(Op::kConfirm), release(4), release(4), release(4), release(3)})},
      // The keyring locks as the newer of two far margins seals: the older one is written, and
      // the next change after the keyring is back is written over it.
      {"a newer save's seal fails after an older one was sealed",
       after_paired({begin(Op::kMargin), release(2), begin(Op::kMargin), release(3),
                     release_failing(3), release(2)})},
      // The confirmation's write fails on disk: the old phone stays paired, and a far margin of it
      // put off before is still written once the disk is back, though its version is the older.
      {"a confirmation's write fails on disk with an older save in flight",
       after_paired({begin(Op::kStart), release(2), begin(Op::kConfirm), release(3),
                     begin(Op::kMargin), release(4), disk_full(), release(3), release(3),
                     disk_free(), release(4), exact()})},
      {"a sign-out while the stored pairing is read",
       {begin(Op::kRetry), begin(Op::kSignedOut), release(1), release(0), begin(Op::kRetry)},
       true},
      {"a pairing confirmed while the stored one is read",
       {begin(Op::kStart), release(0), begin(Op::kConfirm), release(1), begin(Op::kRetry),
        release(1), release(1), release(2)},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937_64 rng(1);
    PairingWrites w(row.stored);
    bool ok = true;
    for (const auto& step : row.steps) {
      if (!(ok = w.run(step, rng))) break;
    }
    if (ok) ok = w.settle_all(rng);
    if (ok) ok = w.recover(rng);
    if (!ok) ADD_FAILURE() << "steps: " << w.log();
  }
}

// Seeded random interleavings of every op that changes the pairing; PELMORAN_SEED runs one seed.
TEST(PairingWrites, RandomInterleavingsEndWithTheFileAsTheMemory) {
  std::vector<std::uint64_t> seeds;
  if (const char* one = std::getenv("PELMORAN_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    for (std::uint64_t s = 1; s <= 150; ++s) seeds.push_back(s);
  }
  constexpr Op kOps[] = {Op::kStart,   Op::kStart,  Op::kConfirm,  Op::kConfirm,
                         Op::kConfirm, Op::kCancel, Op::kUnpair,   Op::kSignedOut,
                         Op::kMargin,  Op::kMargin, Op::kBaseline, Op::kRetry};
  for (const std::uint64_t seed : seeds) {
    std::mt19937_64 rng(seed);
    PairingWrites w(/*stored=*/seed % 2 == 0);
    w.silent_phones = true;
    bool ok = true;
    for (int n = 0; ok && n < 40; ++n) {
      const auto held = w.held_slots();
      if (rng() % 16 == 0) {
        ok = w.run(rng() % 2 == 0 ? disk_full() : disk_free(), rng);
      } else if (!held.empty() && rng() % 2 == 0) {
        const int slot = held[rng() % held.size()];
        ok = w.run(rng() % 6 == 0 ? release_failing(slot) : release(slot), rng);
      } else {
        ok = w.run(begin(kOps[rng() % std::size(kOps)]), rng);
      }
    }
    if (ok) ok = w.settle_all(rng);
    if (ok) ok = w.recover(rng);
    if (!ok) {
      ADD_FAILURE() << "seed " << seed << " (PELMORAN_SEED=" << seed
                    << " runs it alone); steps: " << w.log();
      return;
    }
  }
}

}  // namespace
}  // namespace pelmoran::prox
