#include "jix/runner/secret_masker.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "jix/runner/job_log_fields.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/mask_list.h"

namespace jix::runner {

namespace {

// Transition-table entries of one replacer, at 4 bytes each: 4 MiB. States past the budget
// (only very long secret sets reach it) step through their sparse edges and failure links.
constexpr size_t kMaxDenseEntries = size_t{1} << 20;
// Marks a dense transition into a state where a secret ends, so the scan loop needs no
// second table look-up for the common case of no match.
constexpr uint32_t kMatchFlag = uint32_t{1} << 31;
// Mask lists a masker keeps replacers for: the job's own and those of the composite actions it
// is running, innermost first.
constexpr size_t kMaxCachedLists = 4;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

SecretPairs AppendSecretMasker(SecretPairs pairs, std::string_view value) {
  while (true) {
    size_t nl = value.find('\n');
    std::string_view piece = Trim(value.substr(0, nl));
    if (piece.size() > 1) pairs.emplace_back(std::string(piece), std::string(kSecretMask));
    if (nl == std::string_view::npos) break;
    value.remove_prefix(nl + 1);
  }
  return pairs;
}

// ---- SecretReplacer ----

SecretReplacer::SecretReplacer(const SecretPairs& pairs) {
  std::vector<std::string_view> patterns;
  patterns.reserve(pairs.size());
  for (const auto& [text, replacement] : pairs) patterns.push_back(text);
  Build(std::move(patterns));
}

SecretReplacer::SecretReplacer(const std::vector<std::string>& secrets) {
  Build(std::vector<std::string_view>(secrets.begin(), secrets.end()));
}

void SecretReplacer::Build(std::vector<std::string_view> patterns) {
  std::erase_if(patterns, [](std::string_view p) { return p.empty(); });
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  if (patterns.empty()) return;

  // Bytes that occur in no secret share class 0, so the table has one column per distinct
  // secret byte plus one.
  bool used[256] = {};
  for (std::string_view p : patterns) {
    for (unsigned char b : p) used[b] = true;
  }
  classes_ = 1;
  for (int b = 0; b < 256; ++b) {
    if (used[b]) class_of_[b] = static_cast<uint16_t>(classes_++);
  }

  // The trie of all secrets.
  struct Node {
    std::vector<std::pair<uint16_t, uint32_t>> kids;
    uint32_t len = 0;
  };
  std::vector<Node> trie(1);
  for (std::string_view p : patterns) {
    uint32_t s = 0;
    for (unsigned char b : p) {
      uint16_t c = class_of_[b];
      auto& kids = trie[s].kids;
      auto it = std::find_if(kids.begin(), kids.end(), [c](const auto& k) { return k.first == c; });
      if (it != kids.end()) {
        s = it->second;
      } else {
        uint32_t child = static_cast<uint32_t>(trie.size());
        kids.emplace_back(c, child);
        trie.emplace_back();
        s = child;
      }
    }
    trie[s].len = static_cast<uint32_t>(p.size());
  }

  // Renumber in breadth-first order: a state's failure link then always has a smaller number,
  // and the shallow states, which a scan visits most, get the dense rows.
  states_ = static_cast<uint32_t>(trie.size());
  std::vector<uint32_t> order;
  order.reserve(states_);
  order.push_back(0);
  for (size_t i = 0; i < order.size(); ++i) {
    auto& kids = trie[order[i]].kids;
    std::sort(kids.begin(), kids.end());
    for (const auto& kid : kids) order.push_back(kid.second);
  }
  std::vector<uint32_t> renumbered(states_);
  for (uint32_t i = 0; i < states_; ++i) renumbered[order[i]] = i;

  edge_start_.assign(states_ + 1, 0);
  edges_.reserve(states_ - 1);
  match_len_.assign(states_, 0);
  for (uint32_t i = 0; i < states_; ++i) {
    const Node& node = trie[order[i]];
    edge_start_[i] = static_cast<uint32_t>(edges_.size());
    for (const auto& [c, kid] : node.kids) edges_.emplace_back(c, renumbered[kid]);
    match_len_[i] = node.len;
  }
  edge_start_[states_] = static_cast<uint32_t>(edges_.size());
  trie = {};

  auto child = [this](uint32_t s, uint16_t c) -> std::optional<uint32_t> {
    auto first = edges_.begin() + edge_start_[s];
    auto last = edges_.begin() + edge_start_[s + 1];
    auto it = std::lower_bound(first, last, std::make_pair(c, uint32_t{0}));
    if (it != last && it->first == c) return it->second;
    return std::nullopt;
  };

  // Failure links, and for every state the longest secret that is a suffix of its text: every
  // other secret ending at the same byte is a suffix of that one, so it is the only one a scan
  // needs.
  fail_.assign(states_, 0);
  for (uint32_t s = 0; s < states_; ++s) {
    for (uint32_t e = edge_start_[s]; e < edge_start_[s + 1]; ++e) {
      auto [c, t] = edges_[e];
      uint32_t f = 0;
      if (s != 0) {
        uint32_t g = fail_[s];
        while (true) {
          if (auto k = child(g, c)) {
            f = *k;
            break;
          }
          if (g == 0) break;
          g = fail_[g];
        }
      }
      fail_[t] = f;
      if (match_len_[t] == 0) match_len_[t] = match_len_[f];
    }
  }

  dense_states_ = static_cast<uint32_t>(
      std::min<size_t>(states_, std::max<size_t>(1, kMaxDenseEntries / classes_)));
  dense_.assign(size_t{dense_states_} * classes_, 0);
  for (uint32_t s = 0; s < dense_states_; ++s) {
    uint32_t* row = &dense_[size_t{s} * classes_];
    const uint32_t* fail_row = &dense_[size_t{fail_[s]} * classes_];
    for (uint32_t e = edge_start_[s]; e < edge_start_[s + 1]; ++e) {
      row[edges_[e].first] = edges_[e].second;
    }
    for (uint16_t c = 0; c < classes_; ++c) {
      if (row[c] == 0 && s != 0) row[c] = fail_row[c] & ~kMatchFlag;
    }
  }
  for (uint32_t& next : dense_) {
    if (match_len_[next] != 0) next |= kMatchFlag;
  }
}

uint32_t SecretReplacer::SparseStep(uint32_t state, uint16_t cls) const {
  while (true) {
    if (state < dense_states_) return dense_[size_t{state} * classes_ + cls] & ~kMatchFlag;
    auto first = edges_.begin() + edge_start_[state];
    auto last = edges_.begin() + edge_start_[state + 1];
    auto it = std::lower_bound(first, last, std::make_pair(cls, uint32_t{0}));
    if (it != last && it->first == cls) return it->second;
    state = fail_[state];
  }
}

namespace {

template <class Spans>
void AddSpan(Spans& spans, size_t begin, size_t end) {
  // Spans arrive ordered by end; a new one swallows every earlier span it overlaps or touches.
  while (!spans.empty() && begin <= spans.back().end) {
    begin = std::min(begin, spans.back().begin);
    spans.pop_back();
  }
  spans.push_back({begin, end});
}

}  // namespace

template <bool kAllDense>
void SecretReplacer::Scan(std::string_view text, std::vector<Span>& spans) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const uint32_t* dense = dense_.data();
  const uint32_t classes = classes_;
  uint32_t state = 0;
  for (size_t i = 0; i < n; ++i) {
    uint16_t c = class_of_[bytes[i]];
    if constexpr (kAllDense) {
      uint32_t next = dense[size_t{state} * classes + c];
      state = next & ~kMatchFlag;
      if (next & kMatchFlag) AddSpan(spans, i + 1 - match_len_[state], i + 1);
    } else {
      state = SparseStep(state, c);
      if (uint32_t len = match_len_[state]) AddSpan(spans, i + 1 - len, i + 1);
    }
  }
}

void SecretReplacer::FindSpans(std::string_view text, std::vector<Span>& spans) const {
  if (states_ == 0) return;
  if (dense_states_ == states_) {
    Scan<true>(text, spans);
  } else {
    Scan<false>(text, spans);
  }
}

bool SecretReplacer::Masked(std::string_view text, std::string& out) const {
  std::vector<Span> spans;
  FindSpans(text, spans);
  if (spans.empty()) return false;
  std::string result;
  result.reserve(text.size());
  size_t pos = 0;
  for (const Span& span : spans) {
    result.append(text.substr(pos, span.begin - pos));
    result.append(kSecretMask);
    pos = span.end;
  }
  result.append(text.substr(pos));
  out = std::move(result);
  return true;
}

bool SecretReplacer::Mask(std::string& text) const { return Masked(text, text); }

std::string SecretReplacer::Replace(std::string_view text) const {
  std::string out;
  if (!Masked(text, out)) out.assign(text);
  return out;
}

// ---- valueMasker ----

namespace {

// Fields the engine reads back as values (a stage name, a result); hiding a secret that
// happens to equal one of them would break the step and job states, and they never carry
// secret text of their own.
bool IsMachineField(std::string_view key) {
  return key == kFieldStage || key == kFieldStepResult || key == kFieldJobResult;
}

class ValueMaskerState {
 public:
  explicit ValueMaskerState(const std::map<std::string, std::string>& secrets) {
    for (const auto& [name, value] : secrets) {
      secret_pairs_ = AppendSecretMasker(std::move(secret_pairs_), value);
    }
    default_ = std::make_shared<const SecretReplacer>(secret_pairs_);
  }

