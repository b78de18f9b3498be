/*
 * Reads a working tree's Git index straight from the repository files. ReadGitIndex finds the Git
 * directory through ResolveGitDir, loads its index file and passes the bytes to GitIndex::Parse,
 * with a hash size that HashSize takes from the common Git directory's config. Parse checks the
 * header and walks the entry records. It rebuilds each name (prefix-compressed in version 4,
 * NUL-padded in versions 2 and 3) and feeds it to Add, which fills the entry map and the
 * parent-directory set that Find and HasEntriesBelow consult. Trailing extensions are only scanned
 * in order to reject a split index.
 */
#include "jix/filecollector/git_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "jix/filecollector/path_util.h"

namespace jix::filecollector {
namespace {

constexpr std::string_view kSignature = "DIRC";
constexpr size_t kHeaderSize = 12;
// ctime, mtime (seconds and nanoseconds), dev, ino, mode, uid, gid, size: ten 32-bit fields.
constexpr size_t kStatSize = 40;
// ctime and mtime take 8 bytes each and dev and ino take 4 bytes each, so mode begins 24 bytes
// into the entry.
constexpr size_t kModeOffset = 24;
constexpr uint16_t kExtendedFlag = 0x4000;
constexpr uint16_t kNameLengthMask = 0x0FFF;
constexpr size_t kSha1Size = 20;
constexpr size_t kSha256Size = 32;

// Reads four bytes big-endian starting at `at`; the caller must already have checked that they lie
// inside d.
uint32_t Be32(std::string_view d, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

uint16_t Be16(std::string_view d, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(d[at + i])); };
  return static_cast<uint16_t>(b(0) << 8 | b(1));
}

base::Error Corrupt(std::string_view what) {
  return base::Error::New(base::Sprintf("invalid Git index: %s", what));
}

// The variable-length integer of version 4 path compression.
bool ReadVarint(std::string_view d, size_t* pos, uint64_t* out) {
  // Each continuation byte adds one before shifting, so the bytes 0x80 0x00 decode to (0+1)<<7 =
  // 128, not 0. The bound on v keeps the 7-bit shift from overflowing 64 bits.
  if (*pos >= d.size()) return false;
  unsigned char c = static_cast<unsigned char>(d[(*pos)++]);
  uint64_t v = c & 0x7F;
  while (c & 0x80) {
    if (*pos >= d.size() || v > (UINT64_MAX >> 8)) return false;
    c = static_cast<unsigned char>(d[(*pos)++]);
    v = ((v + 1) << 7) | (c & 0x7F);
  }
  *out = v;
  return true;
}

std::string Resolve(const std::string& base, const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  return JoinPath(base, path);
}

// SHA-256 repositories say so in their configuration; everything else uses SHA-1.
size_t HashSize(const std::string& git_dir) {
  // The config is lowercased, so "objectFormat" matches. Any line starting with "objectformat"
  // counts, whatever its section; for example "\tobjectFormat = sha256" gives 32.
  auto config = ReadWholeFile(CommonGitDir(git_dir) + "/config");
  if (!config) return kSha1Size;
  std::string lower = base::AsciiLower(*config);
  size_t i = 0;
  while (i < lower.size()) {
    size_t j = lower.find('\n', i);
    if (j == std::string::npos) j = lower.size();
    std::string line = base::TrimSpace(std::string_view(lower).substr(i, j - i));
    i = j + 1;
    if (line.rfind("objectformat", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos && base::TrimSpace(line.substr(eq + 1)) == "sha256") return kSha256Size;
  }
  return kSha1Size;
}

}  // namespace

void GitIndex::Add(std::string name, uint32_t mode) {
  // Sparse-directory names end in "/", which is dropped so the name has the same form as the keys
  // HasEntriesBelow looks up.
  if ((mode & 0xF000) == kSparseDirMode && !name.empty() && name.back() == '/') name.pop_back();
  // Parents first found for a longer path are already present for all shorter prefixes.
  for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
       slash = name.rfind('/', slash - 1)) {
    // Walks parents from longest to shortest: "a/b/c" adds "a/b" and then "a". If a parent was
    // already present, an earlier entry also added every shorter prefix, so the loop stops.
    if (!dirs_.emplace(name.substr(0, slash)).second) break;
  }
  if ((mode & 0xF000) == kSparseDirMode) dirs_.emplace(name);
  // Unmerged paths appear once per stage; the first is as good as any for the collector.
  auto key = name;
  // try_emplace keeps the first stage of an unmerged path. The key is copied before `name` is
  // moved into the Entry.
  entries_.try_emplace(std::move(key), Entry{std::move(name), mode});
}

