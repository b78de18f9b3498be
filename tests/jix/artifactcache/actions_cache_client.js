// Drives the published cache toolkit client against a cache server:
//   node actions_cache_client.js save <path> <key>
//   node actions_cache_client.js restore <path> <key> [restore-key...]
// The server and credential come from ACTIONS_CACHE_URL and ACTIONS_RUNTIME_TOKEN; the
// package is found through NODE_PATH. Prints one JSON line with the result.
'use strict';
const cache = require('@actions/cache');

async function main() {
  const [mode, path, key, ...restoreKeys] = process.argv.slice(2);
  if (mode === 'save') {
    // Small chunks, so that a few megabytes already travel in several uploads.
    const id = await cache.saveCache([path], key, {uploadChunkSize: 1024 * 1024});
    console.log(JSON.stringify({saved: id}));
  } else if (mode === 'restore') {
    const hit = await cache.restoreCache([path], key, restoreKeys);
    console.log(JSON.stringify({restored: hit === undefined ? null : hit}));
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
