#include "jix/runner/secret_replacer.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"

namespace jix::runner {

namespace {

// Marks a dense transition into a state where a secret ends (when not every state has a flat
// row), so that a step needs no second look-up to learn it. State numbers and row offsets stay
// below it.
constexpr uint32_t kMatchFlag = uint32_t{1} << 31;
// Lines are cut for a side-by-side scan into segments of at least this many bytes.
constexpr size_t kMinSegment = 16;

}  // namespace

SecretPairs AppendSecretMasker(SecretPairs pairs, std::string_view value) {
  while (true) {
    size_t nl = value.find('\n');
    std::string_view piece = base::TrimSpaceView(value.substr(0, nl));
    if (piece.size() > 1) pairs.emplace_back(std::string(piece), std::string(kSecretMask));
    if (nl == std::string_view::npos) break;
    value.remove_prefix(nl + 1);
  }
  return pairs;
}

// ---- SecretReplacer ----

SecretReplacer::SecretReplacer(const SecretPairs& pairs, size_t max_table_entries) {
  std::vector<std::string_view> patterns;
  patterns.reserve(pairs.size());
  for (const auto& [text, replacement] : pairs) patterns.push_back(text);
  Build(std::move(patterns), max_table_entries);
}

SecretReplacer::SecretReplacer(const std::vector<std::string>& secrets, size_t max_table_entries) {
  Build(std::vector<std::string_view>(secrets.begin(), secrets.end()), max_table_entries);
}

void SecretReplacer::Build(std::vector<std::string_view> patterns, size_t max_table_entries) {
  max_table_entries = std::min<size_t>(max_table_entries, kMatchFlag);
  std::erase_if(patterns, [](std::string_view p) { return p.empty(); });
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  if (patterns.empty()) return;
  min_len_ =
      static_cast<uint32_t>(std::min_element(patterns.begin(), patterns.end(), [](auto x, auto y) {
                              return x.size() < y.size();
                            })->size());

  BuildTrie(patterns);
  LinkFailures();
  BuildRows(max_table_entries);
}

void SecretReplacer::BuildTrie(const std::vector<std::string_view>& patterns) {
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
}

void SecretReplacer::LinkFailures() {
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
}

void SecretReplacer::BuildRows(size_t max_table_entries) {
  dense_states_ = static_cast<uint32_t>(
      std::min<size_t>(states_, std::max<size_t>(1, max_table_entries / classes_)));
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
  if (dense_states_ == states_) {
    BuildFlat();
  } else {
    for (uint32_t& next : dense_) {
      if (match_len_[next] != 0) next |= kMatchFlag;
    }
  }
}

void SecretReplacer::BuildFlat() {
  // Number the states where no secret ends first, so that "a secret ends here" is a comparison
  // with a threshold, and store row offsets instead of state numbers, so that a step is one
  // add and one load.
  std::vector<uint32_t> position(states_);
  uint32_t next_position = 0;
  for (uint32_t s = 0; s < states_; ++s) {
    if (match_len_[s] == 0) position[s] = next_position++;
  }
  match_offset_ = next_position * classes_;
  flat_match_len_.assign(states_ - next_position, 0);
  for (uint32_t s = 0; s < states_; ++s) {
    if (match_len_[s] != 0) {
      position[s] = next_position++;
      flat_match_len_[position[s] - match_offset_ / classes_] = match_len_[s];
    }
  }
  flat_.assign(dense_.size(), 0);
  for (uint32_t s = 0; s < states_; ++s) {
    const uint32_t* row = &dense_[size_t{s} * classes_];
    uint32_t* out = &flat_[size_t{position[s]} * classes_];
    for (uint32_t c = 0; c < classes_; ++c) out[c] = position[row[c]] * classes_;
  }
  // The flat table is all a scan needs now.
  dense_ = {};
  edges_ = {};
  edge_start_ = {};
  fail_ = {};
  match_len_ = {};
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

uint32_t SecretReplacer::FlatMatchLen(uint32_t offset) const {
  return flat_match_len_[(offset - match_offset_) / classes_];
}

uint32_t SecretReplacer::ScanFlat(const unsigned char* bytes, size_t begin, size_t end,
                                  uint32_t offset, std::vector<Span>& spans) const {
  const uint32_t* flat = flat_.data();
  const uint16_t* class_of = class_of_;
  const uint32_t match_offset = match_offset_;
  for (size_t i = begin; i < end; ++i) {
    offset = flat[offset + class_of[bytes[i]]];
    if (offset >= match_offset) AddSpan(spans, i + 1 - FlatMatchLen(offset), i + 1);
  }
  return offset;
}

void SecretReplacer::ScanSparse(std::string_view text, std::vector<Span>& spans) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t state = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    state = SparseStep(state, class_of_[bytes[i]]);
    if (uint32_t len = match_len_[state]) AddSpan(spans, i + 1 - len, i + 1);
  }
}

