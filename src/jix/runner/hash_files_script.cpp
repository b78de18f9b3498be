// The program that hashFiles() runs with `node` inside the job environment (see hash_files.cpp
// for how it is called and how its result is read).
#include "jix/runner/hash_files.h"

namespace jix::runner {

const std::string_view kHashFilesScript = R"js(
'use strict';
// Hashes the files that glob patterns select, for the hashFiles() expression function.
//
// Input (environment): `patterns`, glob patterns one per line (`*`, `?`, `[...]`, `**`, a
// leading `!` negates, `#` starts a comment, a trailing `/` matches directories only);
// `followSymbolicLinks` = "true" to follow symbolic links while walking; `hashFilesTag`, a
// value the caller made up for this run.
// Output: progress on standard output. Standard error gets nothing but the result:
// "__OUTPUT__" tag ":" digest "__OUTPUT__", the digest being the SHA-256 over the SHA-256 of
// every selected file (in ascending path order) in lower-case hex, or nothing when no file
// was selected. Only files inside the current directory are hashed.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const MARKER = '__OUTPUT__';
const CHUNK = 1 << 16;

function segmentRegExp(segment) {
  let re = '';
  for (let i = 0; i < segment.length; i++) {
    const c = segment[i];
    if (c === '\\' && i + 1 < segment.length) {
      re += escapeRegExp(segment[++i]);
    } else if (c === '*') {
      re += '[^/]*';
      while (segment[i + 1] === '*') i++;
    } else if (c === '?') {
      re += '[^/]';
    } else if (c === '[') {
      const cls = characterClass(segment, i);
      if (cls === null) {
        re += '\\[';
      } else {
        re += cls.re;
        i = cls.end;
      }
    } else {
      re += escapeRegExp(c);
    }
  }
  return new RegExp('^' + re + '$');
}

// The class starting with "[" at `start`: its regular expression and the index of its "]".
function characterClass(segment, start) {
  let i = start + 1;
  let negate = false;
  if (segment[i] === '!' || segment[i] === '^') {
    negate = true;
    i++;
  }
  let body = '';
  let first = true;
  for (; i < segment.length; i++) {
    const c = segment[i];
    if (c === ']' && !first) {
      return { re: '[' + (negate ? '^' : '') + body + ']', end: i };
    }
    first = false;
    if (c === '\\' && i + 1 < segment.length) {
      body += '\\' + segment[++i];
    } else if (c === '-') {
      body += '-';
    } else {
      body += c.replace(/[\\\]\[^]/g, '\\$&');
    }
  }
  return null;
}

function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\\/]/g, '\\$&');
}

function hasGlob(segment) {
  for (let i = 0; i < segment.length; i++) {
    const c = segment[i];
    if (c === '\\') i++;
    else if (c === '*' || c === '?' || c === '[') return true;
  }
  return false;
}

function unescape(segment) {
  return segment.replace(/\\(.)/g, '$1');
}

function splitPath(p) {
  return p.split('/').filter((s) => s !== '');
}

function compilePattern(text, negate, cwd) {
  let dirOnly = false;
  while (text.length > 1 && text.endsWith('/')) {
    dirOnly = true;
    text = text.slice(0, -1);
  }
  const full = path.posix.normalize(text.startsWith('/') ? text : cwd + '/' + text);
  const segments = splitPath(full).map((s) =>
    s === '**' ? { globstar: true } : { re: hasGlob(s) ? segmentRegExp(s) : null, literal: s });
  const rootParts = [];
  for (const s of segments) {
    if (s.globstar || s.re) break;
    rootParts.push(unescape(s.literal));
  }
  return { negate, dirOnly, segments, root: '/' + rootParts.join('/') };
}

function segmentMatches(pattern, name) {
  return pattern.re ? pattern.re.test(name) : unescape(pattern.literal) === name;
}

// Whether `names` (a path's segments) match `pattern` from the given positions. With `partial`,
// also true when the path ends before the pattern does (a descendant might match).
function matchFrom(pattern, pi, names, ni, partial) {
  for (;;) {
    if (pi === pattern.length) return ni === names.length;
    if (ni === names.length && partial) return true;
    const p = pattern[pi];
    if (p.globstar) {
      for (let k = ni; k <= names.length; k++) {
        if (matchFrom(pattern, pi + 1, names, k, partial)) return true;
      }
      return false;
    }
    if (ni === names.length || !segmentMatches(p, names[ni])) return false;
    pi++;
    ni++;
  }
}

