// Drives the published artifact toolkit client against an artifact server:
//   node actions_artifact_client.js upload <name> <directory>
//   node actions_artifact_client.js download <name> <directory>
// The server, credential and run come from ACTIONS_RUNTIME_URL, ACTIONS_RUNTIME_TOKEN and
// GITHUB_RUN_ID; the package is found through NODE_PATH. Prints one JSON line with the result.
'use strict';
const fs = require('fs');
const path = require('path');
const artifact = require('@actions/artifact');

// Every regular file below `dir`.
function files(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      out.push(...files(p));
    } else if (entry.isFile()) {
      out.push(p);
    }
  }
  return out;
}

async function main() {
  const [mode, name, dir] = process.argv.slice(2);
  const client = artifact.create();
  if (mode === 'upload') {
    const res = await client.uploadArtifact(name, files(dir), dir, {continueOnError: false});
    console.log(JSON.stringify({
      uploaded: res.artifactItems.length,
      failed: res.failedItems,
      size: res.size,
    }));
  } else if (mode === 'download') {
    const res = await client.downloadArtifact(name, dir, {createArtifactFolder: false});
    console.log(JSON.stringify({downloaded: res.artifactName}));
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
