// Parsing `uses` into a remote action, clone URLs and the token rules, safe file names, action
// image tags, go commands and the metadata fallbacks of readActionImpl.
#include "jix/runner/remote_action.h"

#include <gtest/gtest.h>

#include "action_test_util.h"

#include "jix/runner/action.h"
#include "jix/runner/action_docker.h"
#include "jix/runner/config.h"
#include "jix/runner/run_context.h"
#include "jix/container/tar_stream.h"
#include "jix/filecollector/file_collector.h"
#include "jix/runner/step_action.h"
#include "jix/runner/step_action_remote.h"

namespace jix::runner {
namespace {

// Table-driven checks of how a step's uses turns into a remote action: parsing into URL, owner,
// repo, sub-path and ref, building clone URLs, when the forge token and TLS skipping apply,
// spotting checkouts of the current repository, and mapping action directories to container paths.
// Further tests pin down file-name sanitising, Docker action image tags and Go build commands.
// readActionImpl gets injected reader and writer lambdas, so its metadata fallbacks are checked
// without touching disk. readFileFromTar gets ArchiveOpener, which builds a one-entry tar for each
// requested name.
TEST(RemoteAction, Parse) {
  struct Case {
    std::string uses;
    std::optional<remoteAction> want;
  };
  for (const Case& c : std::vector<Case>{
           {"actions/setup-node@v4", remoteAction{"", "actions", "setup-node", "", "v4"}},
           {"owner/repo/sub/dir@main", remoteAction{"", "owner", "repo", "sub/dir", "main"}},
           {"https://forge.example:3000/owner/repo@v1",
            remoteAction{"https://forge.example:3000", "owner", "repo", "", "v1"}},
           {"http://127.0.0.1:8080/o/r/p@x",
            remoteAction{"http://127.0.0.1:8080", "o", "r", "p", "x"}},
           {"ssh://host/o/r@v2", remoteAction{"ssh://host", "o", "r", "", "v2"}},
           {"owner/repo", std::nullopt},
           {"owner/repo@", std::nullopt},
           {"owner@v1", std::nullopt},
           {"https://hostonly", std::nullopt},
           {"./local", std::nullopt},
       }) {
    SCOPED_TRACE(c.uses);
    auto got = newRemoteAction(c.uses);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->URL, c.want->URL);
    EXPECT_EQ(got->Org, c.want->Org);
    EXPECT_EQ(got->Repo, c.want->Repo);
    EXPECT_EQ(got->Path, c.want->Path);
    EXPECT_EQ(got->Ref, c.want->Ref);
  }
  // IsCheckout holds for actions/checkout and not for other actions under the same owner.
  EXPECT_TRUE(newRemoteAction("actions/checkout@v4")->IsCheckout());
  EXPECT_FALSE(newRemoteAction("actions/cache@v4")->IsCheckout());
}

TEST(RemoteAction, CloneURL) {
  auto a = *newRemoteAction("o/r@v1");
  EXPECT_EQ(a.CloneURL("forge.example:3000"), "https://forge.example:3000/o/r");
  EXPECT_EQ(a.CloneURL("http://forge.example"), "http://forge.example/o/r");
  EXPECT_EQ(a.CloneURL("/srv/git"), "/srv/git/o/r");
  auto full = *newRemoteAction("https://other.example/o/r@v1");
  EXPECT_EQ(full.CloneURL("forge.example"), "https://other.example/o/r");
}

TEST(RemoteAction, TokenRules) {
  struct Case {
    std::string instance, trusted, url;
    bool want;
  };
  // The token is used only when the clone URL's host and port equal the instance's, where a bare
  // instance means the default port so :3000 fails, or when it matches the trusted URL. URLs with
  // credentials, unparsable text and an empty instance all get no token.
  for (const Case& c : std::vector<Case>{
           {"forge.example", "", "https://forge.example/o/r", true},
           {"https://forge.example:3000", "", "https://forge.example:3000/o/r", true},
           {"forge.example", "", "https://forge.example:3000/o/r", false},
           {"forge.example", "", "https://other.example/o/r", false},
           {"forge.example", "https://actions.example", "https://actions.example/o/r", true},
           {"forge.example", "", "https://user:pw@forge.example/o/r", false},
           {"forge.example", "", "not a url", false},
           {"", "", "https://forge.example/o/r", false},
       }) {
    SCOPED_TRACE(c.url + " instance " + c.instance + " trusted " + c.trusted);
    EXPECT_EQ(shouldCloneURLUseToken(c.instance, c.trusted, c.url), c.want);
  }
  Config config;
  config.GitHubInstance = "forge.example";
  config.Secrets = {{"GITHUB_TOKEN", "t"}};
  // The GITHUB_TOKEN secret is returned only for URLs that pass the rules above, and an empty
  // string otherwise.
  EXPECT_EQ(getGitCloneToken(config, "https://forge.example/o/r"), "t");
  EXPECT_EQ(getGitCloneToken(config, "https://elsewhere.example/o/r"), "");
}

TEST(RemoteAction, CloneSkipsTLSOnlyForTheForge) {
  struct Case {
    bool insecure;
    std::string uses;
    bool want;
  };
  // TLS is skipped only when InsecureSkipTLS is set and the action is fetched from the configured
  // forge, whether implicitly through owner/repo or by naming its host.
  for (const Case& c : std::vector<Case>{
           {true, "o/r@v1", true},
           {true, "https://forge.example/o/r@v1", true},
           {true, "https://other.example/o/r@v1", false},
           {false, "o/r@v1", false},
       }) {
    SCOPED_TRACE(c.uses);
    auto config = std::make_shared<Config>();
    config->InsecureSkipTLS = c.insecure;
    config->GitHubInstance = "https://forge.example";
    RunContext rc;
    rc.Config = config;
    stepActionRemote s(model::Step{.Uses = c.uses}, &rc, readActionImpl, runActionImpl);
    // remote is set by hand so cloneSkipTLS sees the parsed action for this uses.
    s.remote = newRemoteAction(c.uses);
    EXPECT_EQ(s.cloneSkipTLS(), c.want);
  }
}

TEST(RemoteAction, LocalCheckoutInEveryFormOfUses) {
  struct Case {
    std::string uses;
    std::map<std::string, std::string> with;
    bool want;
  };
  model::GithubContext github;
  github.Repository = "org/repo";
  github.Ref = "refs/heads/main";
  // Any form of actions/checkout, including sub-paths, counts as a local checkout unless with
  // names a different repository or ref. A uses without a ref, a different action, or an extra
  // segment before actions/checkout does not count.
  for (const Case& c : std::vector<Case>{
           {"actions/checkout@v4", {}, true},
           {"https://forge.example/actions/checkout@v4", {}, true},
           {"http://127.0.0.1:3000/actions/checkout@main", {}, true},
           {"ssh://forge.example/actions/checkout@v4", {}, true},
           {"actions/checkout/sub@v4", {}, true},
           {"actions/checkout@v4", {{"repository", "org/repo"}, {"ref", "refs/heads/main"}}, true},
           {"https://forge.example/actions/checkout@v4", {{"repository", "other/repo"}}, false},
           {"actions/checkout@v4", {{"ref", "refs/heads/dev"}}, false},
           {"actions/checkout", {}, false},
           {"https://forge.example/actions/cache@v4", {}, false},
           {"https://forge.example/other/actions/checkout@v4", {}, false},
       }) {
    SCOPED_TRACE(c.uses);
    RunContext rc;
    model::Step step;
    step.Uses = c.uses;
    step.With = c.with;
    EXPECT_EQ(rc.isLocalCheckout(github, step), c.want);
  }
}

TEST(ActionPaths, PrefixesAreStrippedAtPathBoundaries) {
  struct Case {
    std::string uses, action_dir, name, dir;
  };
  auto config = std::make_shared<Config>();
  config->Workdir = "/w/repo";
  config->ActionCacheDir = "/cache";
  RunContext rc;
  rc.Config = config;
  // Prefixes are removed only at path boundaries. /w/repo-other is not under /w/repo, so it keeps
  // its full path under the workdir mapping. /cache2 is not under /cache either, so it maps to
  // /actions/cache2/h.
  for (const Case& c : std::vector<Case>{
           {"./x", "/w/repo/x", "./x", "/w/repo/x"},
           {"./x", "/w/repo-other/x", "./w/repo-other/x", "/w/repo/w/repo-other/x"},
           {"o/r@v1", "/cache/h/sub", "h/sub", "/actions/h/sub"},
           {"o/r@v1", "/cache2/h", "cache2/h", "/actions/cache2/h"},
       }) {
    SCOPED_TRACE(c.action_dir);
    containerActionPaths paths = getContainerActionPaths(model::Step{.Uses = c.uses}, c.action_dir,
                                                         &rc);
    EXPECT_EQ(paths.actionName, c.name);
    EXPECT_EQ(paths.containerActionDir, c.dir);
  }
}

TEST(RemoteAction, SafeFilename) {
  EXPECT_EQ(safeFilename("owner/repo@v1"), "owner-repo@v1");
  EXPECT_EQ(safeFilename("a<b>c:d\"e/f\\g|h?i*j"), "a-b-c-d-e-f-g-h-i-j");
}

TEST(ActionDocker, ImageTag) {
  // The digest is that of repository, a zero byte and the action name.
  const std::string digest =
      testing::Sha256Sum(std::string("alice/app") + '\0' + "./docker-action").substr(0, 12);
  ASSERT_EQ(digest.size(), 12u);
  EXPECT_EQ(dockerActionImageTag("alice/app", "./docker-action", true),
            "jix-alice-app-docker-action-" + digest + "-dockeraction:latest");
  EXPECT_NE(dockerActionImageTag("alice/app", "./docker-action", true),
            dockerActionImageTag("alice/other", "./docker-action", true));
  EXPECT_EQ(dockerActionImageTag("alice/app", "ABC123/Sub_Dir", false),
            "jix-abc123-sub-dir-dockeraction:latest");
}

TEST(GoAction, Commands) {
  goCommands go = goActionCommands("/var/run/jix/actions/x", "cmd/main.go");
  // The binary is written beside the source with a .out suffix, relative to the action directory.
  // The run command is that output joined onto the directory.
  EXPECT_EQ(go.build,
            (std::vector<std::string>{"go", "build", "-o", "cmd/main.go.out", "cmd/main.go"}));
  EXPECT_EQ(go.run, (std::vector<std::string>{"/var/run/jix/actions/x/cmd/main.go.out"}));
}

TEST(ReadAction, Fallbacks) {
  model::Step step;
  step.Uses = "o/r@v1";
  std::map<std::string, std::pair<std::string, int>> written;
  // Records each written file's data and mode, keyed by name, so the test can check what
  // readActionImpl created.
  auto writer = [&](const std::string& name, const std::string& data, int mode) {
    written[name] = {data, mode};
    return base::Error();
  };
  auto reader = [](std::map<std::string, std::string> files) {
    // Missing names fail with kNotFound and an open-style message, which readActionImpl quotes
    // inside its own errors.
    return [files](const std::string& name) -> base::Result<std::string> {
      auto it = files.find(name);
      if (it == files.end()) {
        return base::Fail(base::Error::New("open " + name + ": no such file or directory",
                                           base::ErrorKind::kNotFound));
      }
      return it->second;
    };
  };
  auto ctx = base::Background();

  // With no action.yml, the reader falls back to action.yaml.
  auto yaml =
      readActionImpl(ctx, step, "/a", "p",
                     reader({{"action.yaml", "runs:\n  using: go\n  main: m.go\n"}}), writer);
  ASSERT_TRUE(yaml) << yaml.error().message();
  EXPECT_TRUE(yaml->Runs.Using == "go");

  // A bare Dockerfile yields a synthetic Docker action whose image is that Dockerfile.
  auto docker = readActionImpl(ctx, step, "/a", "p", reader({{"Dockerfile", "FROM x\n"}}), writer);
  ASSERT_TRUE(docker);
  EXPECT_EQ(docker->Name, "(Synthetic)");
  EXPECT_TRUE(docker->Runs.Using.IsDocker());
  EXPECT_EQ(docker->Runs.Image, "Dockerfile");

  // With nothing found and no args, the error joins one line per name tried, in the order
  // action.yml, action.yaml, Dockerfile, and nothing is written.
  auto none = readActionImpl(ctx, step, "/a", "p", reader({}), writer);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "failed to read 'action.yml' from action 'o/r@v1' with path 'p' of step open "
            "action.yml: no such file or directory\n"
            "failed to read 'action.yaml' from action 'o/r@v1' with path 'p' of step open "
            "action.yaml: no such file or directory\n"
            "failed to read 'Dockerfile' from action 'o/r@v1' with path 'p' of step open "
            "Dockerfile: no such file or directory");
  EXPECT_TRUE(written.empty());

