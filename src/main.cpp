// Process entry: SIGINT and SIGTERM cancel the root context instead of ending the process.
#include "app/cmd/cmd.h"
#include "base/signals.h"

int main(int argc, char** argv) {
  base::Context ctx = base::signals::Install();
  int status = tarvo::cmd::Execute(ctx, argc, argv);
  base::signals::Stop();
  return status;
}
