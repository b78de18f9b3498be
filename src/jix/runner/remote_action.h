// A remote action named by a step's `uses` (owner/repo[/path]@ref, optionally behind a
// scheme and host), where to clone it from, and whether the clone may carry the job's token.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jix::runner {

struct Config;

struct remoteAction {
  std::string URL;  // scheme and host ("https://forge.example"), empty when `uses` names none
  std::string Org;
  std::string Repo;
  std::string Path;  // directory inside the repository, may be empty
  std::string Ref;

  // The repository address: URL (or the default action address, which gets "https://" in
  // front unless it has a scheme or is a path) + "/" + Org + "/" + Repo.
  std::string CloneURL(std::string_view default_url) const;
  // actions/checkout, at any ref.
  bool IsCheckout() const { return Org == "actions" && Repo == "checkout"; }
};

// `uses` as a remote action; nullopt when it is not one.
std::optional<remoteAction> newRemoteAction(std::string_view uses);
// owner/repo[/path]@ref without a host; nullopt for anything else (a missing ref too).
std::optional<remoteAction> parseAction(std::string_view text);

// Whether a clone of `clone_url` may send the job's token: only to the forge itself
// (`instance`) or the trusted action instance, and never to a URL with user information.
bool shouldCloneURLUseToken(std::string_view instance, std::string_view trusted_instance,
                            std::string_view clone_url);
// The token for cloning `clone_url` (the configuration's GetToken()), or empty.
std::string getGitCloneToken(const Config& config, std::string_view clone_url);

// The text with each of < > : " / \ | ? * replaced by "-", for use as a file name.
std::string safeFilename(std::string_view text);

}  // namespace jix::runner
