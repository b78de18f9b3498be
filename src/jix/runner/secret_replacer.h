// Finding and hiding secret texts in a line.
//
// A SecretReplacer finds every occurrence of a set of secret texts in one left-to-right pass
// over a line (an Aho–Corasick automaton with a transition table), however many secrets there
// are, and replaces each maximal run of bytes covered by any occurrence with "***". Merging the
// runs means overlapping and nested secrets never leave part of one visible, whichever of them
// would have matched first; every byte outside a run stays as it is. Adjacent occurrences merge
// too: "abcabc" with the secret "abc" becomes a single "***".
//
// Most lines hold no secret, and a scan is a chain of dependent table look-ups; so a line is
// first checked by scanning a few segments of it side by side, and only a line that holds a
// secret is scanned again to find where.
//
// Thread safety: a SecretReplacer is immutable once built and may be shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jix::runner {

// What every hidden run of secret text becomes.
inline constexpr std::string_view kSecretMask = "***";

// (secret text, replacement) pairs; the replacement is always kSecretMask.
using SecretPairs = std::vector<std::pair<std::string, std::string>>;

// Adds the pairs of one secret value: the value is cut at line feeds, and every piece that is
// longer than one character after trimming surrounding white space becomes a pair. So a
// multi-line secret is hidden line by line and a one-character value is never hidden.
SecretPairs AppendSecretMasker(SecretPairs pairs, std::string_view value);

class SecretReplacer {
 public:
  // Transition-table entries (4 bytes each) a replacer may use: 4 MiB, enough for every state
  // of several hundred secrets. States past the budget (only very large secret sets reach it)
  // step through sparse edges and failure links instead, which is slower.
  static constexpr size_t kDefaultTableEntries = size_t{1} << 20;

  // Matches the first text of every pair; empty texts and duplicates are ignored.
  explicit SecretReplacer(const SecretPairs& pairs,
                          size_t max_table_entries = kDefaultTableEntries);
  explicit SecretReplacer(const std::vector<std::string>& secrets,
                          size_t max_table_entries = kDefaultTableEntries);
  SecretReplacer(const SecretReplacer&) = delete;
  SecretReplacer& operator=(const SecretReplacer&) = delete;

  // True when there is nothing to hide.
  bool empty() const { return states_ == 0; }
  // Hides every secret in `text` in place. Returns true when the text changed; an untouched
  // text is neither copied nor reallocated.
  bool Mask(std::string& text) const;
  // The masked form of `text` into `out` when it holds a secret (returns true); otherwise
  // returns false and leaves `out` alone.
  bool Masked(std::string_view text, std::string& out) const;
  std::string Replace(std::string_view text) const;

 private:
  struct Span {
    size_t begin;
    size_t end;
  };
  void Build(std::vector<std::string_view> patterns, size_t max_table_entries);
  // The byte classes, and the trie of `patterns` numbered breadth first.
  void BuildTrie(const std::vector<std::string_view>& patterns);
  // Failure links, and the longest secret ending in each state.
  void LinkFailures();
  // The transition rows of the first states, as many as `max_table_entries` allows.
  void BuildRows(size_t max_table_entries);
  // Appends the covered spans of `text` to `spans`, merged and in order.
  void FindSpans(std::string_view text, std::vector<Span>& spans) const;
  void BuildFlat();
  uint32_t SparseStep(uint32_t state, uint16_t cls) const;
  void ScanSparse(std::string_view text, std::vector<Span>& spans) const;
  // Scans bytes [begin, end) from the row at `offset`; returns the offset reached.
  uint32_t ScanFlat(const unsigned char* bytes, size_t begin, size_t end, uint32_t offset,
                    std::vector<Span>& spans) const;
  // Steppers of the automaton for AnySecret: one over the flat table, one over the dense rows
  // and sparse edges.
  struct FlatMachine;
  struct MixedMachine;
  // Whether `bytes` holds any secret, found by kLanes scans side by side.
  template <size_t kLanes, class Machine>
  static bool AnySecret(const Machine& m, const unsigned char* bytes, size_t n);
  // False only when `bytes` surely holds no secret.
  template <class Machine>
  static bool MayHoldSecret(const Machine& m, const unsigned char* bytes, size_t n);
  uint32_t FlatMatchLen(uint32_t offset) const;

  // How far into the next segment of a side-by-side scan a lane may disagree with that
  // segment's lane before it finishes the line alone.
  static constexpr size_t kSyncWindow = 64;

  uint32_t states_ = 0;  // 0: no patterns
  uint32_t classes_ = 0;
  uint32_t min_len_ = 0;       // of the shortest secret: shorter texts hold none
  uint32_t dense_states_ = 0;  // states [0, dense_states_) have a full row in dense_
  uint16_t class_of_[256] = {};
  std::vector<uint32_t> dense_;       // dense_[state * classes_ + class] = next state
  std::vector<uint32_t> edge_start_;  // edges of state s: [edge_start_[s], edge_start_[s + 1])
  std::vector<std::pair<uint16_t, uint32_t>> edges_;  // (class, child), sorted by class
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> match_len_;  // longest secret that ends in this state; 0 for none
  // When every state has a dense row: the table with states renumbered so that those where a
  // secret ends come last, holding row offsets (state * classes_) rather than state numbers.
  // The sparse structures above are then dropped.
  std::vector<uint32_t> flat_;
  uint32_t match_offset_ = 0;             // offsets from here on are states where a secret ends
  std::vector<uint32_t> flat_match_len_;  // by (offset - match_offset_) / classes_
};

}  // namespace jix::runner