// One step of the automaton on a token that tells the state and whether a secret ends in it.
// With every row in the flat table the token is the row's offset; otherwise it is the state's
// number with kMatchFlag set where a secret ends.
struct SecretReplacer::FlatMachine {
  const uint32_t* flat;
  const uint16_t* class_of;
  uint32_t match_offset;
  uint32_t Step(uint32_t token, unsigned char byte) const { return flat[token + class_of[byte]]; }
  bool Hit(uint32_t token) const { return token >= match_offset; }
};

struct SecretReplacer::MixedMachine {
  const SecretReplacer& r;
  uint32_t Step(uint32_t token, unsigned char byte) const {
    uint32_t state = token & ~kMatchFlag;
    uint16_t cls = r.class_of_[byte];
    if (state < r.dense_states_) return r.dense_[size_t{state} * r.classes_ + cls];
    uint32_t next = r.SparseStep(state, cls);
    return r.match_len_[next] != 0 ? next | kMatchFlag : next;
  }
  bool Hit(uint32_t token) const { return (token & kMatchFlag) != 0; }
};

// A scan is a chain of dependent table loads, so to learn whether a line holds a secret at
// all it is cut into kLanes segments that are scanned side by side. Each segment after the
// first starts from the initial state, which may miss a secret that reaches into it from the
// left but never reports a false one; so every lane goes on into the next segment until its
// state equals that lane's state at the same byte, from where the next lane is as right as it
// is. A lane that does not catch up within the window scans the rest of the line itself.
template <size_t kLanes, class Machine>
bool SecretReplacer::AnySecret(const Machine& m, const unsigned char* bytes, size_t n) {
  const size_t seg = n / kLanes;
  const size_t window = std::min(seg, kSyncWindow);
  uint32_t state[kLanes] = {};
  uint32_t entry[kLanes][kSyncWindow];  // each lane's first states
  bool hit = false;

  size_t i = 0;
  for (; i < window; ++i) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
      state[lane] = m.Step(state[lane], bytes[lane * seg + i]);
      entry[lane][i] = state[lane];
      hit |= m.Hit(state[lane]);
    }
  }
  for (; i < seg; ++i) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
      state[lane] = m.Step(state[lane], bytes[lane * seg + i]);
      hit |= m.Hit(state[lane]);
    }
  }
  if (hit) return true;

  auto finish = [&](uint32_t token, size_t from) {
    for (size_t pos = from; pos < n && !hit; ++pos) {
      token = m.Step(token, bytes[pos]);
      hit = m.Hit(token);
    }
  };
  finish(state[kLanes - 1], kLanes * seg);  // the bytes left over by the division
  for (size_t lane = 0; lane + 1 < kLanes && !hit; ++lane) {
    const size_t next = (lane + 1) * seg;
    uint32_t token = state[lane];
    bool caught_up = false;
    for (size_t k = 0; k < window && !caught_up && !hit; ++k) {
      token = m.Step(token, bytes[next + k]);
      hit = m.Hit(token);
      caught_up = token == entry[lane + 1][k];
    }
    if (!caught_up) {
      finish(token, next + window);
      break;
    }
  }
  return hit;
}

template <class Machine>
bool SecretReplacer::MayHoldSecret(const Machine& m, const unsigned char* bytes, size_t n) {
  if (n >= 4 * kMinSegment) return AnySecret<4>(m, bytes, n);
  if (n >= 2 * kMinSegment) return AnySecret<2>(m, bytes, n);
  return true;  // short: the exact scan alone is as quick
}

void SecretReplacer::FindSpans(std::string_view text, std::vector<Span>& spans) const {
  if (states_ == 0 || text.size() < min_len_) return;
  // Most lines hold no secret: a quick side-by-side look settles that, and only a line that
  // does is scanned again for where.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (flat_.empty()) {
    if (MayHoldSecret(MixedMachine{*this}, bytes, text.size())) ScanSparse(text, spans);
  } else {
    if (MayHoldSecret(FlatMachine{flat_.data(), class_of_, match_offset_}, bytes, text.size())) {
      ScanFlat(bytes, 0, text.size(), 0, spans);
    }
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

}  // namespace jix::runner