  void Mask(base::log::Record& record) {
    std::shared_ptr<const SecretReplacer> replacer = ReplacerFor(record);
    if (replacer->empty()) return;
    replacer->Mask(record.message);

    std::vector<std::pair<std::string, std::string>> changed;
    record.fields.ForEach([&](const std::string& key, const nlohmann::json& value) {
      if (!value.is_string() || IsMachineField(key)) return;
      std::string masked;
      if (replacer->Masked(value.get_ref<const std::string&>(), masked)) {
        changed.emplace_back(key, std::move(masked));
      }
    });
    for (auto& [key, text] : changed) record.fields.SetString(key, std::move(text));
  }

 private:
  struct Cached {
    MaskListPtr list;  // held so that its address cannot be reused by another list
    uint64_t version = 0;
    std::shared_ptr<const SecretReplacer> replacer;
  };

  std::shared_ptr<const SecretReplacer> ReplacerFor(const base::log::Record& record) {
    if (!record.context) return default_;
    MaskListPtr masks = Masks(*record.context);
    if (masks->Version() == 0) return default_;

    std::lock_guard lock(mu_);
    auto it = std::find_if(cache_.begin(), cache_.end(),
                           [&](const Cached& c) { return c.list == masks; });
    if (it != cache_.end() && it->version == masks->Version()) {
      std::rotate(cache_.begin(), it, it + 1);
      return cache_.front().replacer;
    }
    auto [values, version] = masks->Snapshot();
    SecretPairs pairs = secret_pairs_;
    for (const std::string& value : values) pairs = AppendSecretMasker(std::move(pairs), value);
    Cached fresh{masks, version, std::make_shared<const SecretReplacer>(pairs)};
    if (it != cache_.end()) cache_.erase(it);
    cache_.insert(cache_.begin(), std::move(fresh));
    if (cache_.size() > kMaxCachedLists) cache_.pop_back();
    return cache_.front().replacer;
  }

  SecretPairs secret_pairs_;
  std::shared_ptr<const SecretReplacer> default_;
  std::mutex mu_;
  std::vector<Cached> cache_;  // GUARDED_BY(mu_), most recently used first
};

}  // namespace

Masker valueMasker(bool insecure, const std::map<std::string, std::string>& secrets) {
  if (insecure) return [](base::log::Record&) {};
  auto state = std::make_shared<ValueMaskerState>(secrets);
  return [state](base::log::Record& record) { state->Mask(record); };
}

base::Error MaskingHook::Fire(base::log::Record& record) {
  masker_(record);
  return {};
}

}  // namespace jix::runner
