// Image references as the Docker client reads them: [domain[:port]/]path[:tag][@digest], where
// a name without a domain lives on Docker Hub ("docker.io") and a one-component Hub name in
// its "library/" namespace. "ubuntu" normalises to "docker.io/library/ubuntu".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace jix::container::docker {

inline constexpr char kDefaultDomain[] = "docker.io";
inline constexpr char kLegacyDefaultDomain[] = "index.docker.io";
// The key under which the Docker client keeps Docker Hub credentials.
inline constexpr char kIndexServer[] = "https://index.docker.io/v1/";

struct Reference {
  std::string Domain;  // empty for a reference that is only a digest
  std::string Path;
  std::string Tag;
  std::string Digest;  // "sha256:..."

  // domain/path, or "" for a digest-only reference.
  std::string Name() const;
  // The canonical text: name[:tag][@digest], or the digest alone.
  std::string String() const;
  // The name as people write it: without "docker.io/" and without "library/" for official
  // images.
  std::string FamiliarName() const;
};

// Parses a reference exactly as written (no normalisation): the domain is only what the text
// names before the first "/" when that looks like a host.
base::Result<Reference> ParseReference(std::string_view s);
// Parses and normalises a named reference. A bare 64-digit hexadecimal text is refused.
base::Result<Reference> ParseNormalizedNamed(std::string_view s);
// The loosest parse: a bare 64-digit hexadecimal id or a digest is a digest reference,
// anything else a normalised named reference.
base::Result<Reference> ParseAnyReference(std::string_view s);

}  // namespace jix::container::docker