// A pattern matches a path it describes and everything below such a path.
function patternMatches(pattern, names, isDir) {
  if (matchFrom(pattern.segments, 0, names, 0, false) && (isDir || !pattern.dirOnly)) {
    return true;
  }
  for (let k = names.length - 1; k >= 1; k--) {
    if (matchFrom(pattern.segments, 0, names.slice(0, k), 0, false)) return true;
  }
  return false;
}

function selected(patterns, names, isDir) {
  let result = false;
  for (const pattern of patterns) {
    if (patternMatches(pattern, names, isDir)) result = !pattern.negate;
  }
  return result;
}

function mayHoldMatches(patterns, names) {
  return patterns.some(
    (p) => !p.negate && (matchFrom(p.segments, 0, names, 0, true) || patternMatches(p, names, true)));
}

function statOrNull(p, follow) {
  try {
    return follow ? fs.statSync(p) : fs.lstatSync(p);
  } catch (e) {
    if (e.code === 'ENOENT' || e.code === 'ENOTDIR' || e.code === 'ELOOP') return null;
    throw e;
  }
}

function collect(patterns, follow) {
  const found = new Set();
  const seen = new Set();
  for (const root of new Set(patterns.filter((p) => !p.negate).map((p) => p.root))) {
    // Each entry carries the real paths of the directories above it, to notice links that
    // lead back into one of them.
    const stack = [{ path: root, above: [] }];
    while (stack.length > 0) {
      const { path: current, above } = stack.pop();
      if (seen.has(current)) continue;
      seen.add(current);
      const stat = statOrNull(current, follow);
      if (stat === null) continue;
      const names = splitPath(current);
      const isDir = stat.isDirectory();
      if (selected(patterns, names, isDir)) found.add(current);
      if (!isDir || !mayHoldMatches(patterns, names)) continue;
      let chain = above;
      if (follow) {
        const real = fs.realpathSync(current);
        if (above.includes(real)) {
          console.log(`Skip '${current}': it links back to '${real}'.`);
          continue;
        }
        chain = above.concat([real]);
      }
      const entries = fs.readdirSync(current).sort().reverse();
      for (const entry of entries) {
        stack.push({ path: current === '/' ? '/' + entry : current + '/' + entry, above: chain });
      }
    }
  }
  return Array.from(found).sort();
}

function hashFile(file) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  try {
    const buf = Buffer.alloc(CHUNK);
    for (;;) {
      const n = fs.readSync(fd, buf, 0, CHUNK, null);
      if (n === 0) break;
      hash.update(buf.subarray(0, n));
    }
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest();
}

function main() {
  const follow = process.env.followSymbolicLinks === 'true';
  const tag = process.env.hashFilesTag || '';
  const text = process.env.patterns || '';
  if (follow) console.log('Follow symbolic links');
  console.log('Match Pattern: ' + text);

  const cwd = fs.realpathSync(process.cwd());
  const patterns = [];
  for (let line of text.split('\n')) {
    line = line.trim();
    if (line === '' || line.startsWith('#')) continue;
    let negate = false;
    while (line.startsWith('!')) {
      negate = !negate;
      line = line.slice(1);
    }
    if (line !== '') patterns.push(compilePattern(line, negate, cwd));
  }

  const outer = crypto.createHash('sha256');
  let count = 0;
  for (const file of collect(patterns, follow)) {
    const stat = statOrNull(file, true);
    if (stat === null) {
      console.log(`Skip '${file}': it cannot be read.`);
      continue;
    }
    if (stat.isDirectory()) {
      console.log(`Skip directory '${file}'.`);
      continue;
    }
    const real = fs.realpathSync(file);
    if (!real.startsWith(cwd + '/')) {
      console.log(`Ignore '${file}' since it is not under the workspace '${cwd}'.`);
      continue;
    }
    outer.update(hashFile(real));
    count++;
  }
  console.log(`Found ${count} files to hash.`);
  const digest = count > 0 ? outer.digest('hex') : '';
  process.stderr.write(MARKER + tag + ':' + digest + MARKER + '\n');
}

try {
  main();
} catch (e) {
  process.stderr.write('hashFiles: ' + (e && e.message ? e.message : String(e)) + '\n');
  process.exitCode = 1;
}
)js";

}  // namespace jix::runner
