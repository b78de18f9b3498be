// Names of the offline test images that scripts/build-test-images.sh builds (the script names
// them once too; keep both in step). Neither can be pulled: tests use only these.
#pragma once

namespace tarvo::test {

// Debian bookworm (minbase) with bash, ca-certificates, git, node, python3 and procps; PATH set.
inline constexpr char kDebianImage[] = "tarvo-test/debian:bookworm";
// Debian's static busybox with its applets linked in /bin; PATH set.
inline constexpr char kBusyboxImage[] = "tarvo-test/busybox:latest";

}  // namespace tarvo::test
