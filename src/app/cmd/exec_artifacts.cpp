// The artifact server of an `exec` run.
//
// TODO(artifacts): the server itself (jix/artifacts) is not in this tree yet. Until it is,
// a run goes on without one: jobs see the server's address but uploads fail. Replace the body
// below with the server's start once it lands.
#include "app/cmd/exec.h"
#include "base/log.h"

namespace tarvo::cmd {

namespace {

class MissingArtifactServer : public ArtifactServer {
 public:
  void Stop() override {}
};

}  // namespace

base::Result<std::unique_ptr<ArtifactServer>> startArtifactServer(const base::Context& ctx,
                                                                  const std::string& dir,
                                                                  const std::string& addr,
                                                                  const std::string& port,
                                                                  const std::string& token) {
  base::log::StdEntry().Warnf(
      "this build has no artifact server: steps that upload or download artifacts fail");
  return std::make_unique<MissingArtifactServer>();
}

}  // namespace tarvo::cmd
