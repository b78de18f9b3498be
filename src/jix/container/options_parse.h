// The docker-run options that operators and workflow authors give containers: the flags
// (`addFlags`) and their translation into the engine's container, host and networking
// configurations (`parse`). Words that are not flags are accepted and ignored, so options
// never change the image or the command.
//
// Thread safety: a containerOptions and its FlagSet belong to one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "jix/container/docker_types.h"
#include "jix/container/options_flags.h"
#include "jix/container/options_specs.h"

namespace jix::container {

// One network of --network, plain ("name") or in the long form
// ("name=n,alias=a,ip=...,ip6=...,mac-address=...,link-local-ip=...,driver-opt=k=v,gw-priority=n").
struct NetworkAttachmentOpts {
  std::string Target;
  std::vector<std::string> Aliases;
  docker::StringMap DriverOpts;
  std::vector<std::string> Links;
  std::string IPv4Address;
  std::string IPv6Address;
  std::vector<std::string> LinkLocalIPs;
  std::string MacAddress;
  int GwPriority = 0;
};

// The values of the docker-run flags, one field per flag.
struct containerOptions {
  std::vector<std::string> attach, deviceCgroupRules, devices, env, envFile, groupAdd, labels,
      labelsFile, sysctls, capAdd, capDrop, securityOpt, extraHosts, dns, dnsOptions, dnsSearch,
      expose, links, linkLocalIPs, publish, aliases, logOpts, storageOpt, tmpfs, volumesFrom,
      volumes, annotations;
  std::vector<docker::DeviceRequest> gpus;
  std::vector<docker::Ulimit> ulimits;
  std::vector<docker::Mount> mounts;
  std::vector<NetworkAttachmentOpts> netMode;
  std::vector<docker::WeightDevice> blkioWeightDevice;
  std::vector<docker::ThrottleDevice> deviceReadBps, deviceWriteBps, deviceReadIOps,
      deviceWriteIOps;
  std::string entrypoint, hostname, domainname, restartPolicy, stopSignal, user, workingDir, userns,
      cgroupnsMode, ipv4Address, ipv6Address, macAddress, loggingDriver, volumeDriver, healthCmd,
      containerIDFile, cpusetCpus, cpusetMems, cgroupParent, ipcMode, isolation, pidMode, utsMode,
      runtime;
  bool stdin = false, readonlyRootfs = false, tty = false, autoRemove = false, privileged = false,
       publishAll = false, noHealthcheck = false, oomKillDisable = false, init = false;
  int stopTimeout = 0, healthRetries = 0, oomScoreAdj = 0;
  int64_t healthInterval = 0, healthTimeout = 0, healthStartPeriod = 0, healthStartInterval = 0;
  uint16_t blkioWeight = 0;
  int64_t cpuCount = 0, cpuPercent = 0, cpuPeriod = 0, cpuQuota = 0, cpuRealtimePeriod = 0,
          cpuRealtimeRuntime = 0, cpuShares = 0, cpus = 0 /* nano */, memory = 0,
          memoryReservation = 0, memorySwap = 0, swappiness = -1, pidsLimit = 0, shmSize = 0,
          kernelMemory = 0;
  uint64_t ioMaxBandwidth = 0, ioMaxIOps = 0;
  bool pidsLimitSet = false;
  std::string Image;              // never filled
  std::vector<std::string> Args;  // never filled
};

// The three engine configurations that options produce.
struct ContainerConfigs {
  docker::Config Config;
  docker::HostConfig HostConfig;
  docker::NetworkingConfig NetworkingConfig;
};

// Marks a failure as a wrong parameter (the engine client's "invalid parameter" category);
// the message is the wrapped error's.
class InvalidParameter : public base::ErrorDetail {};
base::Error invalidParameterError(base::Error err);
bool IsInvalidParameter(const base::Error& err);

// Binds the 97 docker-run flags of `flags` to a new containerOptions. The options must
// outlive every later Parse of the flag set. A bare `-e NAME` takes its value from `env`
// (the process environment when empty).
std::unique_ptr<containerOptions> addFlags(FlagSet* flags, OptionEnvLookup env = {});

// Turns parsed flags into configurations for `server_os` ("linux"; "windows" only passes
// devices through unchecked). Env, label and seccomp files are read, and bare names in env
// files looked up, through `access` (everything allowed when it is empty).
base::Result<ContainerConfigs> parse(const FlagSet& flags, containerOptions* copts,
                                     const std::string& server_os,
                                     const OptionHostAccess& access = {});

// The networking configuration of the options; conflicts come back as invalidParameterError.
base::Result<docker::NetworkingConfig> parseNetworkOpts(const containerOptions& copts);

}  // namespace jix::container