  // With args set and no metadata, a read-only (0400) trampoline script is written. Its cwd is the
  // action directory joined with the path, "/a" + "p" = "/a/p", and its command is the args.
  step.With["args"] = "make all";
  auto trampoline = readActionImpl(ctx, step, "/a", "p", reader({}), writer);
  ASSERT_TRUE(trampoline);
  EXPECT_EQ(trampoline->Runs.Main, "trampoline.js");
  EXPECT_EQ(trampoline->Inputs["cwd"].Default, "/a/p");
  EXPECT_EQ(trampoline->Inputs["command"].Default, "make all");
  EXPECT_EQ(written["trampoline.js"].second, 0400);
  EXPECT_EQ(written["trampoline.js"].first, kTrampolineScript);

  // A using value outside the accepted set is rejected while parsing, even though the file itself
  // was found.
  auto bad = readActionImpl(ctx, step, "/a", "",
                            reader({{"action.yml", "runs:\n  using: node18\n"}}), writer);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("must be one of"), std::string::npos);
}

// A tar stream per name over a table of files (name → content) and links (name → target).
tarOpener ArchiveOpener(std::map<std::string, std::string> files,
                        std::map<std::string, std::string> links) {
  // Each call builds a fresh tar that holds only the requested name. Links are checked before
  // files and written through TarCollector with mode S_IFLNK | 0777, files are added with 0644,
  // and unknown names fail with kNotFound.
  return [files, links](const std::string& name)
             -> base::Result<std::unique_ptr<container::ReadCloser>> {
    container::MemoryTarWriter tar;
    if (auto link = links.find(name); link != links.end()) {
      filecollector::TarCollector collector;
      collector.TarWriter = tar.handle();
      filecollector::FileInfo info{.name = name, .mode = S_IFLNK | 0777};
      if (base::Error err = collector.WriteFile(name, info, link->second, nullptr)) {
        return base::Fail(err);
      }
    } else if (auto file = files.find(name); file != files.end()) {
      if (base::Error err = tar.AddFile(name, 0644, file->second)) return base::Fail(err);
    } else {
      return base::Fail(base::Error::New("no such file " + name, base::ErrorKind::kNotFound));
    }
    auto data = tar.Finish();
    if (!data) return base::Fail(data.error());
    return container::NewStringReadCloser(std::move(*data));
  };
}

TEST(ReadAction, SymlinkChainsInArchivesAreFollowedUpToTheLimit) {
  // link0 → link1 → … → file: `count` links in a row.
  auto chain = [](int count) {
    std::map<std::string, std::string> links;
    // The last link points at file and every other one at the next link, so count(3) gives link0 →
    // link1 → link2 → file.
    for (int i = 0; i < count; ++i) {
      links["link" + std::to_string(i)] =
          i + 1 == count ? "file" : "link" + std::to_string(i + 1);
    }
    return ArchiveOpener({{"file", "content"}}, links);
  };
  // Exactly kMaxSymlinkDepth hops still resolve, and one more fails with the depth error naming
  // the first link.
  auto at_limit = readFileFromTar(chain(kMaxSymlinkDepth), "link0");
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(*at_limit, "content");

  auto over = readFileFromTar(chain(kMaxSymlinkDepth + 1), "link0");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "max depth 10 of symlinks exceeded while reading link0");

  // A link whose target is absent passes the opener's kNotFound through unchanged.
  auto missing = readFileFromTar(ArchiveOpener({}, {{"action.yml", "gone.yml"}}), "action.yml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsKind(missing.error(), base::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace jix::runner