base::Result<GitIndex> GitIndex::Parse(std::string_view d, size_t hash_size) {
  if (d.size() < kHeaderSize) return base::Fail(Corrupt("file too short"));
  if (d.substr(0, 4) != kSignature) return base::Fail(Corrupt("bad signature"));
  GitIndex index;
  index.version_ = Be32(d, 4);
  if (index.version_ < 2 || index.version_ > 4) {
    return base::Fail(
        base::Error::New(base::Sprintf("unsupported Git index version %d", index.version_)));
  }
  uint32_t count = Be32(d, 8);
  size_t pos = kHeaderSize;
  std::string prev;
  for (uint32_t i = 0; i < count; ++i) {
    size_t start = pos;
    size_t fixed = kStatSize + hash_size + 2;
    // Subtracting from d.size() cannot underflow, because pos never passes the end of d; this form
    // also avoids overflow in start + fixed.
    if (d.size() - start < fixed) return base::Fail(Corrupt("truncated entry"));
    uint32_t mode = Be32(d, start + kModeOffset);
    uint16_t flags = Be16(d, start + kStatSize + hash_size);
    pos = start + fixed;
    if (flags & kExtendedFlag) {
      if (index.version_ < 3) return base::Fail(Corrupt("extended flags before version 3"));
      if (d.size() - pos < 2) return base::Fail(Corrupt("truncated entry"));
      // The two bytes of extended flags exist only in version 3 and later; their contents are not
      // used.
      pos += 2;
    }
    std::string name;
    if (index.version_ == 4) {
      uint64_t strip = 0;
      // Version 4 stores how many bytes to cut from the end of the previous name and then a
      // suffix. For example, with prev "src/a.c", strip 3 and suffix "b.h", the name becomes
      // "src/" + "b.h" = "src/b.h".
      if (!ReadVarint(d, &pos, &strip) || strip > prev.size()) {
        return base::Fail(Corrupt("bad path compression"));
      }
      size_t nul = d.find('\0', pos);
      if (nul == std::string_view::npos) return base::Fail(Corrupt("unterminated path"));
      name = prev.substr(0, prev.size() - strip);
      name.append(d.substr(pos, nul - pos));
      pos = nul + 1;
    } else {
      size_t nul = d.find('\0', pos);
      if (nul == std::string_view::npos) return base::Fail(Corrupt("unterminated path"));
      name.assign(d.substr(pos, nul - pos));
      // A length field saturated at 0x0FFF only says the name is at least that long, so it is not
      // compared.
      if ((flags & kNameLengthMask) != kNameLengthMask &&
          (flags & kNameLengthMask) != name.size()) {
        return base::Fail(Corrupt("path length mismatch"));
      }
      // Entries are padded with one to eight NUL bytes to a multiple of eight.
      size_t len = ((nul - start) + 8) & ~size_t{7};
      // Example with SHA-1: 62 fixed bytes plus a 5-byte name put nul 67 bytes after start, and
      // (67 + 8) & ~7 = 72, which leaves 5 NUL bytes; with nul at 64 the result is 72, leaving 8
      // NUL bytes.
      if (d.size() - start < len) return base::Fail(Corrupt("truncated entry"));
      pos = start + len;
    }
    prev = name;
    index.Add(std::move(name), mode);
  }
  // Extensions: only a split index changes which entries exist, and it is not supported.
  while (d.size() >= hash_size && pos + 8 <= d.size() - hash_size) {
    // Each extension is a 4-byte signature and a 4-byte size, sitting before the trailing checksum
    // of hash_size bytes. The scan stops when fewer than 8 bytes remain before the checksum, or
    // when an extension's size runs past the end of the data.
    std::string_view sig = d.substr(pos, 4);
    uint32_t size = Be32(d, pos + 4);
    if (sig == "link") {
      return base::Fail(base::Error::New("split Git index is not supported"));
    }
    if (d.size() - (pos + 8) < size) break;
    pos += 8 + size;
  }
  return index;
}

const GitIndex::Entry* GitIndex::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

bool GitIndex::HasEntriesBelow(std::string_view dir) const {
  // An empty dir stands for the working tree's root, which holds every entry.
  if (dir.empty()) return !entries_.empty();
  return dirs_.find(dir) != dirs_.end();
}

// Accepts a ".git" directory, or a regular ".git" file whose "gitdir:" target is resolved relative
// to the working tree.
std::optional<std::string> ResolveGitDir(const std::string& worktree) {
  std::string dot_git = worktree + "/.git";
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto content = ReadWholeFile(dot_git);
  if (!content) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir:";
  std::string text = base::TrimSpace(*content);
  if (text.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string target = base::TrimSpace(std::string_view(text).substr(kPrefix.size()));
  if (target.empty()) return std::nullopt;
  return Resolve(worktree, target);
}

std::string CommonGitDir(const std::string& git_dir) {
  auto common = ReadWholeFile(git_dir + "/commondir");
  if (!common) return git_dir;
  std::string dir = base::TrimSpace(*common);
  // A relative commondir is resolved against git_dir; an empty file falls back to git_dir itself.
  return dir.empty() ? git_dir : Resolve(git_dir, dir);
}

base::Result<GitIndex> ReadGitIndex(const std::string& worktree) {
  auto git_dir = ResolveGitDir(worktree);
  if (!git_dir) {
    // The error is tagged kNotFound, so callers can tell a missing repository apart from a failed
    // read.
    return base::Fail(base::Error::New(base::Sprintf("repository does not exist: %s", worktree),
                                       base::ErrorKind::kNotFound));
  }
  auto data = ReadWholeFile(*git_dir + "/index");
  if (!data) return base::Fail(data.error());
  auto index = GitIndex::Parse(*data, HashSize(*git_dir));
  if (!index) return base::Fail(base::Errorf("read %s/index: %w", *git_dir, index.error()));
  return index;
}

}  // namespace jix::filecollector
